// ----------------------------------------------------------------------------
// UmSoftDevice - textures and the rasteriser of the software graphics device.
// Depends on: UmMemory, UmBaseImage (pixel layouts), UmSoftSetup (primitives), UmSoftKernel
// (pixel kernels), UmSoftSpan (the alpha-blend spans), UmSoftReference (the general path).
//
// The fast path of a draw: each primitive is set up once; its rows become spans (one span
// for every row of an axis-aligned rectangle); a span's texels are fetched and its pixels
// shaded by the kernels the state chose. A rectangle that shows its texels one to one takes
// the texel-rectangle loops (the blend spans for sprites and glyphs, a copy for opaque
// pictures). Where no kernel does a combination, the general per-pixel path draws that
// primitive.
// ----------------------------------------------------------------------------
#include "UmSoftDevice.h"

#include <cstring>

#include "UmBaseImage.h"
#include "UmMemory.h"
#include "UmSoftKernel.h"
#include "UmSoftReference.h"
#include "UmSoftSpan.h"

namespace {

// ---------------------------------------------------------------- The kernels of a draw

// What a draw call shades with, chosen once for its state and target.
struct Pipeline {
  // True only when a shading kernel and, for a textured draw, a fetch kernel were both found;
  // DrawPrimitive, DrawTexelRect, DrawLine and SoftDrawPoints test it before they touch Shade or
  // Fetch.
  bool Kernels;  // false: every pixel goes the general way
  SoftShadeKernels Shade;
  // Null for an untextured draw; ShadeSpans picks the textured or untextured kernel by this alone.
  SoftFetchSpans Fetch;  // textured draws
  SoftTexels Texels;
  // Filled in whether or not Kernels is true, because the per-pixel fallbacks also step through
  // the target with it.
  int Bytes;  // a target pixel's
};

// Needs target and state to be non-null, so callers check them first. The pipeline starts zeroed,
// which is what leaves Fetch null when the state has no texture.
Pipeline MakePipeline(const SoftSurface* target, const SoftRenderState* s) {
  Pipeline p = {};
  p.Bytes = SoftFormatBytes(target->Format);
  p.Kernels = SoftChooseShade(s->AlphaBlend, s->SrcBlend, s->DestBlend, s->BlendOp, target->Format, &p.Shade);
  if (s->Texture != nullptr) {
    const SoftTexture* t = s->Texture;
    p.Texels = SoftTexels{t->Pixels, t->Pitch, t->Width, t->Height, t->Format};
    p.Fetch = SoftChooseFetch(t->Format, s->Linear);
    p.Kernels = p.Kernels && p.Fetch != nullptr;
  }
  return p;
}

// A shade holds a single diffuse colour, so it serves a whole primitive, line or point but has to
// be made anew for the next one.
SoftShade ShadeOf(const SoftRenderState* s, uint32_t diffuse) {
  return SoftShade{diffuse, s->ModulateColor, s->ModulateAlpha, s->AlphaTestFunc, static_cast<uint32_t>(s->AlphaTestRef)};
}

// An untextured draw tests its vertex colour alone: all of it passes or none.
bool ColourPasses(const SoftRenderState* s, uint32_t diffuse) {
  // Function 0 means the test is off. The alpha is the top byte: a diffuse of 0x80FFFFFF is tested
  // as 128 against the reference.
  return s->AlphaTestFunc == 0 || SoftAlphaPasses(s->AlphaTestFunc, diffuse >> 24, static_cast<uint32_t>(s->AlphaTestRef));
}

// ---------------------------------------------------------------- Spans

// Spans of one primitive collected for the kernels, which then make their constants once
// for all of them.
struct SpanBatch {
  // Bounds the span count, while SoftFetchMax bounds the texels; a batch is flushed when either
  // would be exceeded.
  static constexpr int Capacity = 64;
  SoftSpan Spans[Capacity];
  int Count;
  // Summed from SoftFetchRoom(count), not from the bare pixel count, so it must be kept in step
  // with what AddSpan reserves.
  int Room;  // texel room the spans take
  SoftPixels Target;
  int64_t DuDx, DvDx;
  alignas(32) uint32_t Texels[SoftFetchMax];
};

// Has to run before the first AddSpan: a SpanBatch is declared without initial values, and Count
// and Room would hold garbage. The steps across a row are fixed here for the whole batch, so one
// batch cannot mix primitives with different gradients. Texels is left unset, since the fetch
// fills it.
void StartSpans(SpanBatch* b, const SoftSurface* target, int64_t dudx, int64_t dvdx) {
  b->Count = 0;
  b->Room = 0;
  b->Target = SoftPixels{target->Pixels, target->Pitch};
  b->DuDx = dudx;
  b->DvDx = dvdx;
}

// Draws the collected spans and empties the batch for reuse. AddSpan calls it when the batch is
// full, and whoever started the batch must call it once more after the last row, or the spans
// still waiting are never drawn. An empty batch returns at once, so that last call needs no test.
void ShadeSpans(SpanBatch* b, const Pipeline& p, const SoftShade& shade) {
  if (b->Count == 0) return;
  if (p.Fetch != nullptr) {
    // The fetch must come first: the textured kernel is handed only the spans, not the texel
    // buffer, so it reaches the texels through them.
    p.Fetch(&p.Texels, b->Spans, b->Count, b->DuDx, b->DvDx, b->Texels);
    p.Shade.Textured(&b->Target, b->Spans, b->Count, &shade);
  } else {
    p.Shade.Untextured(&b->Target, b->Spans, b->Count, &shade);
  }
  b->Count = 0;
  b->Room = 0;
}

// Pixels first..last of row y, with texture coordinates (u, v) at the first.
inline void AddSpan(SpanBatch* b, const Pipeline& p, const SoftShade& shade, int y, int first, int last, int64_t u,
                    int64_t v) {
  // Cuts a long run into pieces of at most SoftSpanMax pixels. A run of 2 * SoftSpanMax + 5 pixels
  // becomes three spans, the last with 5. A run with first beyond last adds nothing.
  while (first <= last) {
    int count = last - first + 1 < SoftSpanMax ? last - first + 1 : SoftSpanMax;
    // Tested before the span is stored, so neither Spans nor Texels is ever overrun. A flush here
    // resets both counters and the piece then goes into the empty batch.
    if (b->Count == SpanBatch::Capacity || b->Room + SoftFetchRoom(count) > SoftFetchMax) ShadeSpans(b, p, shade);
    b->Spans[b->Count++] = SoftSpan{first, y, count, u, v, nullptr};
    b->Room += SoftFetchRoom(count);
    first += count;
    // The next piece starts where stepping pixel by pixel would have arrived, so a cut leaves no
    // seam in the texture. The steps are 64-bit, which makes the product 64-bit too.
    u += b->DuDx * count;
    v += b->DvDx * count;
  }
}

// ---------------------------------------------------------------- Texel rectangles

// The blend span does this state's work: 32-bit texels alpha-blended onto X8R8G8B8, with
// the alpha test off or keeping alpha 0 out. The span's settings go to blend.
bool SpanBlends(const SoftSurface* target, const SoftRenderState* s, uint32_t diffuse, SoftSpanBlend* blend) {
  // Reads the texture without a null test; both callers have made sure there is one. When the
  // answer is false, blend is left unset and must not be used.
  if (s->Texture->Format != DeviceFormat_A8R8G8B8 || target->Format != DeviceFormat_X8R8G8B8) return false;
  if (!s->AlphaBlend || s->SrcBlend != SoftBlend_SrcAlpha || s->DestBlend != SoftBlend_InvSrcAlpha ||
      s->BlendOp != SoftBlendOp_Add)
    return false;
  // Greater with reference 0 lets alpha 1 to 255 through and stops only 0, the one test the span
  // can make itself.
  bool testZero = s->AlphaTestFunc == SoftCompare_Greater && s->AlphaTestRef == 0;
  // Any other test that could reject a pixel sends the rectangle on to the kernels or the general
  // path.
  if (!testZero && !SoftPassesAll(s)) return false;
  *blend = SoftSpanBlend{diffuse, s->ModulateColor, s->ModulateAlpha, testZero ? 1 : 0};
  return true;
}

// Both formats put red, green and blue in the same bits, so a copy between them differs only in
// the top byte.
bool Is32Bit(int format) { return format == DeviceFormat_A8R8G8B8 || format == DeviceFormat_X8R8G8B8; }

// The state writes 32-bit texels unchanged onto a 32-bit target (blending off or a copy, no
// alpha test, no tint, the alpha untouched or not kept): each pixel is (texel | set) & kept.
bool CopiesTexels(const SoftSurface* target, const SoftRenderState* s, uint32_t diffuse, uint32_t* set,
                  uint32_t* kept) {
  if (!Is32Bit(s->Texture->Format) || !Is32Bit(target->Format)) return false;
  // One and Zero under Add give texel * 1 + target * 0, which is the texel itself, so such a state
  // is a copy even with blending on.
  bool copies = !s->AlphaBlend || (s->SrcBlend == SoftBlend_One && s->DestBlend == SoftBlend_Zero &&
                                   s->BlendOp == SoftBlendOp_Add);
  // A texel that could be rejected or tinted cannot be copied as it stands.
  if (!copies || !SoftPassesAll(s) || !SoftKeepsColour(s, diffuse)) return false;
  // The top byte is cleared here, so neither the texture's alpha nor the diffuse alpha matters:
  // texel 0x80123456 is stored as 0x00123456.
  if (target->Format == DeviceFormat_X8R8G8B8) {
    *set = 0;
    *kept = 0xFFFFFFu;
    return true;
  }
  // This target keeps its alpha, so a modulating alpha other than 255 would change the stored byte
  // and rules the copy out. X8R8G8B8 texels have no alpha of their own and are made opaque:
  // 0x00123456 is stored as 0xFF123456.
  if (s->ModulateAlpha && (diffuse >> 24) != 255) return false;
  *set = s->Texture->Format == DeviceFormat_X8R8G8B8 ? 0xFF000000u : 0;
  *kept = 0xFFFFFFFFu;
  return true;
}

// Texel (x, y) of a 32-bit texture.
const uint8_t* Texel32At(const SoftTexture* t, int x, int y) {
  // Widened before multiplying: a texture 0x8000 texels wide has a pitch of 131072, and times a
  // high row number that passes the range of int. The texel must lie inside the texture, as
  // nothing is checked here.
  return t->Pixels + static_cast<size_t>(y) * t->Pitch + static_cast<size_t>(x) * 4;
}

// A block of width x height texels from (x, y) lies inside the texture.
bool TexelsInside(const SoftTexture* t, int64_t x, int64_t y, int64_t width, int64_t height) {
  // Written as a subtraction so that a huge width cannot overflow a sum; x and y are known not to
  // be negative by then. With a texture 64 wide and x = 60, widths up to 4 pass.
  return x >= 0 && y >= 0 && width <= t->Width - x && height <= t->Height - y;
}

// Pixel (x, y) of r (inside the draw area) shows texel (texelX + x - r.Left, texelY + y -
// r.Top), all of them inside the texture. given: the state's pipeline, or null to make it
// only if the blend and copy spans do not take the rectangle (glyphs mostly do).
void DrawTexelRect(const SoftSurface* target, const SoftRenderState* s, const Pipeline* given, const ClipRectangle& r,
                   int texelX, int texelY, uint32_t diffuse) {
  // Tries the cheapest way first: blend span, 32-bit copy, 16-bit copy, then the kernels, then
  // pixel by pixel. Each way that takes the rectangle returns. Bounds are not tested again, so the
  // caller must have clipped r and moved texelX and texelY with it.
  const SoftTexture* t = s->Texture;
  int width = r.Right - r.Left;
  SoftSpanBlend blend;
  if (SpanBlends(target, s, diffuse, &blend)) {
    // Sprites and glyphs, tinted or not: the blend span.
    SoftBlendRect(SoftPixelAt(target, r.Left, r.Top, 4), target->Pitch, Texel32At(t, texelX, texelY), t->Pitch, width,
                  r.Bottom - r.Top, &blend);
    return;
  }
  uint32_t setBits, keptBits;
  if (CopiesTexels(target, s, diffuse, &setBits, &keptBits)) {
    SoftCopyRect(SoftPixelAt(target, r.Left, r.Top, 4), target->Pitch, Texel32At(t, texelX, texelY), t->Pitch, width,
                 r.Bottom - r.Top, setBits, keptBits);
    return;
  }
  // A 16-bit picture onto a 16-bit screen of its layout: the texels themselves.
  bool copy16 = !s->AlphaBlend && SoftPassesAll(s) && SoftKeepsColour(s, diffuse) && t->Format == DeviceFormat_R5G6B5 &&
                target->Format == DeviceFormat_R5G6B5;
  // R5G6B5 stores no alpha, so unlike the 32-bit copy this one need not look at the diffuse alpha.
  // It goes row by row because the two pitches may differ.
  if (copy16) {
    for (int y = r.Top; y < r.Bottom; ++y)
      memcpy(SoftPixelAt(target, r.Left, y, 2), t->Pixels + static_cast<size_t>(texelY + (y - r.Top)) * t->Pitch +
                                                   static_cast<size_t>(texelX) * 2,
             static_cast<size_t>(width) * 2);
    return;
  }
  // Declared at function level because given may point to it until the function returns.
  Pipeline made;
  if (given == nullptr) {
    made = MakePipeline(target, s);
    given = &made;
  }
  const Pipeline& p = *given;
  // No kernel fits, so each texel is read as ARGB and shaded singly. Source and target step by
  // their own pixel sizes, which may differ.
  if (!p.Kernels) {
    for (int y = r.Top; y < r.Bottom; ++y) {
      const uint8_t* src =
          t->Pixels + static_cast<size_t>(texelY + (y - r.Top)) * t->Pitch + static_cast<size_t>(texelX) * t->BytesPerPixel;
      uint8_t* dst = SoftPixelAt(target, r.Left, y, p.Bytes);
      for (int i = 0; i < width; ++i)
        SoftShadePixel(target, s, dst + static_cast<size_t>(i) * p.Bytes,
                       SoftReadArgb(t->Format, src + static_cast<size_t>(i) * t->BytesPerPixel), diffuse);
    }
    return;
  }
  // Texel centres one a pixel.
  SoftShade shade = ShadeOf(s, diffuse);
  SpanBatch batch;
  // One texel to the right for each pixel and no change of row along a span.
  StartSpans(&batch, target, SoftTexelOne, 0);
  // The half texel puts the coordinate on the texel's centre: texelX = 5 becomes 5.5 in fixed
  // point. At an exact centre a linear filter gives its neighbours no weight, so a filtered draw
  // coming from DrawPrimitive shows the same texels.
  int64_t u = (static_cast<int64_t>(texelX) << SoftTexelFractionBits) + SoftTexelOne / 2;
  for (int y = r.Top; y < r.Bottom; ++y) {
    int64_t v = (static_cast<int64_t>(texelY + (y - r.Top)) << SoftTexelFractionBits) + SoftTexelOne / 2;
    AddSpan(&batch, p, shade, y, r.Left, r.Right - 1, u, v);
  }
  // Draws what is left in the batch; without it the last rows would be missing.
  ShadeSpans(&batch, p, shade);
}

// ---------------------------------------------------------------- Primitives

// A rectangle whose pixel centres fall on texel centres one to one, inside the texture:
// the texel of its top-left pixel.
bool ShowsTexels(const SoftPrimitive& prim, const SoftTexture* t, const ClipRectangle& r, int* texelX, int* texelY) {
  // Exact steps of one texel are required, so scaled, turned or mirrored rectangles (a step of
  // minus one) fail here and go through ordinary spans.
  if (!prim.Rectangle || prim.DuDx != SoftTexelOne || prim.DvDy != SoftTexelOne || prim.DuDy != 0 || prim.DvDx != 0)
    return false;
  // Taken at the corner of the clipped rectangle, so only the visible part has to lie inside the
  // texture.
  int64_t u = SoftPlaneU(&prim, r.Left, r.Top), v = SoftPlaneV(&prim, r.Left, r.Top);
  const int64_t fraction = SoftTexelOne - 1;
  // Checking one pixel is enough, since the others are whole texels away from it. A coordinate of
  // 5.5 passes, 5.25 does not.
  if ((u & fraction) != SoftTexelOne / 2 || (v & fraction) != SoftTexelOne / 2) return false;
  // The shift rounds down, so a coordinate of minus half a texel gives -1 rather than 0 and
  // TexelsInside turns it away.
  int64_t x = u >> SoftTexelFractionBits, y = v >> SoftTexelFractionBits;
  if (!TexelsInside(t, x, y, r.Right - r.Left, r.Bottom - r.Top)) return false;
  *texelX = static_cast<int>(x);
  *texelY = static_cast<int>(y);
  return true;
}

// Draws one primitive clipped to area. Rectangles and sloped shapes both end as spans in a batch;
// they differ only in how a row's first and last pixel are found.
void DrawPrimitive(const SoftSurface* target, const SoftRenderState* s, const Pipeline& p, const ClipRectangle& area,
                   const SoftPrimitive& prim) {
  if (!p.Kernels) {
    SoftDrawPrimitiveReference(target, s, area, prim);
    return;
  }
  // Only an untextured primitive can be settled as a whole. With a texture the alpha may vary from
  // texel to texel, so the kernel tests it for each pixel.
  if (s->Texture == nullptr && !ColourPasses(s, prim.Diffuse)) return;
  SoftShade shade = ShadeOf(s, prim.Diffuse);
  // Rows are limited to the overlap of primitive and area; bottom is exclusive, so an equal top
  // and bottom means nothing to draw.
  int top = prim.Top > area.Top ? prim.Top : area.Top;
  int bottom = prim.Bottom < area.Bottom ? prim.Bottom : area.Bottom;
  if (top >= bottom) return;
  if (prim.Rectangle) {
    ClipRectangle r = {prim.Left > area.Left ? prim.Left : area.Left, top,
                       prim.Right < area.Right ? prim.Right : area.Right, bottom};
    if (r.Left >= r.Right) return;
    int texelX, texelY;
    // r is already clipped here, as DrawTexelRect requires, and the texel found belongs to its
    // clipped corner.
    if (s->Texture != nullptr && ShowsTexels(prim, s->Texture, r, &texelX, &texelY)) {
      DrawTexelRect(target, s, &p, r, texelX, texelY, prim.Diffuse);
      return;
    }
    SpanBatch batch;
    StartSpans(&batch, target, prim.DuDx, prim.DvDx);
    // Coordinates are worked out from the plane for each row instead of being added up, so no
    // error builds up down the rectangle.
    for (int y = r.Top; y < r.Bottom; ++y)
      AddSpan(&batch, p, shade, y, r.Left, r.Right - 1, SoftPlaneU(&prim, r.Left, y), SoftPlaneV(&prim, r.Left, y));
    ShadeSpans(&batch, p, shade);
    return;
  }
  SpanBatch batch;
  StartSpans(&batch, target, prim.DuDx, prim.DvDx);
  SoftRowWalker walker;
  // The walker starts at the clipped top, so rows above the area cost nothing.
  SoftStartRows(&prim, top, &walker);
  for (int y = top; y < bottom; ++y) {
    int first, last;
    // The walker is not told y: each call yields the next row. It must therefore be called exactly
    // once for every row, including those whose span turns out empty.
    SoftNextRowSpan(&prim, &walker, area.Left, area.Right, &first, &last);
    // Left and right limits are already applied, so the coordinates are taken at the first visible
    // pixel. first beyond last means the row has none.
    if (first <= last) AddSpan(&batch, p, shade, y, first, last, SoftPlaneU(&prim, first, y), SoftPlaneV(&prim, first, y));
  }
  ShadeSpans(&batch, p, shade);
}

// The primitives of a triangle list, each drawn by draw.
template <class Draw>
int DrawTriangleList(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                     int count, Draw draw) {
  // Answers -1 for missing arguments, but 0 when there is simply nothing to draw.
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || vertices == nullptr) return -1;
  ClipRectangle area = SoftDrawArea(target, state);
  if (area.Right <= area.Left || area.Bottom <= area.Top) return 0;
  // Without a texture the size is 1 by 1, so setup gets a valid size without a special case.
  int width = state->Texture != nullptr ? state->Texture->Width : 1;
  int height = state->Texture != nullptr ? state->Texture->Height : 1;
  int i = 0;
  // One or two vertices left at the end are ignored: with a count of 8, vertices 6 and 7 draw
  // nothing.
  while (i + 3 <= count) {
    SoftPrimitive prim;
    int used = 3;
    if (SoftSetupPrimitive(vertices, stride, count, i, width, height, &prim, &used)) draw(area, prim);
    // Setup reports through used how many vertices it consumed, and the loop moves on by that even
    // when it yields no primitive. A fixed step of 3 would draw some vertices again whenever one
    // primitive takes in more than one triangle.
    i += used;
  }
  return 0;
}

