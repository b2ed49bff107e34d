// ----------------------------------------------------------------------------
// UmSoftBands - the software device's draw workers: what goes to the device is recorded in
// order and drawn at the next flush point, by the calling thread alone when there is
// little of it, otherwise cut into bands of the target's rows that a pool of workers and
// the calling thread draw together.
// Depends on: UmSoftDevice (drawing), UmSoftSetup (where a triangle list may be cut),
// UmBaseFunc (threads), UmMemory, UmLog, the platform's events.
//
// A band replays every recorded command that touches it, in the order they were recorded,
// with the viewport narrowed to its rows. Bands do not share rows, so each pixel is written
// by one thread, in the order a single thread writes it: the bytes are those of one thread,
// for every kind of draw. Recording copies everything a command points to except the
// textures, which stay the caller's: whatever frees, writes or reads pixels that recorded
// commands use (textures, the target) waits for them first with FinishSoftCommands.
//
// Everything here is for the thread that draws; the workers only ever run inside
// FinishSoftCommands, which returns once they are done.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "UmBaseFunc.h"
#include "UmSoftSurface.h"

enum SoftCommandKind {
  SoftCommand_Points,
  SoftCommand_Lines,
  SoftCommand_Triangles,
  SoftCommand_TexelRect,      // SoftDrawTexelRect
  SoftCommand_TexelRectPair,  // SoftDrawTexelRectPair
  SoftCommand_Fill,           // Rect filled with FillValue, a pixel in the surface's format
};

// One thing for the device: a batch's vertices, the texel rectangles of a run of graph
// rectangles, or a fill.
struct SoftCommand {
  int Kind;
  int Reference;  // vertices by the general per-pixel path
  const SoftRenderState* State;
  const uint8_t* Vertices;
  int Stride, Count;
  const SoftRenderState* Over;  // a pair's upper layer
  const ClipRectangle* Rect;
  int TexelX, TexelY, OverX, OverY;
  uint32_t Diffuse, OverDiffuse;
  uint32_t FillValue;
};

// Records a command for the surface. Drawn at once instead, after everything recorded, when
// the command reads pixels of the surface it draws into (that draw cannot be cut into
// bands), or when only one thread draws. -1 for a command that cannot be drawn.
int SubmitSoftCommand(const SoftSurface* surface, const SoftCommand* command);
// Draws everything recorded; the pixels are written when it returns.
void FinishSoftCommands();

// The workers: count threads draw, the calling thread among them (1: no pool, every command
// drawn as it comes, as a single-threaded device does). Stops a running pool first; fewer
// threads when the system refuses some. Answers the count that draws.
int StartSoftBandWorkers(int count);
void StopSoftBandWorkers();
int GetSoftBandThreadCount();

// Fills rect of a pixel buffer with one pixel value of bytesPerPixel (2 or 4) bytes.
void SoftFillPixels(uint8_t* pixels, int pitch, int bytesPerPixel, const ClipRectangle& rect, uint32_t value);

// For tests and measurements: the queued pixel work (in pixels) below which a flush is drawn
// by one thread (0: every flush with two or more commands' rows is split), and how many
// flushes were split among threads or drawn by one since the pool started.
int SetSoftBandSplitWork(int64_t pixels);
int GetSoftBandStats(int* splitFlushes, int* singleFlushes);
