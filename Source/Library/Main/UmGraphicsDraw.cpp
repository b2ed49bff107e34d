// ----------------------------------------------------------------------------
// UmGraphicsDraw - the draw state and 2D drawing: colour codes, blend kinds, brightness,
// filtering, alpha test, the draw area, the vertex batch and the draw family; choosing the
// draw target, clearing it, presenting and reading the screen back, which all send the
// batch first.
// Depends on: UmGraphics (graph records), UmSoftDevice (rasteriser), UmGraphicsBase (draw
// target, clip rectangle, back buffer, showing frames), UmWindow (waiting while inactive,
// window state at present), UmEngineState (life-cycle flags), UmASyncLoad, UmMemory, UmLog.
//
// Every draw becomes pre-transformed triangles in a batch. The batch remembers the device
// state its vertices were collected under; a draw that needs another state, another
// layout or more room than is left sends the batch to the device first.
// ----------------------------------------------------------------------------
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "UmASyncLoad.h"
#include "UmEngineState.h"
#include "UmGraphics.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSoftBands.h"
#include "UmWindow.h"

namespace {

// 2D vertex layouts: untextured shapes and textured draws.
struct ShapeVertex {
  // Positions are already in target pixels. PushShape leaves U and V at zero, and they only keep
  // the layout at its 28 bytes.
  float X, Y, Z, Rhw;
  uint32_t Diffuse;
  float U, V;
};
struct TexturedVertex {
  // The same leading fields as ShapeVertex, followed by two texture coordinate pairs. The draws
  // here fill the first pair, and PushTextured sets the second to zero.
  float X, Y, Z, Rhw;
  uint32_t Diffuse;
  float U1, V1, U2, V2;
};
// FlushVertexBatch hands these arrays over as raw bytes with sizeof as the stride, so an added or
// resized field has to stop the build here.
static_assert(sizeof(ShapeVertex) == 28, "layout 0 is 28 bytes");
static_assert(sizeof(TexturedVertex) == 36, "layout 1 is 36 bytes");

// Counted in vertices, not shapes. PrepareBatch sends the batch as soon as count + new >=
// capacity, so the last slot stays free: 383 shape rectangles (2298 vertices) or 303 textured
// quads (1818 vertices) fit in one batch.
constexpr int ShapeCapacity = 2304;
constexpr int TexturedCapacity = 1820;

// FlushVertexBatch has cases for points and lines only and hands any other value to the triangle
// routine, so a new kind of primitive needs its own case there.
enum Primitive {
  Primitive_PointList = 1,
  Primitive_LineList = 2,
  Primitive_LineStrip = 3,
  Primitive_TriangleList = 4,
  Primitive_TriangleStrip = 5,
  Primitive_TriangleFan = 6,
};

// One blend kind in the rasteriser's terms. MakeState copies the row into the render state, so the
// table is read when a draw is collected and not when it is sent.
struct BlendRow {
  int AlphaBlend;
  int Src, Dest, Op;
};

// Rows by blend kind; alpha blending is off for 0, 6 and 7. The stage sets beyond 0 are
// drawn with the plain texture stage.
const BlendRow BlendRows[23] = {
    {0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},                      // 0 none
    {1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},          // 1 alpha
    {1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add},                  // 2 add
    {1, SoftBlend_InvDestColor, SoftBlend_Zero, SoftBlendOp_Add},             // 3 subtract (emulated form)
    {1, SoftBlend_Zero, SoftBlend_SrcColor, SoftBlendOp_Add},                 // 4 multiply
    {1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add},                  // 5
    {0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},                      // 6
    {0, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},                      // 7
    {1, SoftBlend_Zero, SoftBlend_One, SoftBlendOp_Add},                      // 8 keep destination
    {1, SoftBlend_InvDestColor, SoftBlend_Zero, SoftBlendOp_Add},             // 9 invert destination
    {1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},          // 10
    {1, SoftBlend_Zero, SoftBlend_SrcColor, SoftBlendOp_Add},                 // 11
    {1, SoftBlend_SrcAlpha, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},          // 12
    {1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_Add},                  // 13
    {1, SoftBlend_One, SoftBlend_Zero, SoftBlendOp_Add},                      // 14 copy
    {1, SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},               // 15 premultiplied alpha
    {1, SoftBlend_SrcAlpha, SoftBlend_One, SoftBlendOp_RevSubtract},          // 16 native subtraction
    {1, SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},               // 17
    {1, SoftBlend_One, SoftBlend_One, SoftBlendOp_Add},                       // 18
    {1, SoftBlend_One, SoftBlend_One, SoftBlendOp_RevSubtract},               // 19
    {1, SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},               // 20
    {1, SoftBlend_One, SoftBlend_InvSrcAlpha, SoftBlendOp_Add},               // 21
    {1, SoftBlend_One, SoftBlend_One, SoftBlendOp_Add},                       // 22
};
// MakeState uses this as the bound of its table index, so it has to grow together with BlendRows.
constexpr int BlendKindCount = 23;

// The settings the next draw will use. Draws copy them into their vertices and render state, so
// changing a setting leaves vertices already collected as they were.
struct DrawingState {
  // Stored as the caller gave it. MakeState falls back to row 0 for a value outside 0 to 22.
  int BlendKind;
  int BlendStrength;
  int UseStrengthAlways;
  int BrightRed, BrightGreen, BrightBlue;
  int DrawFilter;
  int MaxAnisotropy;
  // Mode -1 means the caller has chosen no test, and MakeState then picks one from the blend row
  // and the texture. Any other mode goes to the rasteriser as it is.
  int AlphaTestMode, AlphaTestRef;
  float DrawZ;
  // Derived as alpha, red, green, blue from the top byte down. Whatever changes the blend kind,
  // the strength, UseStrengthAlways or the brightness has to call UpdateVertexColor afterwards.
  uint32_t VertexColor;
};

struct VertexBatch {
  int Layout;  // -1 empty, 0 shapes, 1 textured
  int Primitive;
  int Count;
  SoftRenderState State;  // what the collected vertices are drawn with
  ShapeVertex Shapes[ShapeCapacity];
  TexturedVertex Textured[TexturedCapacity];
  int DeviceDraws;  // batches sent to the device
  int LastDrawCount;
  // What the state was made for, so that the next draw of the same can reuse it: the draw
  // state's generation (-1: made for something else), and for textured draws the
  // transparent flag and whether the draw scales (the texture is the state's own).
  int StateGeneration;
  int StateTransparent, StateScaled;
};

struct DrawModuleState {
  DrawingState Draw;
  int Generation;  // grows with every change of what the states of draws read from the draw state
  VertexBatch Batch;
  // Set while a flush runs, so that a flush reached from inside it returns at once instead of
  // sending the same vertices again.
  int InFlush;
  int GeneralPathOnly;  // the fast paths are off (SetDrawFastPaths 0)
};

// Static storage starts as all zeros, which means brightness 0 and alpha test mode 0 rather than
// the defaults. ResetDrawSettings has to run before the first draw.
DrawModuleState Drawing;

// Blend kind, strength and filter stay 0 from the initialiser. VertexColor stays 0 as well, so the
// caller has to run UpdateVertexColor after storing the result.
DrawingState DefaultDrawingState() {
  DrawingState d = {};
  d.BrightRed = d.BrightGreen = d.BrightBlue = 255;
  d.MaxAnisotropy = 1;
  d.AlphaTestMode = -1;
  d.DrawZ = 0.2f;
  return d;
}

// The vertex colour of a draw in state d under the brightness red, green, blue.
uint32_t VertexColorFor(const DrawingState& d, int red, int green, int blue) {
  // The strength counts only while a blend kind is set or the flag forces it. Kind 1 with strength
  // 128 at full brightness gives 0x80FFFFFF, while kind 0 without the flag gives 0xFFFFFFFF
  // whatever the strength.
  uint32_t alpha = (d.BlendKind != 0 || d.UseStrengthAlways) ? static_cast<uint32_t>(d.BlendStrength) : 255u;
  return alpha << 24 | static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 | static_cast<uint32_t>(blue);
}

// Every change of the blend kind, strength, brightness, filter or alpha test comes here.
void DrawStateChanged() { Drawing.Generation++; }

void UpdateVertexColor() {
  DrawingState& d = Drawing.Draw;
  d.VertexColor = VertexColorFor(d, d.BrightRed, d.BrightGreen, d.BrightBlue);
  DrawStateChanged();
}

bool IsFullBrightness(int red, int green, int blue) { return red == 255 && green == 255 && blue == 255; }

bool BrightnessIsFull() {
  const DrawingState& d = Drawing.Draw;
  return IsFullBrightness(d.BrightRed, d.BrightGreen, d.BrightBlue);
}

int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// A coordinate held in an int: positions beyond the int range are far outside every target.
int ClampToInt(int64_t v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int>(v); }

// On failure the output is left untouched. MakeState ignores the result and then keeps the zeroed
// viewport it started with.
bool CurrentClip(ClipRectangle* out) {
  int l, t, r, b;
  if (GetDrawTargetClip(&l, &t, &r, &b) != 0) return false;
  *out = ClipRectangle{l, t, r, b};
  return true;
}

// Whether nothing can be drawn: no target clip, or an empty one (else it is in *clip).
bool ClipIsEmpty(ClipRectangle* clip) {
  return !CurrentClip(clip) || clip->Right <= clip->Left || clip->Bottom <= clip->Top;
}

bool ClipIsEmpty() {
  ClipRectangle clip;
  return ClipIsEmpty(&clip);
}

// The state of one draw: the blend row, alpha test and texture stage it needs, inside clip.
SoftRenderState MakeState(const ClipRectangle& clip, const SoftTexture* texture, int blends, int alphaTested,
                          int linear) {
  const DrawingState& d = Drawing.Draw;
  int row = d.BlendKind >= 0 && d.BlendKind < BlendKindCount ? d.BlendKind : 0;
  if (row == 0 && blends) row = 1;
  if (row == 3 && GetDeviceCaps()->NativeSubtractiveBlend) row = 16;
  const BlendRow& r = BlendRows[row];
  SoftRenderState s = {};
  s.Texture = texture;
  s.AlphaBlend = r.AlphaBlend;
  s.SrcBlend = r.Src;
  s.DestBlend = r.Dest;
  s.BlendOp = r.Op;
  if (d.AlphaTestMode != -1) {
    s.AlphaTestFunc = d.AlphaTestMode;
    s.AlphaTestRef = d.AlphaTestRef;
  } else if (alphaTested) {
    s.AlphaTestFunc = SoftCompare_Greater;
    s.AlphaTestRef = 16;
  } else if (row == 1 || row == 10 || row == 12) {
    s.AlphaTestFunc = SoftCompare_Greater;
    s.AlphaTestRef = 0;
  }
  s.ModulateColor = !BrightnessIsFull();
  s.ModulateAlpha = d.BlendKind != 0 || d.UseStrengthAlways;
  s.Linear = linear;
  s.Viewport = clip;
  return s;
}

SoftRenderState TexturedStateIn(const ClipRectangle& clip, const GraphTextureSet* set, const SoftTexture* texture,
                                int transparent, int scaled) {
  const DrawingState& d = Drawing.Draw;
  int needsFilter = scaled && d.DrawFilter == 1;
  int blends = 0, alphaTested = 0;
  bool hasAlpha = set->Setup.AlphaChannel != 0;
  bool isAlphaTest = set->Setup.AlphaTest != 0;
  if (transparent && (hasAlpha || isAlphaTest)) {
    if ((d.BlendKind != 0 && d.BlendKind != 8) || needsFilter) blends = 1;
    else if (isAlphaTest) alphaTested = 1;
    else blends = 1;
  }
  return MakeState(clip, texture, blends, alphaTested, scaled && (d.DrawFilter == 1 || d.DrawFilter == 2));
}

SoftRenderState TexturedState(const GraphTextureSet* set, const SoftTexture* texture, int transparent, int scaled) {
  ClipRectangle clip = {};
  CurrentClip(&clip);
  return TexturedStateIn(clip, set, texture, transparent, scaled);
}

bool SameRect(const ClipRectangle& a, const ClipRectangle& b) {
  return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}

bool SameState(const SoftRenderState& a, const SoftRenderState& b) {
  return a.Texture == b.Texture && a.AlphaBlend == b.AlphaBlend && a.SrcBlend == b.SrcBlend &&
         a.DestBlend == b.DestBlend && a.BlendOp == b.BlendOp && a.AlphaTestFunc == b.AlphaTestFunc &&
         a.AlphaTestRef == b.AlphaTestRef && a.ModulateColor == b.ModulateColor && a.ModulateAlpha == b.ModulateAlpha &&
         a.Linear == b.Linear && SameRect(a.Viewport, b.Viewport);
}

// Makes room for count vertices of a layout and primitive drawn with state.
void PrepareBatch(int layout, int primitive, const SoftRenderState& state, int count) {
  VertexBatch& b = Drawing.Batch;
  int capacity = layout == 0 ? ShapeCapacity : TexturedCapacity;
  if (b.Count > 0 && (b.Layout != layout || b.Primitive != primitive || b.Count + count >= capacity ||
                      !SameState(b.State, state)))
    FlushVertexBatch();
  b.Layout = layout;
  b.Primitive = primitive;
  b.State = state;
  b.StateGeneration = -1;
}

// Whether the batch can take count more vertices of a layout and primitive under the state
// it holds: made in the draw state's present generation, inside the same clip.
bool BatchTakes(int layout, int primitive, int count, const ClipRectangle& clip) {
  const VertexBatch& b = Drawing.Batch;
  int capacity = layout == 0 ? ShapeCapacity : TexturedCapacity;
  return b.Count > 0 && b.Layout == layout && b.Primitive == primitive && b.Count + count < capacity &&
         b.StateGeneration == Drawing.Generation && SameRect(b.State.Viewport, clip);
}

// Makes room for count vertices of untextured shapes inside clip. The batch's state serves
// while neither the draw state nor the clip has changed since it was made (lines and
// rectangles come by the thousand).
void PrepareShapeBatch(int primitive, const ClipRectangle& clip, int count) {
  if (BatchTakes(0, primitive, count, clip)) return;
  PrepareBatch(0, primitive, MakeState(clip, nullptr, 0, 0, 0), count);
  Drawing.Batch.StateGeneration = Drawing.Generation;
}

// The same for a textured quad of a texture of set (sprites come by the thousand too).
void PrepareTexturedBatch(const ClipRectangle& clip, const GraphTextureSet* set, const SoftTexture* texture,
                          int transparent, int scaled) {
  VertexBatch& b = Drawing.Batch;
  transparent = transparent != 0;
  scaled = scaled != 0;
  if (BatchTakes(1, Primitive_TriangleList, 6, clip) && b.State.Texture == texture &&
      b.StateTransparent == transparent && b.StateScaled == scaled)
    return;
  PrepareBatch(1, Primitive_TriangleList, TexturedStateIn(clip, set, texture, transparent, scaled), 6);
  b.StateGeneration = Drawing.Generation;
  b.StateTransparent = transparent;
  b.StateScaled = scaled;
}

// Appends without a bounds check, relying on the room PrepareBatch made. The depth is read now, so
// a later SetDrawZ does not move this vertex.
void PushTextured(float x, float y, float u, float v, uint32_t colour) {
  VertexBatch& b = Drawing.Batch;
  b.Textured[b.Count++] = TexturedVertex{x, y, Drawing.Draw.DrawZ, 1.0f, colour, u, v, 0.0f, 0.0f};
}

void PushShape(float x, float y, uint32_t colour) {
  VertexBatch& b = Drawing.Batch;
  b.Shapes[b.Count++] = ShapeVertex{x, y, Drawing.Draw.DrawZ, 1.0f, colour, 0.0f, 0.0f};
}

// Two triangles: top-left, top-right, bottom-left, bottom-right, bottom-left, top-right.
struct Corner {
  float X, Y, U, V;
};
void PushTexturedQuad(const Corner& tl, const Corner& tr, const Corner& bl, const Corner& br, uint32_t colour) {
  PushTextured(tl.X, tl.Y, tl.U, tl.V, colour);
  PushTextured(tr.X, tr.Y, tr.U, tr.V, colour);
  PushTextured(bl.X, bl.Y, bl.U, bl.V, colour);
  // The second triangle reuses the bottom-left and top-right corners exactly, so the two halves
  // meet along a single diagonal.
  PushTextured(br.X, br.Y, br.U, br.V, colour);
  PushTextured(bl.X, bl.Y, bl.U, bl.V, colour);
  PushTextured(tr.X, tr.Y, tr.U, tr.V, colour);
}

// Common prologue: 0 empty clip (nothing to draw), 1 go on, -1 bad graph.
int DrawPrologue(int handle, GraphHandleData** graph) {
  // The clip is tested before the handle, so with an empty clip even a bad handle returns 0.
  if (ClipIsEmpty()) return 0;
  // The graph is looked up only after this wait, so the pointer handed to the caller is not one
  // taken before it.
  WaitWhileInactive();
  *graph = LookupGraph(handle);
  if (*graph == nullptr || (*graph)->Textures == nullptr) return -1;
  return 1;
}

// Cuts one edge pair [a, b] (a may exceed b when mirrored) against [low, high], moving the
// texture coordinate with it so that the picture is cut, not squeezed. False when outside.
bool CutAxis(float* a, float* b, float* ua, float* ub, float low, float high) {
  float lo = std::min(*a, *b), hi = std::max(*a, *b);
  // Ranges that merely touch count as outside, since they share no area.
  if (hi <= low || lo >= high) return false;
  float span = *b - *a;
  if (span == 0) return false;
  // Texture change per pixel, negative for a mirrored pair. Cutting a = 0, b = 100 with
  // coordinates 0 to 1 against [25, 50] gives 0.25 to 0.5. Mirrored, a = 100 and b = 0 become 50
  // and 25, with coordinates 0.5 to 0.75.
  float du = (*ub - *ua) / span;
  float na = std::clamp(*a, low, high), nb = std::clamp(*b, low, high);
  // Both new coordinates are measured from the old a and the old ua, so ua is saved here and a is
  // overwritten only after both are computed.
  float u0 = *ua;
  *ua = u0 + (na - *a) * du;
  *ub = u0 + (nb - *a) * du;
  *a = na;
  *b = nb;
  return true;
}

// The stretched draw of every tile piece between (x1, y1) and (x2, y2).
int DrawGraphArea(GraphHandleData* graph, float x1, float y1, float x2, float y2, int transparent, int scaled) {
  if (!IsGraphicsDeviceReady()) return -1;
  ClipRectangle clip;
  if (!CurrentClip(&clip)) return -1;
  float w = static_cast<float>(graph->Width), h = static_cast<float>(graph->Height);
  float sx = (x2 - x1) / w, sy = (y2 - y1) / h;
  float left = std::min(x1, x2), right = std::max(x1, x2), top = std::min(y1, y2), bottom = std::max(y1, y2);
  bool inside = left >= clip.Left && top >= clip.Top && right <= clip.Right && bottom <= clip.Bottom;
  float cl = clip.Left - 0.5f, cr = clip.Right - 0.5f, ct = clip.Top - 0.5f, cb = clip.Bottom - 0.5f;
  uint32_t colour = Drawing.Draw.VertexColor;
  for (int i = 0; i < graph->DrawTileCount; ++i) {
    const DrawTile& d = graph->DrawTiles[i];
    if (d.Tile->Texture == nullptr) continue;
    float px0 = x1 - 0.5f + sx * d.DestX, px1 = x1 - 0.5f + sx * (d.DestX + d.PieceWidth);
    float py0 = y1 - 0.5f + sy * d.DestY, py1 = y1 - 0.5f + sy * (d.DestY + d.PieceHeight);
    float u0 = d.Corners[0][2], u1 = d.Corners[3][2], v0 = d.Corners[0][3], v1 = d.Corners[3][3];
    if (!inside && (!CutAxis(&px0, &px1, &u0, &u1, cl, cr) || !CutAxis(&py0, &py1, &v0, &v1, ct, cb))) continue;
    PrepareTexturedBatch(clip, graph->Textures, d.Tile->Texture, transparent, scaled);
    PushTexturedQuad({px0, py0, u0, v0}, {px1, py0, u1, v0}, {px0, py1, u0, v1}, {px1, py1, u1, v1}, colour);
  }
  return 0;
}

// Each piece placed by a mapping of graph coordinates to the screen.
template <typename Map>
int DrawGraphMapped(GraphHandleData* graph, int transparent, Map map) {
  if (!IsGraphicsDeviceReady()) return -1;
  ClipRectangle clip;
  if (!CurrentClip(&clip)) return -1;
  uint32_t colour = Drawing.Draw.VertexColor;
  for (int i = 0; i < graph->DrawTileCount; ++i) {
    const DrawTile& d = graph->DrawTiles[i];
    if (d.Tile->Texture == nullptr) continue;
    Corner c[4];
    for (int k = 0; k < 4; ++k) {
      map(d.Corners[k][0], d.Corners[k][1], &c[k].X, &c[k].Y);
      c[k].U = d.Corners[k][2];
      c[k].V = d.Corners[k][3];
    }
    PrepareTexturedBatch(clip, graph->Textures, d.Tile->Texture, transparent, 1);
    PushTexturedQuad(c[0], c[1], c[2], c[3], colour);
  }
  return 0;
}

// Untextured shapes take the code's colour, dimmed by the brightness, and the vertex alpha.
uint32_t ShapeColor(uint32_t code) {
  int r = 0, g = 0, b = 0;
  ColorCodeToRgb(code, &r, &g, &b);
  const DrawingState& d = Drawing.Draw;
  if (!BrightnessIsFull()) {
    r = static_cast<int>(SoftMul255(r, d.BrightRed));
    g = static_cast<int>(SoftMul255(g, d.BrightGreen));
    b = static_cast<int>(SoftMul255(b, d.BrightBlue));
  }
  // Only the alpha is taken from VertexColor. Its colour bytes hold the brightness, which has
  // already been multiplied into r, g and b above.
  return (Drawing.Draw.VertexColor & 0xFF000000u) | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
         static_cast<uint32_t>(b);
}

// A filled pixel rectangle [left, right) x [top, bottom) as two triangles.
void PushShapeRect(const ClipRectangle& clip, int left, int top, int right, int bottom, uint32_t colour) {
  if (right <= left || bottom <= top) return;
  PrepareShapeBatch(Primitive_TriangleList, clip, 6);
  float l = left - 0.5f, r = right - 0.5f, t = top - 0.5f, b = bottom - 0.5f;
  PushShape(l, t, colour);
  PushShape(r, t, colour);
  PushShape(l, b, colour);
  PushShape(r, b, colour);
  PushShape(l, b, colour);
  PushShape(r, t, colour);
}

// 0 empty clip (nothing to draw), 1 go on inside *clip, -1 no device.
int ShapePrologue(ClipRectangle* clip) {
  if (ClipIsEmpty(clip)) return 0;
  WaitWhileInactive();
  if (!IsGraphicsDeviceReady()) return -1;
  return 1;
}

}  // namespace

