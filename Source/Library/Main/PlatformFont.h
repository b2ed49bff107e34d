// ----------------------------------------------------------------------------
// Platform interface: the font rasteriser. Faces are found by name (with the engine's alias
// table for the face names games ask for), sized so that a line's cell is the height asked
// for, and give per character the metrics and the 1-bit or levelled bitmaps the glyph cache
// copies from.
//
// Characters are given as codes in a character set's multi-byte encoding: the byte itself
// for a one-byte character, lead byte * 256 + trail byte for a two-byte one.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformFont;

// Character sets, by the numbers the engine's font layer stores.
enum PlatformFontCharSet {
  PlatformFontCharSet_Default = 1,   // the engine's current code page
  PlatformFontCharSet_ShiftJis = 128,
  PlatformFontCharSet_Hangeul = 129,
  PlatformFontCharSet_Gb2312 = 134,
  PlatformFontCharSet_Big5 = 136,
};

// Bitmap kinds. Rows are padded to a multiple of 4 bytes and run top to bottom.
enum PlatformGlyphFormat {
  PlatformGlyph_Bitmap = 1,  // one bit per pixel, most significant bit first
  PlatformGlyph_Gray4 = 5,   // one byte per pixel, levels 0..16
  PlatformGlyph_Gray8 = 6,   // one byte per pixel, levels 0..64
};

struct PlatformTextMetrics {
  int Height;           // ascent + descent: the cell of one line
  int Ascent;           // from the top of the cell to the base line
  int Descent;
  int InternalLeading;  // part of Height above the em square (accents)
  int ExternalLeading;  // gap the face asks for between lines, outside Height
  int AverageCharWidth;
  int MaxCharWidth;
  int Weight;           // 100..900 as asked for
  int Italic;
};

struct PlatformGlyphMetrics {
  int BlackBoxX, BlackBoxY;  // size of the inked box (1 x 1 for a glyph without ink)
  int OriginX, OriginY;      // from the pen position to the box's left edge, and from the
                             // base line up to its top edge
  int CellIncX, CellIncY;    // pen movement
};

// Starts fontconfig and FreeType and loads the alias table; 0 or -1. Calls nest. The
// libraries load on a thread of their own; the first call that needs them waits for them
// (a failed load makes the font calls fail).
int PlatformFontStart();
// The last End releases the libraries; an End without a start ends a PlatformFontPrepare.
void PlatformFontEnd();
// Begins loading the libraries ahead of PlatformFontStart, so that they are ready by then.
void PlatformFontPrepare();

// 1 when a face of that name (or an alias the engine knows) is installed with glyphs for the
// character set, else 0. The name is in the engine's character set.
int PlatformFontFaceInstalled(const char* face, int charSet);

// A font whose line cell is height pixels tall; weight 100..900 (bold is synthesised when the
// face has none), italic slanted likewise. A null or empty face means the default face.
// Null when no face can be opened.
PlatformFont* PlatformFontCreate(const char* face, int height, int weight, int italic, int charSet);
void PlatformFontDestroy(PlatformFont* font);

int PlatformFontGetMetrics(PlatformFont* font, PlatformTextMetrics* metrics);

// Rasterises one character. Returns the bytes its bitmap needs (0 for a glyph without ink),
// or -1 when the code is not a character of the font's set. With a buffer, the bitmap is
// written there too when it fits (else -1).
int PlatformFontGetGlyph(PlatformFont* font, unsigned int code, int format, PlatformGlyphMetrics* metrics,
                         void* buffer, size_t bufferSize);

// The same for a character given as a Unicode code point (beyond U+FFFF too). A character
// the face does not have gets its missing-glyph box; -1 only for a code beyond U+10FFFF.
int PlatformFontGetCodePointGlyph(PlatformFont* font, uint32_t codePoint, int format, PlatformGlyphMetrics* metrics,
                                  void* buffer, size_t bufferSize);

// The family the font was opened from (UTF-8), for the log.
const char* PlatformFontFamilyName(const PlatformFont* font);

// ---------------------------------------------------------------- Faces a program brings
// Registered faces are found by any of their names (family, full and typographic names of
// every language, compared without case) before installed faces, for as long as the
// rasteriser runs (until the last PlatformFontEnd).
//
// Registers every face of a TrueType/OpenType font file or collection held in data. The
// bytes are handed over: release(data) runs once no registered face and no open font uses
// them, and at once when nothing is registered. Returns the number of faces; -1 with a short
// reason (ASCII) when the rasteriser is not running or a face cannot be opened. firstFamily
// (may be null) gets the first face's family name in UTF-8.
int PlatformFontRegisterFaces(const void* data, size_t size, void (*release)(void* data), char* reason,
                              size_t reasonSize, char* firstFamily, size_t familySize);
// 1 when the font was opened from registered bytes, else 0.
int PlatformFontIsRegistered(const PlatformFont* font);