// ---------------------------------------------------------------- Lines and points

// The line from vertex first to vertex second.
void DrawLine(const SoftSurface* target, const SoftRenderState* s, const Pipeline& p, const ClipRectangle& area,
              const uint8_t* first, const uint8_t* second) {
  // Setup gets the area's edges and leaves the walker at the first pixel to draw, with count as
  // the number of pixels from there.
  SoftLineWalker walker;
  uint32_t diffuse;
  int64_t count = SoftSetupLineIn(first, second, area.Left, area.Top, area.Right, area.Bottom, &walker, &diffuse);
  // The count is tested first, so the colour matters only when there are pixels to draw.
  if (count == 0 || !ColourPasses(s, diffuse)) return;
  if (p.Kernels) {
    // The walker's X and Y steps become byte offsets, signed because a line may run left or up. On
    // a 4-byte target with a pitch of 2560, a step of one pixel right is 4, one row down 2560 and
    // one row up -2560.
    const ptrdiff_t bytes = p.Bytes, pitch = target->Pitch;
    SoftLinePixels pixels = {SoftPixelAt(target, static_cast<int>(walker.X), static_cast<int>(walker.Y), p.Bytes),
                             count,
                             static_cast<ptrdiff_t>(walker.MajorX * bytes + walker.MajorY * pitch),
                             static_cast<ptrdiff_t>(walker.MinorX * bytes + walker.MinorY * pitch),
                             walker.Remainder,
                             walker.Increment,
                             walker.Divisor};
    SoftShade shade = ShadeOf(s, diffuse);
    p.Shade.Line(&pixels, &shade);
    return;
  }
  // The walker moves only after its pixel has been shaded, since setup already placed it on the
  // first one. Lines are shaded with 0 for the texel.
  for (int64_t k = 0; k < count; ++k, SoftStepLine(&walker))
    SoftShadePixel(target, s, SoftPixelAt(target, static_cast<int>(walker.X), static_cast<int>(walker.Y), p.Bytes), 0,
                   diffuse);
}

