// ----------------------------------------------------------------------------
// UmFont - font handles and their glyph caches.
//
// A font wraps one rasteriser font (PlatformFont) sized so that its cell grid holds every
// character, and a cache of square cells into which characters are rasterised on first use:
// a texture graph mirrored by a CPU-side image, or a block of memory. Cells are reused in a
// ring, the oldest-filled first.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "PlatformFont.h"
#include "UmHandle.h"

constexpr int FontHandleMax = 40;
constexpr int GlyphCapacityMax = 2024;
constexpr int GlyphRecordCount = GlyphCapacityMax + 1;  // one terminator
// The code table maps a character's code to its record. Codes run up to U+10FFFF, so it is a
// hash table (open addressing, linear probing) rather than an array indexed by code: at most
// GlyphCapacityMax cached characters plus as many marked while a string is collected keep it
// at most half full.
constexpr int GlyphCodeSlots = 8192;
constexpr int GlyphCodeSlotBits = 13;
constexpr int16_t GlyphCodeEmpty = 0;
constexpr int16_t GlyphCodePending = -1;  // marked while a string's new characters are collected

// A character's code, the cache's key: a UTF-8 character's code point, or a double-byte
// charset's character as its first byte plus 256 times its second (0 for a one-byte one)
// with this mark set, so that the two kinds never meet.
constexpr uint32_t GlyphCodeDoubleByteMark = 0x40000000u;

struct GlyphRecord {
  uint8_t InUse;
  int16_t OffsetX;   // pen position to the glyph's left edge
  int16_t OffsetY;   // top of the line to the glyph's top edge
  int16_t Advance;   // pen movement, before spacing
  int32_t Cell;      // record i owns cell i; -1 for the terminator
  int16_t Width;     // edge included
  int16_t Height;
  uint32_t Code;     // the character it holds while InUse
};

struct GlyphCodeEntry {
  uint32_t Code;
  int16_t Glyph;  // 1 + the record's index, GlyphCodeEmpty or GlyphCodePending
};

struct FontHandleData {
  HandleHeader Header;
  int* LostFlag;
  GlyphRecord Glyphs[GlyphRecordCount];
  GlyphCodeEntry CodeTable[GlyphCodeSlots];
  int NextGlyph;
  int GlyphCapacity;
  uint8_t* MemoryCache;
  int MemoryCachePitch;
  int MemoryCacheBits;
  char FaceName[256];
  int Thickness;
  int Size;
  int LineHeight;
  int HeightAdjust;
  int Italic;
  int Spacing;
  int CellSize;
  PlatformFont* Rasteriser;
  int Type;
  int CharSetIndex;
  int EdgeSize;
  int CacheWidth, CacheHeight;  // one half of the surface for edge fonts
  int CellsPerColumn;
  int CacheGraph;
  int EdgeGraph;
  int CacheLost;
  int EdgeLost;  // 1 once EdgeGraph has gone
  RawImage CacheImage;
  int CacheBitDepth;
  int UsePremultipliedAlpha;
  int UseTextureCache;
};

struct FontCreateParams {
  int NoTextureCache;
  int Force16BitCache;
  int CacheCharCount;
  int UsePremultipliedAlpha;
};

// Start-up and shut-down (UmScreen calls them as it starts and ends the graphics device).
int InitializeFontSystem();
int TerminateFontSystem();
// Engine start-up lets the font libraries load beside its other work; the End releases a
// load that no font system start followed (a start-up that failed before graphics).
int PrepareFontSystem();
int EndFontSystemPreparation();
// Makes the default font from its settings when it is missing or they changed.
int EnsureDefaultFont();
// Rebuilds every font under its own handle after the device or the screen mode changed.
int RecreateAllFonts();

FontHandleData* LookupFont(int handle);  // -2 is the default font; null when invalid

// The glyph cache.
int CreateGlyphCacheTexture(int handle);
int ResetGlyphCache(int handle);
// One character entry: its code (see GlyphCodeDoubleByteMark).
struct FontCharEntry {
  uint32_t Code;
};
// Text is read as UTF-8 when the engine's charset is, else by the font's double-byte rule.
// Splits text into character entries (entries must hold a character per byte) and caches
// as many as fit; 0 or -1.
int CacheStringGlyphs(int length, const char* text, int handle, FontCharEntry* entries, int* count);
GlyphRecord* RasteriseGlyphs(int handle, int count, const FontCharEntry* entries);
// The record of a cached character entry, or null.
GlyphRecord* FindCachedGlyph(FontHandleData* font, const FontCharEntry* entry);
// The entry of one character code as CacheStringGlyphs makes it: a one-byte character, or a
// double-byte one (first byte, second byte) of the font's charset, or a code point.
FontCharEntry DoubleByteCharEntry(unsigned char first, unsigned char second);
FontCharEntry CodePointCharEntry(uint32_t codePoint);
// The code table slot where a code's search starts.
int GlyphCodeHomeSlot(uint32_t code);

// The level-to-alpha table for 65 levels and the bit-count table.
extern const uint8_t GlyphLevelAlpha[65];
extern uint8_t GlyphBitCount[256];
