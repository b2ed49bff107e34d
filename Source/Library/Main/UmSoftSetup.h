// ----------------------------------------------------------------------------
// UmSoftSetup - the set-up of the software device's rasteriser: the vertices of a triangle
// (or of the two triangles of a quad) become a convex polygon of edges in fixed point with
// the top-left rule, and texture-coordinate planes in fixed point; rows of a polygon become
// spans; a line becomes its pixels.
// Depends on: nothing of the engine.
//
// The rules, which every path draws by:
// - Positions are snapped to 1/256 pixel. Pixel centres lie at integer coordinates. A pixel
//   is covered when its centre is inside every edge, or on an edge that is a top or a left
//   one. Vertices farther than SoftGuardBand pixels out are first cut off at that band.
// - Texture coordinates are in texels with 16 fraction bits, U(x, y) = U0 + DuDx (x - OriginX)
//   + DuDy (y - OriginY) at pixel (x, y), exactly, in integers; so stepping along a row gives
//   the same values as evaluating each pixel, wherever a row or a span starts.
// - The two triangles of a quad written as top-left, top-right, bottom-left, bottom-right,
//   bottom-left, top-right form one polygon with the first triangle's planes when the quad is
//   convex and its texture mapping affine (sprites, scaled, turned or not).
// Nothing here depends on the area being drawn: a draw clipped to a band of rows gives, in
// those rows, exactly the pixels of the whole draw.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

constexpr int SoftSubPixelBits = 8;
constexpr int SoftTexelFractionBits = 16;
constexpr int64_t SoftTexelOne = int64_t{1} << SoftTexelFractionBits;
constexpr double SoftGuardBand = 1048576.0;  // pixels
constexpr int SoftMaxEdges = 8;

// E(x, y) = A x + B y + C at pixel centre (x, y); inside where E >= Threshold.
struct SoftEdge {
  int64_t A, B, C;
  int64_t Threshold;  // 0 for top and left edges, 1 for the others
};

struct SoftPrimitive {
  int EdgeCount;
  SoftEdge Edges[SoftMaxEdges];
  // Every covered pixel lies in the box (right and bottom exclusive); for an axis-aligned
  // rectangle every pixel of the box is covered.
  int Left, Top, Right, Bottom;
  int Rectangle;
  int OriginX, OriginY;
  int64_t U0, V0, DuDx, DuDy, DvDx, DvDy;
  uint32_t Diffuse;  // flat shading: the first vertex's colour
};

// Vertex bytes the rasteriser reads: x, y at 0 and 4, the diffuse colour at 16, u, v at 20
// and 24 (every 2D layout starts this way).
constexpr int SoftVertexDiffuseOffset = 16;
constexpr int SoftVertexUvOffset = 20;

// Sets up the primitive that starts at vertex first of a triangle list (count vertices,
// stride bytes apart) for a texture of width x height texels (1 x 1 when untextured).
// *used becomes the vertices it took (3, or 6 for a quad). 1: a primitive to draw; 0: nothing
// to draw (degenerate, not finite, beyond the guard band).
int SoftSetupPrimitive(const uint8_t* vertices, int stride, int count, int first, int width, int height,
                       SoftPrimitive* out, int* used);

// Whether SoftSetupPrimitive at first may take six vertices; when not, it takes three (or
// draws nothing), so that a walk of the list that reaches first goes on at first + 3.
int SoftMayTakeQuad(const uint8_t* vertices, int stride, int count, int first);

// Whether pixel (x, y) is covered, from the edges alone.
bool SoftCovers(const SoftPrimitive* p, int x, int y);