// Has to pass before SoftDrawArea or MakePipeline is called, as MakePipeline reads through both
// target and state.
bool Drawable(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices) {
  return target != nullptr && target->Pixels != nullptr && state != nullptr && vertices != nullptr;
}

}  // namespace

// ---------------------------------------------------------------- Textures

int GetDeviceFormatPixelFormat(int format, PixelFormat* out) {
  // The masks are given as red, green, blue, alpha. X1R5G5B5 and A1R5G5B5 share their colour masks
  // and differ only in the alpha mask, 0 against 0x8000. An unknown format answers -1 and leaves
  // out untouched.
  switch (format) {
    case DeviceFormat_A8R8G8B8: return FormatArgb8(out);
    case DeviceFormat_X8R8G8B8: return FormatXrgb8(out);
    case DeviceFormat_A4R4G4B4: return FormatArgb4(out);
    case DeviceFormat_R5G6B5: return MakePixelFormat(out, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    case DeviceFormat_X1R5G5B5: return MakePixelFormat(out, 16, 0x7C00, 0x03E0, 0x001F, 0, 0, 0, 0);
    case DeviceFormat_A1R5G5B5: return MakePixelFormat(out, 16, 0x7C00, 0x03E0, 0x001F, 0x8000, 0, 0, 0);
    default: return -1;
  }
}

SoftTexture* CreateSoftTexture(int width, int height, int format, int isTarget) {
  int bpp = SoftFormatBytes(format);
  // A pixel size of 0 marks a format that is not supported. The limit of 0x8000 keeps the pitch at
  // 131072 bytes or less for 4-byte texels, so it fits the int it is stored in.
  if (bpp == 0 || width < 1 || height < 1 || width > 0x8000 || height > 0x8000) return nullptr;
  size_t pitch = static_cast<size_t>(width) * bpp;
  size_t bytes = pitch * static_cast<size_t>(height);
  // Header and pixels share one zeroed block, so a new texture starts with all its bytes 0 and is
  // released by a single free.
  SoftTexture* texture = static_cast<SoftTexture*>(UM_CALLOC(sizeof(SoftTexture) + bytes));
  if (texture == nullptr) return nullptr;
  texture->Format = format;
  texture->Width = width;
  texture->Height = height;
  texture->Pitch = static_cast<int>(pitch);
  texture->BytesPerPixel = bpp;
  texture->IsTarget = isTarget;
  // The pixels begin right behind the header. A SoftTexture copied by value would still point into
  // the original block, so textures are passed around by pointer.
  texture->Pixels = reinterpret_cast<uint8_t*>(texture + 1);
  return texture;
}

void ReleaseSoftTexture(SoftTexture* texture) {
  // This frees the pixels as well: surfaces made by SoftTextureSurface and pointers from
  // LockSoftTexture are invalid afterwards. Null is accepted.
  if (texture != nullptr) UM_FREE(texture);
}

// Hands out the texture's own pixels, not a copy, so writes take effect directly. Rows must be
// stepped by the pitch, which may be left out by passing null.
uint8_t* LockSoftTexture(SoftTexture* texture, int* pitch) {
  if (texture == nullptr) return nullptr;
  if (pitch != nullptr) *pitch = texture->Pitch;
  return texture->Pixels;
}

// There is nothing to write back, so the result only tells whether a texture was given.
int UnlockSoftTexture(SoftTexture* texture) { return texture != nullptr ? 0 : -1; }

// The surface is a view that owns nothing: it shares the pixels and is valid only as long as the
// texture. The texture must not be null.
SoftSurface SoftTextureSurface(SoftTexture* texture) {
  return SoftSurface{texture->Pixels, texture->Pitch, texture->Width, texture->Height, texture->Format};
}

// Copies with nearest-texel sampling and no blending. Rectangles are not clipped: one that is
// empty or reaches outside its surface makes the call answer -1 before any pixel is written.
int SoftStretchCopy(const SoftSurface* dest, const ClipRectangle* destRect, const SoftSurface* source,
                    const ClipRectangle* sourceRect) {
  const ClipRectangle& d = *destRect;
  const ClipRectangle& s = *sourceRect;
  // Refusing empty rectangles also keeps dh and dw, the divisors below, from being 0.
  if (d.Left < 0 || d.Top < 0 || d.Right > dest->Width || d.Bottom > dest->Height || s.Left < 0 || s.Top < 0 ||
      s.Right > source->Width || s.Bottom > source->Height || d.Right <= d.Left || d.Bottom <= d.Top ||
      s.Right <= s.Left || s.Bottom <= s.Top)
    return -1;
  int dw = d.Right - d.Left, dh = d.Bottom - d.Top, sw = s.Right - s.Left, sh = s.Bottom - s.Top;
  int sbpp = SoftFormatBytes(source->Format), dbpp = SoftFormatBytes(dest->Format);
  for (int y = 0; y < dh; ++y) {
    // Stretching 3 rows to 6 reads rows 0, 0, 1, 1, 2, 2; shrinking 4 to 2 reads 0 and 2. As y
    // stays below dh, the result stays below sh. The product is made in 64 bits so that large
    // sizes do not overflow.
    int sy = s.Top + static_cast<int>(static_cast<int64_t>(y) * sh / dh);
    const uint8_t* srow = source->Pixels + static_cast<size_t>(sy) * source->Pitch;
    uint8_t* drow = dest->Pixels + static_cast<size_t>(d.Top + y) * dest->Pitch;
    for (int x = 0; x < dw; ++x) {
      int sx = s.Left + static_cast<int>(static_cast<int64_t>(x) * sw / dw);
      // Going through ARGB lets the two surfaces have different formats.
      SoftWriteArgb(dest->Format, drow + static_cast<size_t>(d.Left + x) * dbpp,
                    SoftReadArgb(source->Format, srow + static_cast<size_t>(sx) * sbpp));
    }
  }
  return 0;
}

// ---------------------------------------------------------------- Drawing

int SoftDrawTrianglesReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                               int stride, int count) {
  // Uses the same list walk as SoftDrawTriangles, so both see the same primitives and area and
  // differ only in how pixels are drawn.
  return DrawTriangleList(target, state, vertices, stride, count, [&](const ClipRectangle& area, const SoftPrimitive& prim) {
    SoftDrawPrimitiveReference(target, state, area, prim);
  });
}