// ---------------------------------------------------------------- Device side

bool GetDrawTargetSurface(SoftSurface* out) {
  int target = GetDrawTarget();
  if (target >= 0) return GetDrawTargetGraphSurface(target, out);
  int width = 0, height = 0, bytes = 0, format = 0, pitch = 0;
  if (GetScreenPixelInfo(&width, &height, &bytes, &format) != 0) return false;
  // This call also fills in pitch. The pointer can go stale at later engine calls, which is why
  // each flush asks for the surface again.
  uint8_t* pixels = GetBackBufferForDrawing(&pitch);
  if (pixels == nullptr) return false;
  *out = SoftSurface{pixels, pitch, width, height, format};
  return true;
}

namespace {

// Every draw reaches the device here, by the fast paths or, with SetDrawFastPaths(0), by the
// reference path.
void SendToDevice(const SoftSurface* surface, SoftCommand* w) {
  w->Reference = Drawing.GeneralPathOnly != 0;
  SubmitSoftCommand(surface, w);
}

}  // namespace

int FlushVertexBatch() {
  VertexBatch& b = Drawing.Batch;
  if (!IsGraphicsDeviceReady()) {
    b.Count = 0;
    return -1;
  }
  if (b.Count == 0 || Drawing.InFlush) return 0;
  Drawing.InFlush = 1;
  SoftSurface surface;
  if (GetDrawTargetSurface(&surface)) {
    SoftCommand w = {};
    w.Kind = b.Primitive == Primitive_PointList  ? SoftCommand_Points
             : b.Primitive == Primitive_LineList ? SoftCommand_Lines
                                                 : SoftCommand_Triangles;
    w.State = &b.State;
    w.Vertices = b.Layout == 0 ? reinterpret_cast<const uint8_t*>(b.Shapes) : reinterpret_cast<const uint8_t*>(b.Textured);
    w.Stride = b.Layout == 0 ? static_cast<int>(sizeof(ShapeVertex)) : static_cast<int>(sizeof(TexturedVertex));
    w.Count = b.Count;
    SendToDevice(&surface, &w);
    b.DeviceDraws++;
    b.LastDrawCount = b.Count;
  }
  b.Count = 0;
  Drawing.InFlush = 0;
  return 0;
}

