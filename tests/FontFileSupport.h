// Font files for the font suites, made from faces Debian installs: copies renamed so that no
// installed face answers to their names, and collections of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

constexpr const char* GothicFontPath = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";
constexpr const char* SansFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The font with every name record's `from` (ASCII, and as UTF-16BE) replaced by `to` of the
// same length: a family fontconfig has never seen.
inline std::string RenamedFont(std::string font, const std::string& from, const std::string& to) {
  std::string wideFrom, wideTo;
  for (size_t i = 0; i < from.size(); ++i) {
    wideFrom += '\0';
    wideFrom += from[i];
    wideTo += '\0';
    wideTo += to[i];
  }
  for (const auto& [a, b] : {std::pair{from, to}, std::pair{wideFrom, wideTo}}) {
    for (size_t at = font.find(a); at != std::string::npos; at = font.find(a, at + b.size())) font.replace(at, a.size(), b);
  }
  return font;
}

inline uint32_t Be32At(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 | static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
}

inline void PutBe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

inline void AppendBe32(std::string& s, uint32_t v) {
  s.append(4, '\0');
  PutBe32(s, s.size() - 4, v);
}

// A TrueType collection of single-face fonts: each font's tables keep their place, its
// table records move by where the font now starts.
inline std::string MakeCollection(const std::vector<std::string>& fonts) {
  std::string out = "ttcf";
  AppendBe32(out, 0x00010000u);
  AppendBe32(out, static_cast<uint32_t>(fonts.size()));
  size_t offsets = out.size();
  out.append(4 * fonts.size(), '\0');
  for (size_t i = 0; i < fonts.size(); ++i) {
    while (out.size() % 4 != 0) out += '\0';
    uint32_t base = static_cast<uint32_t>(out.size());
    PutBe32(out, offsets + 4 * i, base);
    std::string font = fonts[i];
    uint32_t tables = static_cast<uint32_t>(static_cast<unsigned char>(font[4]) << 8 | static_cast<unsigned char>(font[5]));
    for (uint32_t t = 0; t < tables; ++t) {
      size_t record = 12 + 16 * static_cast<size_t>(t);
      PutBe32(font, record + 8, Be32At(font, record + 8) + base);
    }
    out += font;
  }
  return out;
}