int SoftDrawTriangles(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                      int count) {
  // DrawTriangleList makes the same checks, but only after MakePipeline would already have read
  // target and state.
  if (!Drawable(target, state, vertices)) return -1;
  // Made once for the call, since the state is the same for all of its primitives.
  Pipeline p = MakePipeline(target, state);
  return DrawTriangleList(target, state, vertices, stride, count, [&](const ClipRectangle& area, const SoftPrimitive& prim) {
    DrawPrimitive(target, state, p, area, prim);
  });
}

// Blends two texel rectangles onto the same place in one pass when the blend span can do both
// layers; otherwise it draws them one after the other with the same order of layers.
int SoftDrawTexelRectPair(const SoftSurface* target, const SoftRenderState* under, const SoftRenderState* over,
                          const ClipRectangle* rect, int underX, int underY, int overX, int overY,
                          uint32_t underDiffuse, uint32_t overDiffuse) {
  if (target == nullptr || target->Pixels == nullptr || under == nullptr || over == nullptr || rect == nullptr ||
      under->Texture == nullptr || over->Texture == nullptr)
    return -1;
  SoftSpanBlend underBlend, overBlend;
  ClipRectangle area = SoftDrawArea(target, under);
  ClipRectangle overArea = SoftDrawArea(target, over);
  // The draw areas must match exactly because a single clipped rectangle then serves both layers.
  bool together = SpanBlends(target, under, underDiffuse, &underBlend) &&
                  SpanBlends(target, over, overDiffuse, &overBlend) && area.Left == overArea.Left &&
                  area.Top == overArea.Top && area.Right == overArea.Right && area.Bottom == overArea.Bottom;
  int64_t width = static_cast<int64_t>(rect->Right) - rect->Left, height = static_cast<int64_t>(rect->Bottom) - rect->Top;
  if (!together || width <= 0 || height <= 0) {
    // The lower layer goes first, as the upper one blends over its result. If the lower fails, the
    // upper is not drawn.
    if (SoftDrawTexelRect(target, under, rect, underX, underY, underDiffuse) < 0) return -1;
    return SoftDrawTexelRect(target, over, rect, overX, overY, overDiffuse);
  }
  const SoftTexture* tu = under->Texture;
  const SoftTexture* to = over->Texture;
  // Both layers are checked before anything is written, so a failure here leaves the target
  // unchanged.
  if (!TexelsInside(tu, underX, underY, width, height) || !TexelsInside(to, overX, overY, width, height)) return -1;
  ClipRectangle r = *rect;
  if (!ClipRectToRect(&r, &area)) return 0;
  // Clipping moves the corner, and the texels must move with it: if rect starts at -10 and the
  // area at 0, dx is 10 and both layers start 10 texels further right.
  int dx = r.Left - rect->Left, dy = r.Top - rect->Top;
  SoftBlendRectPair(SoftPixelAt(target, r.Left, r.Top, 4), target->Pitch, Texel32At(tu, underX + dx, underY + dy),
                    tu->Pitch, Texel32At(to, overX + dx, overY + dy), to->Pitch, r.Right - r.Left, r.Bottom - r.Top,
                    &underBlend, &overBlend);
  return 0;
}

