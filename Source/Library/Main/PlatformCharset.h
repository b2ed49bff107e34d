// ----------------------------------------------------------------------------
// Platform interface: code-page conversion (UTF-16 <-> a multi-byte code page, and the
// engine's text <-> UTF-8 for the OS).
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>

// Each returns the bytes (or 16-bit units) written without the terminator, or -1 when the
// code page is unknown. The output is always terminated when its size is above 0; input that
// cannot be converted becomes '?', and output that does not fit is cut at a character boundary.
// Code page 65001 is UTF-8; UTF-8 to UTF-8 copies the bytes unchecked.
int PlatformWideToCodePage(int codePage, const char16_t* text, size_t units, char* out, size_t outSize);
int PlatformCodePageToWide(int codePage, const char* text, size_t bytes, char16_t* out, size_t outUnits);
int PlatformCodePageToUtf8(int codePage, const char* text, char* out, size_t outSize);
int PlatformUtf8ToCodePage(int codePage, const char* text, char* out, size_t outSize);