int ForgetBoundTexture(const GraphTextureSet* set) {
  // Vertices that sample a texture must reach the device before the texture goes. Only the
  // main thread draws; a loading thread's textures were never in the batch.
  if (IsOnAsyncWorker()) return 0;
  WaitForDrawing();
  Drawing.Batch.State.Texture = nullptr;
  return 0;
}

int WaitForDrawing() {
  int result = FlushVertexBatch();
  FinishSoftCommands();
  return result;
}

int GetVertexBatchStats(int* deviceDraws, int* lastDrawCount, int* pending) {
  // Counts only the flushes that found a surface to draw on, not those whose vertices were
  // dropped.
  if (deviceDraws != nullptr) *deviceDraws = Drawing.Batch.DeviceDraws;
  if (lastDrawCount != nullptr) *lastDrawCount = Drawing.Batch.LastDrawCount;
  if (pending != nullptr) *pending = Drawing.Batch.Count;
  return 0;
}

int SetDrawFastPaths(int on) {
  // Sends what is waiting first, so that draws made before the switch still use the old path.
  FlushVertexBatch();
  Drawing.GeneralPathOnly = on ? 0 : 1;
  return 0;
}

int GetDrawFastPaths() { return Drawing.GeneralPathOnly ? 0 : 1; }

int ResetDrawSettings() {
  // Waiting vertices are discarded, not drawn. The draw counters and the fast path setting are
  // kept.
  Drawing.Batch.Count = 0;
  Drawing.Batch.Layout = -1;
  Drawing.Draw = DefaultDrawingState();
  // The defaults carry a VertexColor of 0, which would make the next draws black with zero alpha.
  UpdateVertexColor();
  return 0;
}