int SoftDrawTexelRect(const SoftSurface* target, const SoftRenderState* state, const ClipRectangle* rect, int texelX,
                      int texelY, uint32_t diffuse) {
  // Linear filtering is refused here; a filtered one-to-one rectangle reaches the texel loops
  // through DrawPrimitive instead.
  if (target == nullptr || target->Pixels == nullptr || state == nullptr || state->Texture == nullptr ||
      rect == nullptr || state->Linear)
    return -1;
  const SoftTexture* t = state->Texture;
  // Widened first, so that a rectangle with extreme edges cannot overflow the subtraction.
  int64_t width = static_cast<int64_t>(rect->Right) - rect->Left, height = static_cast<int64_t>(rect->Bottom) - rect->Top;
  if (width <= 0 || height <= 0) return 0;
  // The whole rectangle must have texels, even where clipping would hide the part without them.
  if (!TexelsInside(t, texelX, texelY, width, height)) return -1;
  ClipRectangle area = SoftDrawArea(target, state);
  ClipRectangle r = *rect;
  if (!ClipRectToRect(&r, &area)) return 0;
  // Null lets DrawTexelRect make a pipeline only if it needs one. The texel position is shifted by
  // as much as clipping cut from the left and top.
  DrawTexelRect(target, state, nullptr, r, texelX + (r.Left - rect->Left), texelY + (r.Top - rect->Top), diffuse);
  return 0;
}

