// ----------------------------------------------------------------------------
// UmImageLoad - image files into RawImage, and RawImage back into files.
//
// A fixed chain of decoders (BMP, JPEG, PNG, raw BGRA, TGA, DDS), preceded by up to ten
// decoders of the application, is tried on one StreamData. Every decoder treats the
// stream as untrusted: lengths are checked against the bytes really there and image sizes
// are capped before anything is allocated. PNG and JPEG coding lives in UmUseCLib.
// Depends on: UmBaseImage, UmFile, UmMemory, UmLog, the platform file layer.
// ----------------------------------------------------------------------------
#pragma once

#include <cstddef>
#include <cstdint>

#include "../Ulmox.h"
#include "UmBaseImage.h"
#include "UmFile.h"

constexpr int ImageUserDecoderSlots = 10;

// How a named file becomes a readable stream; the handle goes with FileStreamFunctions.
typedef void* (*ImageFileOpenFunction)(const char* path);
typedef int (*ImageFileCloseFunction)(void* handle);

// Snapshot of the loader's settings, taken when a load starts so that a load running on
// another thread does not see later changes.
struct ImageLoadSettings {
  ImageDecoder UserDecoders[ImageUserDecoderSlots];
  int UserDecoderCount;
  ImageFileOpenFunction OpenFile;
  ImageFileCloseFunction CloseFile;
  StreamFunctions FileStreamFunctions;
  StreamFunctions MemoryStreamFunctions;
  int PremultiplyOnLoad;
  int KeyToAlphaOnPremultiply;
  uint32_t PremultiplyKeyColor;  // 0x00RRGGBB
};

int GetImageLoadSettings(ImageLoadSettings* out);
// The graphics layer hands over its alpha-test switch and transparent colour.
int SetPremultiplyKeySettings(int keyToAlpha, uint32_t keyColor);
int GetScanBmpAlpha();

// The built-in decoders, each usable on its own (stream at offset 0, zeroed image).
// A decoder that recognised its format but refuses the data says why with RefuseImage
// (UmBaseImage.h); DecodeImageStream logs the first reason once for the file.
int DecodeBmpImage(StreamData* stream, RawImage* out);
int DecodeRawBgraImage(StreamData* stream, RawImage* out);
int DecodeTgaImage(StreamData* stream, RawImage* out);
int DecodeDdsImage(StreamData* stream, RawImage* out);
