// ----------------------------------------------------------------------------
// UmFontFile - font files a program brings: TrueType/OpenType files and collections read
// through the file layer (so archives and their keys apply) or handed over in memory, checked
// and registered with the rasteriser, whose faces then win over installed ones of the same
// name. AddFontFile and AddFontFromMemory are declared in Ulmox.h.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"

// The largest font file taken; the biggest CJK collections are well below it.
constexpr int64_t FontFileSizeMax = 256 * 1024 * 1024;
// The most faces one collection may hold.
constexpr uint32_t FontCollectionFacesMax = 1024;

// Checks the layout of a TrueType/OpenType font or collection: the header, every face's
// table directory, and that every table lies inside the bytes. Returns the number of faces,
// or 0 with a reason (a Shift-JIS literal) when the bytes are no such font or are damaged.
uint32_t CheckFontFileLayout(const unsigned char* data, size_t size, const char** reason);