// ---------------------------------------------------------------- Colour codes

uint32_t MakeColorCode(int red, int green, int blue) {
  uint32_t r = static_cast<uint32_t>(red) & 255, g = static_cast<uint32_t>(green) & 255,
           b = static_cast<uint32_t>(blue) & 255;
  if (GetScreenColorDepth() == 16) return (b >> 3) | (g >> 2) << 5 | (r >> 3) << 11;
  return b | g << 8 | r << 16 | 0xFF000000u;
}

int ColorCodeToRgb(uint32_t code, int* red, int* green, int* blue) {
  int r, g, b;
  // Codes are read by the current screen depth, so a code made at one depth gives other components
  // after the depth changes.
  if (GetScreenColorDepth() == 16) {
    // Scales 0..31 to 0..255 so that full stays full, rounding down. Green 128 stored as 32 comes
    // back as 32 * 255 / 63 = 129, so a round trip is not exact.
    r = static_cast<int>(((code >> 11) & 31) * 255 / 31);
    g = static_cast<int>(((code >> 5) & 63) * 255 / 63);
    b = static_cast<int>((code & 31) * 255 / 31);
  } else {
    r = static_cast<int>((code >> 16) & 255);
    g = static_cast<int>((code >> 8) & 255);
    b = static_cast<int>(code & 255);
  }
  if (red != nullptr) *red = r;
  if (green != nullptr) *green = g;
  if (blue != nullptr) *blue = b;
  return 0;
}

