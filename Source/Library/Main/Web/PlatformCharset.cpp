// ----------------------------------------------------------------------------
// Code-page conversion in a browser. The C library's iconv converts UTF-8, UTF-16 and the
// Chinese and Korean code pages, but has no CP932, the engine's own: that one is converted
// here through the engine's CP932 table, with the same rules as the iconv path (input that
// cannot be converted becomes '?', output that does not fit is cut at a character boundary,
// one unit of bad input is skipped at a time). The iconv path is the desktop's own
// (Linux/PlatformCharset.cpp, built here under the Iconv* names).
// Depends on: Cp932Table (generated).
// ----------------------------------------------------------------------------
#include "../PlatformCharset.h"

#include <cstdint>
#include <cstring>

#include "Cp932Table.h"

int IconvWideToCodePage(int codePage, const char16_t* text, size_t units, char* out, size_t outSize);
int IconvCodePageToWide(int codePage, const char* text, size_t bytes, char16_t* out, size_t outUnits);
int IconvCodePageToUtf8(int codePage, const char* text, char* out, size_t outSize);
int IconvUtf8ToCodePage(int codePage, const char* text, char* out, size_t outSize);

namespace {

constexpr uint32_t NoCharacter = 0xFFFFFFFFu;

// The row of a lead byte in the pair table, or -1.
int LeadRow(uint8_t lead) {
  int low = 0, high = Cp932LeadByteCount - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    if (Cp932LeadBytes[middle] == lead) return middle;
    if (Cp932LeadBytes[middle] < lead) low = middle + 1;
    else high = middle - 1;
  }
  return -1;
}

// Reads one CP932 character at text[*at]; NoCharacter for a byte that begins none (one byte
// is then consumed).
uint32_t ReadCp932(const uint8_t* text, size_t bytes, size_t* at) {
  uint8_t first = text[*at];
  *at += 1;
  if (first == 0 || Cp932SingleByte[first] != 0) return Cp932SingleByte[first];
  int row = LeadRow(first);
  if (row < 0 || *at >= bytes) return NoCharacter;
  int trail = text[*at];
  if (trail < Cp932TrailFirst || trail >= Cp932TrailFirst + Cp932TrailCount) return NoCharacter;
  uint16_t unit = Cp932Pairs[row][trail - Cp932TrailFirst];
  if (unit == 0) return NoCharacter;
  *at += 1;
  return unit;
}

// The CP932 code of a UTF-16 unit (a byte, or lead * 256 + trail), or NoCharacter.
uint32_t Cp932CodeOf(uint32_t unit) {
  if (unit < 0x80) return unit;
  int low = 0, high = Cp932FromUnitCount - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    if (Cp932FromUnit[middle].Unit == unit) return Cp932FromUnit[middle].Code;
    if (Cp932FromUnit[middle].Unit < unit) low = middle + 1;
    else high = middle - 1;
  }
  return NoCharacter;
}

// Appends the CP932 form of a code point ('?' when it has none); false when it does not fit.
bool WriteCp932(uint32_t codePoint, char* out, size_t room, size_t* written) {
  uint32_t code = codePoint <= 0xFFFF ? Cp932CodeOf(codePoint) : NoCharacter;
  if (code == NoCharacter) code = '?';
  size_t length = code > 0xFF ? 2 : 1;
  if (room - *written < length) return false;
  if (length == 2) out[(*written)++] = static_cast<char>(code >> 8);
  out[(*written)++] = static_cast<char>(code & 0xFF);
  return true;
}

// Reads one UTF-8 sequence; NoCharacter for a malformed one (one byte is then consumed).
uint32_t ReadUtf8(const uint8_t* text, size_t bytes, size_t* at) {
  uint8_t first = text[*at];
  *at += 1;
  if (first < 0x80) return first;
  int extra = first >= 0xF0 && first < 0xF5 ? 3 : first >= 0xE0 ? 2 : first >= 0xC2 && first < 0xE0 ? 1 : -1;
  if (first >= 0xF5) extra = -1;
  if (extra < 0 || static_cast<size_t>(extra) > bytes - *at) return NoCharacter;
  uint32_t value = first & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    uint8_t next = text[*at + i];
    if ((next & 0xC0) != 0x80) return NoCharacter;
    value = value << 6 | (next & 0x3F);
  }
  static const uint32_t Smallest[4] = {0, 0x80, 0x800, 0x10000};
  if (value < Smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return NoCharacter;
  *at += static_cast<size_t>(extra);
  return value;
}

// Appends the UTF-8 form of a code point; false when it does not fit.
bool WriteUtf8(uint32_t value, char* out, size_t room, size_t* written) {
  uint8_t bytes[4];
  size_t length;
  if (value < 0x80) {
    bytes[0] = static_cast<uint8_t>(value);
    length = 1;
  } else if (value < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | value >> 6);
    bytes[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    length = 2;
  } else {
    bytes[0] = static_cast<uint8_t>(0xE0 | value >> 12);
    bytes[1] = static_cast<uint8_t>(0x80 | (value >> 6 & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    length = 3;
  }
  if (room - *written < length) return false;
  memcpy(out + *written, bytes, length);
  *written += length;
  return true;
}

}  // namespace

int PlatformWideToCodePage(int codePage, const char16_t* text, size_t units, char* out, size_t outSize) {
  if (codePage != 932) return IconvWideToCodePage(codePage, text, units, out, outSize);
  if (outSize == 0) return -1;
  size_t written = 0;
  for (size_t i = 0; i < units; ++i) {
    // A surrogate (half of a character beyond the BMP) has no CP932 form.
    if (!WriteCp932(text[i] >= 0xD800 && text[i] <= 0xDFFF ? NoCharacter : text[i], out, outSize - 1, &written))
      break;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}

int PlatformCodePageToWide(int codePage, const char* text, size_t bytes, char16_t* out, size_t outUnits) {
  if (codePage != 932) return IconvCodePageToWide(codePage, text, bytes, out, outUnits);
  if (outUnits == 0) return -1;
  size_t written = 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  for (size_t at = 0; at < bytes && written < outUnits - 1;) {
    uint32_t unit = ReadCp932(in, bytes, &at);
    out[written++] = static_cast<char16_t>(unit == NoCharacter ? u'?' : unit);
  }
  out[written] = 0;
  return static_cast<int>(written);
}

int PlatformCodePageToUtf8(int codePage, const char* text, char* out, size_t outSize) {
  if (codePage != 932) return IconvCodePageToUtf8(codePage, text, out, outSize);
  if (outSize == 0) return -1;
  size_t written = 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  size_t bytes = strlen(text);
  for (size_t at = 0; at < bytes;) {
    uint32_t unit = ReadCp932(in, bytes, &at);
    if (!WriteUtf8(unit == NoCharacter ? '?' : unit, out, outSize - 1, &written)) break;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}

int PlatformUtf8ToCodePage(int codePage, const char* text, char* out, size_t outSize) {
  if (codePage != 932) return IconvUtf8ToCodePage(codePage, text, out, outSize);
  if (outSize == 0) return -1;
  size_t written = 0;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text);
  size_t bytes = strlen(text);
  for (size_t at = 0; at < bytes;) {
    if (!WriteCp932(ReadUtf8(in, bytes, &at), out, outSize - 1, &written)) break;
  }
  out[written] = '\0';
  return static_cast<int>(written);
}
