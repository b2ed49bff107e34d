// Standard MIDI Files written from code, for the music tests and the music benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace midiwrite {

inline std::string Be(uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

inline std::string Vlq(uint32_t v) {
  std::string s(1, static_cast<char>(v & 0x7F));
  while ((v >>= 7) != 0) s.insert(s.begin(), static_cast<char>(0x80 | (v & 0x7F)));
  return s;
}

// One event: its delta time and its bytes (status included, or not for running status).
inline std::string Event(uint32_t delta, std::initializer_list<int> bytes) {
  std::string s = Vlq(delta);
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

inline std::string Tempo(uint32_t delta, uint32_t microsecondsPerQuarter) {
  return Vlq(delta) + "\xFF\x51\x03" + Be(microsecondsPerQuarter, 3);
}

inline std::string EndOfTrack(uint32_t delta = 0) { return Vlq(delta) + std::string("\xFF\x2F\x00", 3); }

inline std::string Track(const std::string& events) { return "MTrk" + Be(static_cast<uint32_t>(events.size()), 4) + events; }

inline std::string File(int format, int division, const std::vector<std::string>& tracks) {
  std::string s = "MThd" + Be(6, 4) + Be(format, 2) + Be(static_cast<uint32_t>(tracks.size()), 2) + Be(division, 2);
  for (const std::string& t : tracks) s += Track(t);
  return s;
}

// Format 0 at 480 ticks per quarter note and 120 quarter notes a minute (960 ticks a
// second): one note on channel 0 with the given program for `seconds`, the file ending
// with it.
inline std::string OneNote(int note, double seconds, int program = 0) {
  uint32_t ticks = static_cast<uint32_t>(seconds * 960 + 0.5);
  std::string t = Tempo(0, 500000) + Event(0, {0xC0, program}) + Event(0, {0x90, note, 100}) +
                  Event(ticks, {0x80, note, 64}) + EndOfTrack();
  return File(0, 480, {t});
}

}  // namespace midiwrite