// ---------------------------------------------------------------- Draw state

int SelectBlendMode(int kind, int strength) {
  strength = Clamp255(strength);
  DrawingState& d = Drawing.Draw;
  // Clamping comes first, so asking for strength 300 twice is recognised as no change. An
  // unchanged mode also skips the wait for the window.
  if (d.BlendKind == kind && d.BlendStrength == strength) return 0;
  WaitWhileInactive();
  // The batch is left alone. If the new mode leads to a different render state, PrepareBatch sends
  // the waiting vertices at the next draw.
  d.BlendKind = kind;
  d.BlendStrength = strength;
  UpdateVertexColor();
  return 0;
}

int GetBlendMode(int* kind, int* strength) {
  if (kind != nullptr) *kind = Drawing.Draw.BlendKind;
  if (strength != nullptr) *strength = Drawing.Draw.BlendStrength;
  return 0;
}

int SetUseBlendStrengthAlways(int flag) {
  // With the flag on, the strength reaches the vertex alpha under blend kind 0 too, and MakeState
  // turns alpha modulation on.
  Drawing.Draw.UseStrengthAlways = flag != 0;
  UpdateVertexColor();
  return 0;
}

int SelectDrawBrightness(int red, int green, int blue) {
  red = Clamp255(red);
  green = Clamp255(green);
  blue = Clamp255(blue);
  DrawingState& d = Drawing.Draw;
  // A change between two dimmed levels alters only the vertex colour, so such draws can still
  // share a batch. Going to or from full brightness changes ModulateColor and splits it.
  if (d.BrightRed == red && d.BrightGreen == green && d.BrightBlue == blue) return 0;
  d.BrightRed = red;
  d.BrightGreen = green;
  d.BrightBlue = blue;
  UpdateVertexColor();
  return 0;
}