int SoftDrawLines(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                  int count) {
  if (!Drawable(target, state, vertices)) return -1;
  ClipRectangle area = SoftDrawArea(target, state);
  Pipeline p = MakePipeline(target, state);
  // Vertices are taken in separate pairs, not as a strip: 5 vertices give two lines and the last
  // one is ignored.
  for (int i = 0; i + 2 <= count; i += 2)
    DrawLine(target, state, p, area, vertices + static_cast<size_t>(i) * stride,
             vertices + static_cast<size_t>(i + 1) * stride);
  return 0;
}

int SoftDrawLinesReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                           int stride, int count) {
  if (!Drawable(target, state, vertices)) return -1;
  ClipRectangle area = SoftDrawArea(target, state);
  for (int i = 0; i + 2 <= count; i += 2) {
    SoftLine line;
    // Sets up the line without the area, which goes to the reference drawing instead;
    // SoftDrawLines passes the area's edges to setup.
    if (SoftSetupLine(vertices + static_cast<size_t>(i) * stride, vertices + static_cast<size_t>(i + 1) * stride, &line))
      SoftDrawLineReference(target, state, area, line);
  }
  return 0;
}

int SoftDrawPoints(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices, int stride,
                   int count) {
  if (!Drawable(target, state, vertices)) return -1;
  ClipRectangle area = SoftDrawArea(target, state);
  Pipeline p = MakePipeline(target, state);
  for (int i = 0; i < count; ++i) {
    int64_t x, y;
    uint32_t diffuse;
    // A vertex that setup refuses is skipped and the remaining points are still drawn.
    if (!SoftSetupPoint(vertices + static_cast<size_t>(i) * stride, &x, &y, &diffuse)) continue;
    // Compared in 64 bits before the casts below, so a far-off point cannot wrap round into the
    // area, and no address is formed for a pixel outside it. Right and bottom are exclusive.
    if (x < area.Left || x >= area.Right || y < area.Top || y >= area.Bottom || !ColourPasses(state, diffuse)) continue;
    uint8_t* at = SoftPixelAt(target, static_cast<int>(x), static_cast<int>(y), p.Bytes);
    SoftShade shade = ShadeOf(state, diffuse);
    // The kernel takes a list of pixel addresses with one shade; each point may have its own
    // colour, so it is given one address at a time.
    if (p.Kernels) p.Shade.Dots(&at, 1, &shade);
    else SoftShadePixel(target, state, at, 0, diffuse);
  }
  return 0;
}

int SoftDrawPointsReference(const SoftSurface* target, const SoftRenderState* state, const uint8_t* vertices,
                            int stride, int count) {
  if (!Drawable(target, state, vertices)) return -1;
  ClipRectangle area = SoftDrawArea(target, state);
  for (int i = 0; i < count; ++i) {
    int64_t x, y;
    uint32_t diffuse;
    // Position and colour go on untested: unlike SoftDrawPoints, this loop hands the area along
    // with them.
    if (SoftSetupPoint(vertices + static_cast<size_t>(i) * stride, &x, &y, &diffuse))
      SoftDrawPointReference(target, state, area, x, y, diffuse);
  }
  return 0;
}