// The covered pixels of rows, from one row down: each edge's crossing stepped exactly, the
// edges that bound a span from the left apart from those that bound it from the right.
struct SoftRowWalker {
  struct Crossing {
    int64_t Quotient, Remainder, StepQuotient, StepRemainder, Divisor;
  };
  int LowerCount, UpperCount;
  Crossing Lower[SoftMaxEdges], Upper[SoftMaxEdges];
};
void SoftStartRows(const SoftPrimitive* p, int row, SoftRowWalker* walker);
// The crossing's column now, then one row on; the carry taken without a branch, since it
// comes and goes with the edge's slope.
inline int64_t SoftStepCrossing(SoftRowWalker::Crossing* w) {
  int64_t now = w->Quotient;
  w->Remainder += w->StepRemainder;
  int64_t carry = w->Remainder >= w->Divisor ? 1 : 0;
  w->Quotient += w->StepQuotient + carry;
  w->Remainder -= w->Divisor & -carry;
  return now;
}
// The span of the current row, first to last inclusive (last < first when empty), within
// [left, right); then moves to the next row. Inline: every row of a primitive takes it.
inline void SoftNextRowSpan(const SoftPrimitive* p, SoftRowWalker* walker, int left, int right, int* first,
                            int* last) {
  int64_t lo = left > p->Left ? left : p->Left, hi = static_cast<int64_t>(right < p->Right ? right : p->Right) - 1;
  for (int i = 0; i < walker->LowerCount; ++i) {
    int64_t x = SoftStepCrossing(&walker->Lower[i]);
    lo = lo > x ? lo : x;
  }
  for (int i = 0; i < walker->UpperCount; ++i) {
    int64_t x = SoftStepCrossing(&walker->Upper[i]);
    hi = hi < x ? hi : x;
  }
  if (hi < lo) {
    *first = 0;
    *last = -1;
    return;
  }
  *first = static_cast<int>(lo);
  *last = static_cast<int>(hi);
}

// Texture coordinates at pixel (x, y).
inline int64_t SoftPlaneU(const SoftPrimitive* p, int x, int y) {
  return p->U0 + p->DuDx * (x - p->OriginX) + p->DuDy * (y - p->OriginY);
}
inline int64_t SoftPlaneV(const SoftPrimitive* p, int x, int y) {
  return p->V0 + p->DvDx * (x - p->OriginX) + p->DvDy * (y - p->OriginY);
}

// A line from the pixel nearest its first vertex towards the one nearest its second, which
// it does not include: pixel k of Length lies k steps along the longer axis and, along the
// other, at the line's position rounded with halves towards the start (the pixels of the
// error-term walk).
struct SoftLine {
  int64_t X0, Y0, Dx, Dy;  // the first pixel, the distance to the second
  int64_t Length;
  uint32_t Diffuse;
};
// 1: a line with pixels; 0: nothing to draw.
int SoftSetupLine(const uint8_t* first, const uint8_t* second, SoftLine* out);
// Pixel k of a line.
void SoftLinePixel(const SoftLine* line, int64_t k, int64_t* x, int64_t* y);

// A line's pixels one after the other: the offset along the shorter axis stepped exactly
// (what SoftLinePixel gives for each k).
struct SoftLineWalker {
  int64_t X, Y;
  int64_t MajorX, MajorY, MinorX, MinorY;  // the steps along each axis
  int64_t Remainder, Increment, Divisor;
};
// The pixels of a line that lie in [left, right) x [top, bottom) are one run of its steps,
// since the pixel moves one way along each axis: the walker at the first of them, and how
// many there are (0: none).
int64_t SoftStartLineIn(const SoftLine* line, int left, int top, int right, int bottom, SoftLineWalker* walker);
// The same from the line's two vertices (SoftSetupLine first), with the line's colour.
int64_t SoftSetupLineIn(const uint8_t* first, const uint8_t* second, int left, int top, int right, int bottom,
                        SoftLineWalker* walker, uint32_t* diffuse);
inline void SoftStepLine(SoftLineWalker* w) {
  w->X += w->MajorX;
  w->Y += w->MajorY;
  w->Remainder += w->Increment;
  if (w->Remainder >= w->Divisor) {
    w->Remainder -= w->Divisor;
    w->X += w->MinorX;
    w->Y += w->MinorY;
  }
}

// The pixel of a point: the one nearest its position. 1 when it has one.
int SoftSetupPoint(const uint8_t* vertex, int64_t* x, int64_t* y, uint32_t* diffuse);