int SelectDrawBrightnessCode(int rgb) {
  // Read as 0xRRGGBB whatever the screen depth, so a 16-bit code from MakeColorCode does not fit
  // here.
  return SelectDrawBrightness((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255);
}

int GetDrawBrightness(int* red, int* green, int* blue) {
  if (red != nullptr) *red = Drawing.Draw.BrightRed;
  if (green != nullptr) *green = Drawing.Draw.BrightGreen;
  if (blue != nullptr) *blue = Drawing.Draw.BrightBlue;
  return 0;
}

int SetDrawFilter(int mode) {
  if (Drawing.Draw.DrawFilter == mode) return 0;
  Drawing.Draw.DrawFilter = mode;
  DrawStateChanged();
  return 0;
}

int SetMaxAnisotropy(int value) {
  Drawing.Draw.MaxAnisotropy = value < 1 ? 1 : value;
  return 0;
}

int SelectAlphaTest(int mode, int reference) {
  reference = Clamp255(reference);
  DrawingState& d = Drawing.Draw;
  if (d.AlphaTestMode == mode && d.AlphaTestRef == reference) return 0;
  WaitWhileInactive();
  d.AlphaTestMode = mode;
  d.AlphaTestRef = reference;
  DrawStateChanged();
  return 0;
}

int SetDrawZ(float z) {
  // The depth is stored in each vertex and is not part of the batch state, so draws at different
  // depths can share a batch.
  Drawing.Draw.DrawZ = z;
  return 0;
}

int SetDrawClipRect(int left, int top, int right, int bottom) {
  int target = GetDrawTarget();
  int width = 0, height = 0;
  // Target -1 is refused. The other negative targets are screens, and their size is asked for
  // through -2.
  if (target == -1 || QueryGraphSize(target < 0 ? -2 : target, &width, &height) != 0) return -1;
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  // On a 640 wide target, -10 to 700 becomes 0 to 640. A rectangle wholly to the right becomes 640
  // to 640, an empty clip under which draws do nothing and return 0.
  left = std::clamp(left, 0, width);
  right = std::clamp(right, 0, width);
  top = std::clamp(top, 0, height);
  bottom = std::clamp(bottom, 0, height);
  // Sends what was collected while the old clip is still in force.
  FlushVertexBatch();
  return SetDrawTargetClip(left, top, right, bottom);
}

int ResetDrawClipRect() {
  int target = GetDrawTarget();
  int width = 0, height = 0;
  if (target == -1 || QueryGraphSize(target < 0 ? -2 : target, &width, &height) != 0) return -1;
  return SetDrawClipRect(0, 0, width, height);
}

// ---------------------------------------------------------------- Drawing graphs

int DrawGraphStretchedF(float x1, float y1, float x2, float y2, int handle, int transparent) {
  GraphHandleData* graph = nullptr;
  int go = DrawPrologue(handle, &graph);
  if (go <= 0) return go;
  // An area without width or height is an error here, whereas DrawRectangle returns 0 for it. Past
  // this point the scale is not zero, so CutAxis gets a usable span for pieces that have a size.
  if (x1 == x2 || y1 == y2) return -1;
  // Sizes are compared without sign, so a mirrored draw at natural size counts as unscaled and is
  // not filtered.
  bool scaled = std::fabs(x2 - x1) != graph->Width || std::fabs(y2 - y1) != graph->Height;
  return DrawGraphArea(graph, x1, y1, x2, y2, transparent, scaled);
}

int DrawGraphStretched(int x1, int y1, int x2, int y2, int handle, int transparent) {
  return DrawGraphStretchedF(static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                             static_cast<float>(y2), handle, transparent);
}

int DrawGraphPlainF(float x, float y, int handle, int transparent) {
  GraphHandleData* graph = nullptr;
  int go = DrawPrologue(handle, &graph);
  if (go <= 0) return go;
  // Passed as unscaled, so the draw filter stays off even when x or y is fractional.
  return DrawGraphArea(graph, x, y, x + graph->Width, y + graph->Height, transparent, 0);
}

int DrawGraphPlain(int x, int y, int handle, int transparent) {
  return DrawGraphPlainF(static_cast<float>(x), static_cast<float>(y), handle, transparent);
}

int DrawGraphTurned(int x, int y, int handle, int transparent) {
  GraphHandleData* graph = LookupGraph(handle);
  // The width is needed before the shared prologue runs, so this repeats its order: an empty clip
  // returns 0 even for a bad handle.
  if (graph == nullptr) return ClipIsEmpty() ? 0 : -1;
  // Swapping the x edges mirrors the picture. A graph 32 wide at x = 100 is drawn from 132 to 100,
  // which covers the same pixels as the plain draw.
  return DrawGraphStretched(x + graph->Width, y, x, y + graph->Height, handle, transparent);
}

int DrawGraphRect(int x, int y, int sourceX, int sourceY, int width, int height, int handle, int transparent,
                  int turn) {
  if (ClipIsEmpty()) return 0;
  GraphHandleData* graph = LookupGraph(handle);
  if (graph == nullptr || width < 1 || height < 1) return -1;
  int graphWidth = graph->Width;
  ClipRectangle saved;
  CurrentClip(&saved);
  // The sums are made in 64 bits, because x + width can pass the int range for positions far off
  // the target.
  ClipRectangle narrowed = {x, y, ClampToInt(static_cast<int64_t>(x) + width), ClampToInt(static_cast<int64_t>(y) + height)};
  int result = 0;
  // Draws the whole graph shifted, with the clip narrowed to the wanted rectangle. When nothing of
  // the rectangle lies inside the old clip, the clip is not touched and the result is 0.
  if (ClipRectToRect(&narrowed, &saved)) {
    FlushVertexBatch();
    SetDrawTargetClip(narrowed.Left, narrowed.Top, narrowed.Right, narrowed.Bottom);
    // In the mirrored graph the source rectangle starts at graphWidth - sourceX - width, so the
    // graph is moved left by that much. With graph width 100, source 10 to 30 and x = 200, the
    // graph goes to 130, and source column 10 lands on 219, the last pixel.
    if (turn) result = DrawGraphTurned(x + sourceX + width - graphWidth, y - sourceY, handle, transparent);
    else result = DrawGraphPlain(x - sourceX, y - sourceY, handle, transparent);
    // The draw goes out under the narrowed clip, and then the caller's clip is put back.
    FlushVertexBatch();
    SetDrawTargetClip(saved.Left, saved.Top, saved.Right, saved.Bottom);
  }
  return result;
}

// ---------------------------------------------------------------- Runs of graph rectangles

int BeginGraphRectRun(GraphRectRun* run, const GraphRunLayer* layers, int layerCount) {
  // Returns 1 when the run can be used, 0 when there is nothing to draw on and -1 for bad input.
  // After 0 or -1 the run may be only partly filled and must not be drawn with.
  if (run == nullptr || layers == nullptr || layerCount < 1 || layerCount > GraphRunMaxLayers) return -1;
  if (ClipIsEmpty()) return 0;
  if (!IsGraphicsDeviceReady()) return -1;
  WaitWhileInactive();
  CurrentClip(&run->Clip);
  run->LayerCount = layerCount;
  // Each layer's state and colour as a draw under its brightness would make them; the
  // brightness itself is left as it is.
  for (int i = 0; i < layerCount; ++i) {
    GraphHandleData* graph = LookupGraph(layers[i].Graph);
    // At least one tile is required because the layer's state is built from the first tile's
    // texture.
    if (graph == nullptr || graph->Textures == nullptr || graph->DrawTileCount < 1) return -1;
    int red = Clamp255(layers[i].Red), green = Clamp255(layers[i].Green), blue = Clamp255(layers[i].Blue);
    run->Layers[i].Graph = graph;
    // Transparent and unscaled, so no filter applies: the run copies texels one to one.
    run->Layers[i].State = TexturedState(graph->Textures, graph->DrawTiles[0].Tile->Texture, 1, 0);
    // The layer's brightness, not the current one, says whether the texels are tinted.
    run->Layers[i].State.ModulateColor = !IsFullBrightness(red, green, blue);
    run->Layers[i].Colour = VertexColorFor(Drawing.Draw, red, green, blue);
  }
  // What was batched before goes first.
  FlushVertexBatch();
  // The run keeps pointers to pixels, graphs and textures, so the draw target and the graphs must
  // stay as they are until it ends. Its rectangles go straight to this surface, so an ordinary
  // draw made meanwhile waits in the batch and lands after them.
  if (!GetDrawTargetSurface(&run->Surface)) return 0;
  return 1;
}

namespace {

// The rectangle narrows the run's clip rectangle, as DrawGraphRect narrows it; false when
// nothing is left.
bool NarrowRunClip(const GraphRectRun* run, int64_t x, int64_t y, int width, int height, ClipRectangle* narrowed) {
  *narrowed = ClipRectangle{ClampToInt(x), ClampToInt(y), ClampToInt(x + width), ClampToInt(y + height)};
  return ClipRectToRect(narrowed, &run->Clip) != 0;
}

// The part of a graph piece inside the narrowed clip, with the graph placed at (graphX,
// graphY), and the texel at its top left; false when none of the piece is inside. The piece
// is cut before the texel offset is taken, so that the offset stays in range.
bool CutRunPiece(const DrawTile& d, int64_t graphX, int64_t graphY, const ClipRectangle& narrowed, ClipRectangle* cut,
                 int* texelX, int* texelY) {
  ClipRectangle piece = {ClampToInt(graphX + d.DestX), ClampToInt(graphY + d.DestY),
                         ClampToInt(graphX + d.DestX + d.PieceWidth), ClampToInt(graphY + d.DestY + d.PieceHeight)};
  *cut = piece;
  // The texel moves by as much as the cut took off the left and top. A piece at 100 with SrcX 5,
  // cut at 110, starts at texel 15.
  if (!ClipRectToRect(cut, &narrowed)) return false;
  *texelX = d.SrcX + (cut->Left - piece.Left);
  *texelY = d.SrcY + (cut->Top - piece.Top);
  return true;
}

}  // namespace

void DrawGraphRectInRun(const GraphRectRun* run, int layer, int64_t x, int64_t y, int sourceX, int sourceY, int width,
                        int height) {
  if (layer < 0 || layer >= run->LayerCount || width < 1 || height < 1) return;
  ClipRectangle narrowed;
  if (!NarrowRunClip(run, x, y, width, height, &narrowed)) return;
  const GraphHandleData* graph = run->Layers[layer].Graph;
  const SoftRenderState& first = run->Layers[layer].State;
  // Where the whole graph lands; the clip keeps every drawn piece near the target.
  int64_t graphX = x - sourceX, graphY = y - sourceY;
  for (int i = 0; i < graph->DrawTileCount; ++i) {
    const DrawTile& d = graph->DrawTiles[i];
    ClipRectangle cut;
    int texelX, texelY;
    if (d.Tile->Texture == nullptr || !CutRunPiece(d, graphX, graphY, narrowed, &cut, &texelX, &texelY)) continue;
    SoftRenderState state = first;
    state.Texture = d.Tile->Texture;
    SoftCommand w = {};
    w.Kind = SoftCommand_TexelRect;
    w.State = &state;
    w.Rect = &cut;
    w.TexelX = texelX;
    w.TexelY = texelY;
    w.Diffuse = run->Layers[layer].Colour;
    SendToDevice(&run->Surface, &w);
  }
}

void DrawGraphRectPairInRun(const GraphRectRun* run, int64_t x, int64_t y, int sourceX, int sourceY, int width,
                            int height) {
  if (run->LayerCount != 2 || width < 1 || height < 1) return;
  const GraphHandleData* under = run->Layers[0].Graph;
  const GraphHandleData* over = run->Layers[1].Graph;
  if (under->DrawTileCount == 1 && over->DrawTileCount == 1 && under->DrawTiles[0].Tile->Texture != nullptr &&
      over->DrawTiles[0].Tile->Texture != nullptr) {
    ClipRectangle narrowed;
    if (!NarrowRunClip(run, x, y, width, height, &narrowed)) return;
    // Each graph's single piece, cut as DrawGraphRectInRun cuts it; together only when both
    // cuts agree.
    ClipRectangle cuts[2];
    int texelX[2] = {0, 0}, texelY[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      if (!CutRunPiece(run->Layers[k].Graph->DrawTiles[0], x - sourceX, y - sourceY, narrowed, &cuts[k], &texelX[k],
                       &texelY[k]))
        cuts[k] = ClipRectangle{0, 0, 0, 0};
    }
    if (SameRect(cuts[0], cuts[1])) {
      if (cuts[0].Right > cuts[0].Left && cuts[0].Bottom > cuts[0].Top) {
        SoftCommand w = {};
        w.Kind = SoftCommand_TexelRectPair;
        w.State = &run->Layers[0].State;
        w.Over = &run->Layers[1].State;
        w.Rect = &cuts[0];
        w.TexelX = texelX[0];
        w.TexelY = texelY[0];
        w.OverX = texelX[1];
        w.OverY = texelY[1];
        w.Diffuse = run->Layers[0].Colour;
        w.OverDiffuse = run->Layers[1].Colour;
        SendToDevice(&run->Surface, &w);
      }
      return;
    }
  }
  DrawGraphRectInRun(run, 0, x, y, sourceX, sourceY, width, height);
  DrawGraphRectInRun(run, 1, x, y, sourceX, sourceY, width, height);
}

int DrawGraphRectF(float x, float y, int sourceX, int sourceY, int width, int height, int handle, int transparent,
                   int turn) {
  if (ClipIsEmpty()) return 0;
  // Makes a temporary graph for the source rectangle, so the position may be fractional and the
  // clip is not touched. It has to be released on the way out.
  int derived = DeriveGraph(sourceX, sourceY, width, height, handle);
  if (derived < 0) return -1;
  int result;
  if (turn) {
    GraphHandleData* graph = LookupGraph(derived);
    result = DrawGraphStretchedF(x + graph->Width, y, x, y + graph->Height, derived, transparent);
  } else {
    result = DrawGraphPlainF(x, y, derived, transparent);
  }
  // The batch may still hold vertices that sample the temporary graph, so they are sent before it
  // is released.
  FlushVertexBatch();
  ReleaseGraph(derived);
  return result;
}

int DrawGraphRectStretched(float x1, float y1, float x2, float y2, int sourceX, int sourceY, int width, int height,
                           int handle, int transparent) {
  if (ClipIsEmpty()) return 0;
  int derived = DeriveGraph(sourceX, sourceY, width, height, handle);
  if (derived < 0) return -1;
  int result = DrawGraphStretchedF(x1, y1, x2, y2, derived, transparent);
  // As in DrawGraphRectF, the vertices go out while the derived graph still exists.
  FlushVertexBatch();
  ReleaseGraph(derived);
  return result;
}

int DrawGraphQuad(float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4, int handle,
                  int transparent) {
  GraphHandleData* graph = nullptr;
  int go = DrawPrologue(handle, &graph);
  if (go <= 0) return go;
  float w = static_cast<float>(graph->Width), h = static_cast<float>(graph->Height);
  // A point of the picture goes to the bilinear blend of the four corners.
  return DrawGraphMapped(graph, transparent, [&](float gx, float gy, float* ox, float* oy) {
    // Position within the picture as 0..1 fractions. Only the corners of each piece go through
    // this, and the inside is filled by the two triangles between them.
    float s = gx / w, t = gy / h;
    float topX = x1 + (x2 - x1) * s, topY = y1 + (y2 - y1) * s;
    // The corners go round the picture: 1 top left, 2 top right, 3 bottom right, 4 bottom left.
    // The bottom edge therefore runs from 4 to 3, and s = t = 1 gives (x3, y3).
    float bottomX = x4 + (x3 - x4) * s, bottomY = y4 + (y3 - y4) * s;
    *ox = topX + (bottomX - topX) * t - 0.5f;
    *oy = topY + (bottomY - topY) * t - 0.5f;
  });
}

int DrawGraphRotated(float centreX, float centreY, double scale, double angle, int handle, int transparent,
                     int turn) {
  GraphHandleData* graph = nullptr;
  int go = DrawPrologue(handle, &graph);
  if (go <= 0) return go;
  float halfW = graph->Width / 2.0f, halfH = graph->Height / 2.0f;
  // The angle is in radians and the scale is folded into both factors. With y growing downwards, a
  // positive angle turns the picture clockwise.
  float c = static_cast<float>(std::cos(angle) * scale), s = static_cast<float>(std::sin(angle) * scale);
  return DrawGraphMapped(graph, transparent, [&](float gx, float gy, float* ox, float* oy) {
    // Mirroring happens before the rotation, about the graph's own centre. A 64 by 32 graph at
    // (100, 100) with scale 2 and angle 0 has its top-left offset at (-32, -16), which lands on
    // (35.5, 67.5).
    float dx = turn ? halfW - gx : gx - halfW, dy = gy - halfH;
    *ox = centreX + dx * c - dy * s - 0.5f;
    *oy = centreY + dx * s + dy * c - 0.5f;
  });
}

// ---------------------------------------------------------------- Shapes

int DrawRectangle(int x1, int y1, int x2, int y2, uint32_t colour, int fill) {
  ClipRectangle clip;
  int go = ShapePrologue(&clip);
  if (go <= 0) return go;
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  if (x1 == x2 || y1 == y2) return 0;
  uint32_t c = ShapeColor(colour);
  if (fill || x2 - x1 <= 2 || y2 - y1 <= 2) {
    PushShapeRect(clip, x1, y1, x2, y2, c);
    return 0;
  }
  PushShapeRect(clip, x1, y1, x2, y1 + 1, c);
  PushShapeRect(clip, x1, y2 - 1, x2, y2, c);
  PushShapeRect(clip, x1, y1 + 1, x1 + 1, y2 - 1, c);
  PushShapeRect(clip, x2 - 1, y1 + 1, x2, y2 - 1, c);
  return 0;
}

int DrawSegment(int x1, int y1, int x2, int y2, uint32_t colour) {
  ClipRectangle clip;
  int go = ShapePrologue(&clip);
  if (go <= 0) return go;
  uint32_t c = ShapeColor(colour);
  PrepareShapeBatch(Primitive_LineList, clip, 2);
  PushShape(static_cast<float>(x1), static_cast<float>(y1), c);
  PushShape(static_cast<float>(x2), static_cast<float>(y2), c);
  return 0;
}

int DrawDot(int x, int y, uint32_t colour) {
  ClipRectangle clip;
  int go = ShapePrologue(&clip);
  if (go <= 0) return go;
  PrepareShapeBatch(Primitive_PointList, clip, 1);
  PushShape(static_cast<float>(x), static_cast<float>(y), ShapeColor(colour));
  return 0;
}

int DrawCircle(int x, int y, int radius, uint32_t colour, int fill) {
  ClipRectangle clip;
  int go = ShapePrologue(&clip);
  if (go <= 0) return go;
  if (radius < 0 || radius > 0x4000) return -1;
  uint32_t c = ShapeColor(colour);
  // One span per row: the half width at each row from the midpoint rule.
  int rows = 2 * radius + 1;
  int* half = static_cast<int*>(UM_ALLOC(sizeof(int) * static_cast<size_t>(rows)));
  if (half == nullptr) return WriteLogLine("メモリの確保に失敗しました in G_D3D_DrawCircle\n");
  for (int i = 0; i < rows; ++i) half[i] = -1;
  int px = radius, py = 0, err = 1 - radius;
  while (px >= py) {
    half[radius + py] = std::max(half[radius + py], px);
    half[radius - py] = std::max(half[radius - py], px);
    half[radius + px] = std::max(half[radius + px], py);
    half[radius - px] = std::max(half[radius - px], py);
    ++py;
    if (err < 0) {
      err += 2 * py + 1;
    } else {
      --px;
      err += 2 * (py - px) + 1;
    }
  }
  for (int i = 0; i < rows; ++i) {
    int h = half[i];
    if (h < 0) continue;
    int row = y - radius + i;
    if (fill) {
      PushShapeRect(clip, x - h, row, x + h + 1, row + 1, c);
    } else {
      // The outline: the ends of the span, widened to meet the neighbouring rows.
      int inner = h;
      if (i > 0 && half[i - 1] >= 0) inner = std::min(inner, half[i - 1] + 1);
      if (i + 1 < rows && half[i + 1] >= 0) inner = std::min(inner, half[i + 1] + 1);
      if (i == 0 || i == rows - 1) inner = 0;
      PushShapeRect(clip, x - h, row, x - inner + 1, row + 1, c);
      if (inner > 0 || h > 0) PushShapeRect(clip, std::max(x + inner, x - inner + 1), row, x + h + 1, row + 1, c);
    }
  }
  UM_FREE(half);
  return 0;
}

// ---------------------------------------------------------------- Draw target, clear, present

int SwitchDrawTarget(int target, int presentFront) {
  int width = 0, height = 0;
  if (target >= 0) {
    if (QueryDrawTargetGraph(target, &width, &height) != 0) return -1;
  } else if (GetScreenTargetSize(target, &width, &height) != 0) {
    return -1;
  }
  if (target == -4 && !GetWindowModeFlag() && PrepareFrontBuffer() != 0) return -1;
  WaitForDrawing();
  return SetDeviceDrawTarget(target, width, height, presentFront);
}

int SelectDrawTarget(int target) {
  if (!IsGraphicsDeviceReady()) return -1;
  return SwitchDrawTarget(target, 1);
}

int ClearDrawTarget(const ScreenRect* rect) {
  if (!IsGraphicsDeviceReady()) return 0;
  // Earlier draws must land before the clear, or they would appear on top of the cleared area.
  FlushVertexBatch();
  ClipRectangle area;
  if (!GetDrawTargetClearArea(rect, &area)) return 0;
  int target = GetDrawTarget();
  // A graph target's pixels belong to the graph side.
  if (target >= 0) {
    int red = 0, green = 0, blue = 0;
    GetClearColor(&red, &green, &blue);
    ClearDrawTargetGraph(target, &area, red, green, blue);
    return 0;
  }
  ClearScreenTarget(area);
  return 0;
}

int PresentScreen() {
  // A call made while a frame is being shown returns 0 and leaves the work to the outer call.
  if (IsPresentRunning()) return 0;
  if (!EngineLife.Initialised || EngineLife.EndRequested || IsWindowClosing() || !IsGraphicsDeviceReady()) return -1;
  SetPresentRunning(1);
  // The log is drawn before the flush, so that its vertices are part of this frame.
  if (IsScreenLogDrawn()) DrawScreenLog();
  FlushVertexBatch();
  ShowScreenFrame(IsWindowMinimised(), GetWindowActiveFlag());
  // No path between setting and clearing the flag returns early. A return added there would have
  // to clear it, or later calls would show nothing.
  SetPresentRunning(0);
  return 0;
}

int ReadScreenPixels(void* out, int pitch) {
  int width = 0, bytesPerPixel = 0;
  if (out == nullptr || GetScreenPixelInfo(&width, nullptr, &bytesPerPixel, nullptr) != 0) return -1;
  // CopyScreenPixels relies on this check. A 640 pixel row at 4 bytes each needs a pitch of at
  // least 2560, and a negative pitch is refused as well.
  if (pitch < width * bytesPerPixel) return -1;
  // Draws still waiting in the batch belong to the picture being read, so they are sent first.
  FlushVertexBatch();
  return CopyScreenPixels(out, pitch);
}

namespace {

// Whether the name ends with the extension, in any letter case.
int HasExtension(const char* path, const char* extension) {
  size_t length = strlen(path), extensionLength = strlen(extension);
  return length > extensionLength && MemEqualNoCase(path + length - extensionLength, extension, extensionLength) == 0;
}

}  // namespace

int SaveScreenshot(const char* path) {
  if (path == nullptr || path[0] == '\0') return WriteLogLine("スクリーンショットのファイル名がありません\n");
  int width = 0, height = 0, bytesPerPixel = 0, format = 0;
  PixelFormat layout;
  RawImage frame;
  if (GetScreenPixelInfo(&width, &height, &bytesPerPixel, &format) != 0 || GetDeviceFormatPixelFormat(format, &layout) != 0 ||
      CreateRawImage(width, height, &layout, &frame) != 0)
    return WriteLogFormat("スクリーンショットを取得できませんでした：%s\n", path);
  int result = ReadScreenPixels(frame.Pixels, frame.Pitch);
  if (result == 0) {
    if (HasExtension(path, ".bmp")) result = SaveRawImageBmp(path, &frame);
    else if (HasExtension(path, ".jpg") || HasExtension(path, ".jpeg")) result = SaveRawImageJpeg(path, &frame, 90);
    else result = SaveRawImagePng(path, &frame, 6);
  }
  ReleaseRawImage(&frame);
  if (result != 0) return WriteLogFormat("スクリーンショットを保存できませんでした：%s\n", path);
  return 0;
}
