// ----------------------------------------------------------------------------
// The engine's own CP932 table, for a C library whose iconv has no CP932 (the browser's).
// It is generated at build time from the desktop's iconv, so both builds agree byte for byte.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

constexpr int Cp932TrailFirst = 0x40;
constexpr int Cp932TrailCount = 0xFD - 0x40;

// The UTF-16 unit of each byte read alone; 0 where the byte is no character by itself
// (byte 0 is the terminator).
extern const uint16_t Cp932SingleByte[256];
// The bytes that begin a pair, in order; row i of Cp932Pairs holds their characters by trail
// byte (from Cp932TrailFirst), 0 where the pair is none.
extern const uint8_t Cp932LeadBytes[];
extern const int Cp932LeadByteCount;
extern const uint16_t Cp932Pairs[][Cp932TrailCount];

// Every UTF-16 unit CP932 writes other than as itself, in unit order, with its code (a byte,
// or lead * 256 + trail).
struct Cp932Unit {
  uint16_t Unit;
  uint16_t Code;
};
extern const Cp932Unit Cp932FromUnit[];
extern const int Cp932FromUnitCount;
