// ----------------------------------------------------------------------------
// UmSoftBands - recorded device commands drawn in bands of rows by a pool of workers.
// Depends on: UmSoftDevice, UmSoftSetup, UmBaseFunc (engine threads), UmMemory, UmLog and
// the platform's events.
//
// What reaches the device between two flush points is a stretch. A stretch starts drawn by
// the calling thread as it comes; once its pixel work (or that of the stretch before, which
// a game's next frame mostly repeats) is worth the workers, what follows is recorded
// instead. The surface is cut into bands of rows; every recorded command is published as
// soon as it is recorded, and the workers draw it in the bands while the caller goes on
// recording. A band is taken by one thread at a time, which draws the published commands
// it has not drawn yet, in order, then lets it go: each pixel is written in the order one
// thread writes it. The flush draws what is left with the workers and waits for them; idle
// workers wait on an event.
//
// In a band, a list of vertices is drawn piece by piece: the pieces are cut where the
// rasteriser starts a primitive whatever it makes of the vertices before (SoftMayTakeQuad),
// so that each piece draws exactly what the whole list draws, and a band sets up only the
// pieces whose rows reach it.
//
// The queue's arrays are read by the workers while they are appended to: they only grow
// once every published command is drawn, and a worker reads only published commands.
// ----------------------------------------------------------------------------
#include "UmSoftBands.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "../Ulmox.h"
#include "PlatformEvent.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSoftDevice.h"
#include "UmSoftSetup.h"

namespace {

constexpr int MaxThreads = 64;
// Pixel work one more thread must have before it is woken: waking and the band's share of
// the set-up cost tens of microseconds. A stretch below it is drawn as it comes.
constexpr int64_t DefaultSplitWork = 262144;
// Pixel work a command must bring on average for its stretch to be split: recording a
// command and finding its bands costs the caller about what drawing a few hundred pixels
// does (a glyph), and the caller records alone.
constexpr int64_t MinCommandWork = 1024;
// A fill's pixel costs a fraction of a blended one.
constexpr int FillWorkShift = 2;
// Bands per drawing thread: two, so that a thread done early takes another one; more set up
// the same sprites in more bands than the shorter wait at the end gains.
constexpr int BandsPerThread = 2;
constexpr int MaxBands = 256;
// Bands lower than this set up the same primitives too often.
constexpr int MinBandRows = 8;
// How long a worker with nothing to draw waits awake for more of its stretch before it
// waits on its event; the caller wakes it again for the flush.
constexpr int64_t IdleMicroseconds = 2000;
// Recorded commands are published when this many wait, or this much pixel work.
constexpr int PublishCommands = 16;
constexpr int64_t PublishWork = 32768;
constexpr uint64_t GateClosed = uint64_t{1} << 31;
constexpr uint64_t GateCount = GateClosed - 1;
// What a queue may hold before it is drawn anyway.
constexpr int MaxQueuedCommands = 1 << 16;
constexpr size_t MaxQueuedVertexBytes = size_t{16} << 20;
constexpr int MaxCommandVertices = 1 << 20;

// The rows [Top, Bottom) a piece of a command may touch and the columns it spans there.
struct Piece {
  int First, Count;  // vertices
  int Top, Bottom;
  int Width;
};

// A command as submitted, with what its pointers pointed to kept by value (its own pointers
// are the caller's, gone by the time it is drawn: Replayed points them here).
struct RecordedCommand {
  SoftCommand Command;
  SoftRenderState State, Over;
  ClipRectangle Rect;
  size_t VertexOffset;
  int FirstPiece, PieceCount;  // vertex commands
  int Top, Bottom;             // rows touched, inside the surface
};

void DrainPublished();
void RefreshItems();

// A growable array of plain records in tracked memory. It moves only once the workers have
// drawn every published command (nothing then reads it).
template <class T>
struct Store {
  T* Items;
  size_t Count, Capacity;
};

template <class T>
T* Grow(Store<T>* s, size_t more) {
  if (more > s->Capacity - s->Count) {
    size_t capacity = s->Capacity < 64 ? 64 : s->Capacity;
    while (capacity - s->Count < more) capacity *= 2;
    DrainPublished();
    T* items = static_cast<T*>(UM_REALLOC(s->Items, capacity * sizeof(T)));
    if (items == nullptr) return nullptr;
    s->Items = items;
    s->Capacity = capacity;
    RefreshItems();
  }
  T* at = s->Items + s->Count;
  s->Count += more;
  return at;
}

template <class T>
void FreeStore(Store<T>* s) {
  if (s->Items != nullptr) UM_FREE(s->Items);
  *s = Store<T>{};
}

// A band of rows: taken by one thread at a time, which draws the published commands from
// Drawn on. A cache line each, as each is written by the thread that has it.
struct Band {
  std::atomic<int> Taken;
  std::atomic<int> Drawn;
  int Top, Bottom;
  char Padding[64 - 2 * sizeof(std::atomic<int>) - 2 * sizeof(int)];
};

struct Helper {
  EngineThread Thread;
  PlatformEvent* Wake;
  int Index;
  std::atomic<int> Called;  // woken for the open stretch and not gone back to sleep
  char Padding[64];
};

// What the workers read of the queue, apart from the caller's counters that change with
// every command: written only while no worker draws.
struct WorkerView {
  SoftSurface Surface;
  const RecordedCommand* Commands;
  const Piece* Pieces;
  const uint8_t* Vertices;
  Band* BandSlots;
  int BandCount;
  int HelperCount;
};

enum StretchMode { Stretch_None, Stretch_Direct, Stretch_Recorded };

struct BandsState {
  int Threads = 1;  // that draw, the caller included
  Helper* Helpers = nullptr;
  int HelperCount = 0;
  PlatformEvent* Done = nullptr;
  alignas(64) WorkerView View = {};
  // What the workers watch, on cache lines of its own: the caller's writes to the rest do
  // not take it from them.
  alignas(64) std::atomic<int> Published{0};  // commands the workers may draw
  std::atomic<int> Closing{0};                // the flush: nothing more is published
  std::atomic<int> Wanted{0};                 // helpers the work pays for
  std::atomic<int> Stop{0};
  // Helpers inside the recorded stretch, and GateClosed while none may join.
  alignas(64) std::atomic<uint64_t> Gate{GateClosed};
  // The caller's from here on.
  alignas(64) int Called = 0;  // helpers woken by the caller this stretch
  Band* BandSlots = nullptr;
  int BandCount = 0;
  // The stretch.
  int Mode = Stretch_None;
  int64_t Work = 0;      // pixel work of the stretch, drawn or recorded
  int64_t PublishedWork = 0;  // of it when commands were last published
  int64_t LastWork = 0;  // of the stretch before
  int Submitted = 0;     // commands of the stretch
  int LastSplit = 0;     // the stretch before was worth splitting
  SoftSurface Surface = {};
  Store<RecordedCommand> Commands = {};
  Store<Piece> Pieces = {};
  Store<uint8_t> Vertices = {};
  int64_t SplitWork = DefaultSplitWork;
  int InFinish = 0;
  int SplitFlushes = 0, SingleFlushes = 0;
};

BandsState Bands;

// ---------------------------------------------------------------- Drawing one command

int RunCommand(const SoftSurface* surface, const SoftCommand& c) {
  switch (c.Kind) {
    case SoftCommand_Points:
      return (c.Reference ? SoftDrawPointsReference : SoftDrawPoints)(surface, c.State, c.Vertices, c.Stride, c.Count);
    case SoftCommand_Lines:
      return (c.Reference ? SoftDrawLinesReference : SoftDrawLines)(surface, c.State, c.Vertices, c.Stride, c.Count);
    case SoftCommand_Triangles:
      return (c.Reference ? SoftDrawTrianglesReference : SoftDrawTriangles)(surface, c.State, c.Vertices, c.Stride,
                                                                             c.Count);
    case SoftCommand_TexelRect:
      return SoftDrawTexelRect(surface, c.State, c.Rect, c.TexelX, c.TexelY, c.Diffuse);
    case SoftCommand_TexelRectPair:
      return SoftDrawTexelRectPair(surface, c.State, c.Over, c.Rect, c.TexelX, c.TexelY, c.OverX, c.OverY, c.Diffuse,
                                   c.OverDiffuse);
    case SoftCommand_Fill: {
      ClipRectangle r = *c.Rect;
      ClipRectangle whole = {0, 0, surface->Width, surface->Height};
      if (ClipRectToRect(&r, &whole)) SoftFillPixels(surface->Pixels, surface->Pitch, SoftFormatBytes(surface->Format), r, c.FillValue);
      return 0;
    }
    default:
      return -1;
  }
}

bool HasVertices(int kind) {
  return kind == SoftCommand_Points || kind == SoftCommand_Lines || kind == SoftCommand_Triangles;
}

bool Valid(const SoftSurface* surface, const SoftCommand* c) {
  if (surface == nullptr || surface->Pixels == nullptr || surface->Width < 1 || surface->Height < 1 ||
      SoftFormatBytes(surface->Format) == 0 || c == nullptr || c->Kind < SoftCommand_Points || c->Kind > SoftCommand_Fill)
    return false;
  if (c->Kind != SoftCommand_Fill && c->State == nullptr) return false;
  if (HasVertices(c->Kind))
    return c->Count >= 0 && c->Count <= MaxCommandVertices && (c->Count == 0 || c->Vertices != nullptr) &&
           c->Stride >= SoftVertexUvOffset + 8 && c->Stride <= 256;
  if (c->Rect == nullptr) return false;
  return c->Kind != SoftCommand_TexelRectPair || c->Over != nullptr;
}

// The command as recorded, its pointers into the queue.
SoftCommand Replayed(const RecordedCommand& r) {
  SoftCommand c = r.Command;
  c.State = &r.State;
  c.Over = &r.Over;
  c.Vertices = Bands.View.Vertices + r.VertexOffset;
  c.Rect = &r.Rect;
  return c;
}

// Narrows a rectangle to the rows [top, bottom).
void KeepRows(ClipRectangle* r, int top, int bottom) {
  r->Top = std::max(r->Top, top);
  r->Bottom = std::min(r->Bottom, bottom);
}

// The rows [top, bottom) of a recorded command, a band's share of it.
void RunCommandRows(const RecordedCommand& r, int top, int bottom) {
  if (r.Bottom <= top || r.Top >= bottom) return;
  SoftCommand c = Replayed(r);
  SoftRenderState state = r.State, over = r.Over;
  KeepRows(&state.Viewport, top, bottom);
  KeepRows(&over.Viewport, top, bottom);
  c.State = &state;
  c.Over = &over;
  if (!HasVertices(r.Command.Kind)) {
    // A fill has no viewport: its rectangle is cut instead.
    ClipRectangle rows = r.Rect;
    if (r.Command.Kind == SoftCommand_Fill) KeepRows(&rows, top, bottom);
    c.Rect = &rows;
    RunCommand(&Bands.View.Surface, c);
    return;
  }
  const Piece* pieces = Bands.View.Pieces + r.FirstPiece;
  for (int i = 0; i < r.PieceCount; ++i) {
    const Piece& p = pieces[i];
    if (p.Bottom <= top || p.Top >= bottom) continue;
    c.Vertices = Bands.View.Vertices + r.VertexOffset + static_cast<size_t>(p.First) * r.Command.Stride;
    c.Count = p.Count;
    RunCommand(&Bands.View.Surface, c);
  }
}

// ---------------------------------------------------------------- Recording

// The rows and columns of area that vertices first..first + count - 1 may touch: their
// extent and a pixel more on each side (pixels are those whose centres are covered, lines
// and points go to the nearest pixel). Non-finite positions may touch anything.
void VertexExtent(const uint8_t* vertices, int stride, int first, int count, const ClipRectangle& area, Piece* out) {
  float minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
  bool finite = true;
  for (int i = first; i < first + count; ++i) {
    float xy[2];
    memcpy(xy, vertices + static_cast<size_t>(i) * stride, sizeof(xy));
    if (!std::isfinite(xy[0]) || !std::isfinite(xy[1])) {
      finite = false;
      break;
    }
    minX = std::min(minX, xy[0]);
    maxX = std::max(maxX, xy[0]);
    minY = std::min(minY, xy[1]);
    maxY = std::max(maxY, xy[1]);
  }
  ClipRectangle r = area;
  if (finite && count > 0) {
    // The pixel floor(v) + offset, kept in [lowest, highest].
    auto at = [](float v, int offset, int lowest, int highest) {
      double e = std::floor(static_cast<double>(v)) + offset;
      return e <= lowest ? lowest : e >= highest ? highest : static_cast<int>(e);
    };
    r.Left = at(minX, -1, area.Left, area.Right);
    r.Right = at(maxX, 2, area.Left, area.Right);
    r.Top = at(minY, -1, area.Top, area.Bottom);
    r.Bottom = at(maxY, 2, area.Top, area.Bottom);
  }
  out->First = first;
  out->Count = count;
  out->Top = r.Top;
  out->Bottom = r.Bottom > r.Top && r.Right > r.Left ? r.Bottom : r.Top;
  out->Width = r.Right - r.Left;
}

// Cuts a command's vertices into pieces: each line, each point, and each stretch of a
// triangle list between places where every walk of the list starts a primitive.
bool AddPieces(RecordedCommand* r, const uint8_t* vertices, const ClipRectangle& area) {
  r->FirstPiece = static_cast<int>(Bands.Pieces.Count);
  r->PieceCount = 0;
  r->Top = area.Bottom;
  r->Bottom = area.Top;
  auto add = [&](int first, int count) {
    Piece p;
    VertexExtent(vertices, r->Command.Stride, first, count, area, &p);
    if (p.Bottom <= p.Top) return true;
    Piece* at = Grow(&Bands.Pieces, 1);
    if (at == nullptr) return false;
    *at = p;
    r->PieceCount++;
    r->Top = std::min(r->Top, p.Top);
    r->Bottom = std::max(r->Bottom, p.Bottom);
    Bands.Work += static_cast<int64_t>(p.Bottom - p.Top) * p.Width;
    return true;
  };
  int count = r->Command.Count;
  int kind = r->Command.Kind;
  if (kind == SoftCommand_Points || kind == SoftCommand_Lines) {
    int step = kind == SoftCommand_Points ? 1 : 2;
    for (int i = 0; i + step <= count; i += step)
      if (!add(i, step)) return false;
  } else {
    // A primitive may start at here (and at next, after a quad's first triangle taken alone).
    bool here = true, next = false, afterNext = false;
    int start = 0;
    for (int i = 0; i + 3 <= count; i += 3) {
      bool quad = here && SoftMayTakeQuad(vertices, r->Command.Stride, count, i);
      if (here) {
        next = true;
        afterNext = afterNext || quad;
      }
      // No walk takes a quad from i, so every walk starts a primitive at i + 3.
      if (!quad && i + 3 < count && i + 3 > start) {
        if (!add(start, i + 3 - start)) return false;
        start = i + 3;
      }
      here = next;
      next = afterNext;
      afterNext = false;
    }
    if (start < count && !add(start, count - start)) return false;
  }
  if (r->Bottom < r->Top) r->Bottom = r->Top;
  return true;
}

bool SameSurface(const SoftSurface& a, const SoftSurface& b) {
  return a.Pixels == b.Pixels && a.Pitch == b.Pitch && a.Width == b.Width && a.Height == b.Height &&
         a.Format == b.Format;
}

// Whether a texture's pixels lie in the surface's rows (a target drawn from while drawn into).
bool TextureInSurface(const SoftTexture* t, const SoftSurface* s) {
  if (t == nullptr || t->Pixels == nullptr) return false;
  const uint8_t* begin = s->Pixels;
  const uint8_t* end = s->Pixels + static_cast<size_t>(s->Height - 1) * s->Pitch +
                       static_cast<size_t>(s->Width) * SoftFormatBytes(s->Format);
  const uint8_t* textureEnd = t->Pixels + static_cast<size_t>(t->Height) * t->Pitch;
  return t->Pixels < end && begin < textureEnd;
}

bool ReadsItsTarget(const SoftSurface* surface, const SoftCommand* c) {
  if (c->Kind == SoftCommand_Fill) return false;
  return TextureInSurface(c->State->Texture, surface) ||
         (c->Kind == SoftCommand_TexelRectPair && TextureInSurface(c->Over->Texture, surface));
}

// A texel rectangle whose texels land unchanged (blending off, no alpha test, no tint): its
// rows are copied, at about a fill's cost.
bool CopiesUnchanged(const SoftCommand* c) {
  const SoftRenderState* s = c->State;
  return c->Kind == SoftCommand_TexelRect && !s->AlphaBlend && SoftPassesAll(s) && SoftKeepsColour(s, c->Diffuse);
}

// The pixel work of a rectangle command: what of it lies in the viewport (fills: in the
// surface), its rows in *top, *bottom.
int64_t RectWork(const SoftSurface* surface, const SoftCommand* c, int* top, int* bottom) {
  ClipRectangle area = *c->Rect;
  ClipRectangle whole = {0, 0, surface->Width, surface->Height};
  if (c->Kind != SoftCommand_Fill && !ClipRectToRect(&area, &c->State->Viewport)) area = ClipRectangle{0, 0, 0, 0};
  if (!ClipRectToRect(&area, &whole)) area = ClipRectangle{0, 0, 0, 0};
  *top = area.Top;
  *bottom = area.Bottom > area.Top && area.Right > area.Left ? area.Bottom : area.Top;
  int64_t work = static_cast<int64_t>(*bottom - *top) * (area.Right - area.Left);
  if (c->Kind == SoftCommand_Fill || CopiesUnchanged(c)) return work >> FillWorkShift;
  return c->Kind == SoftCommand_TexelRectPair ? 2 * work : work;
}

// About the pixel work of a command drawn as it comes: a rectangle's area, or the boxes of
// a list's triangles (half of each, as a quad's two share one), lines or points.
int64_t EstimatedWork(const SoftSurface* surface, const SoftCommand* c) {
  if (!HasVertices(c->Kind)) {
    int top, bottom;
    return RectWork(surface, c, &top, &bottom);
  }
  int group = c->Kind == SoftCommand_Triangles ? 3 : c->Kind == SoftCommand_Lines ? 2 : 1;
  // A primitive covers at most the surface (so do non-finite positions).
  double area = static_cast<double>(surface->Width) * surface->Height;
  double work = 0;
  for (int i = 0; i + group <= c->Count; i += group) {
    float xy[2];
    memcpy(xy, c->Vertices + static_cast<size_t>(i) * c->Stride, sizeof(xy));
    float minX = xy[0], maxX = xy[0], minY = xy[1], maxY = xy[1];
    for (int k = 1; k < group; ++k) {
      memcpy(xy, c->Vertices + static_cast<size_t>(i + k) * c->Stride, sizeof(xy));
      minX = std::min(minX, xy[0]);
      maxX = std::max(maxX, xy[0]);
      minY = std::min(minY, xy[1]);
      maxY = std::max(maxY, xy[1]);
    }
    double box = (static_cast<double>(maxX) - minX + 1) * (static_cast<double>(maxY) - minY + 1);
    if (!(box < area)) box = area;
    work += group == 3 ? box / 2 : std::sqrt(box);
  }
  return static_cast<int64_t>(work);
}

void WakeHelpers();

int Record(const SoftSurface* surface, const SoftCommand* c) {
  size_t vertexBytes = HasVertices(c->Kind) ? static_cast<size_t>(c->Count) * c->Stride : 0;
  if (Bands.Commands.Count >= static_cast<size_t>(MaxQueuedCommands) ||
      vertexBytes > MaxQueuedVertexBytes - Bands.Vertices.Count) {
    FinishSoftCommands();
    return SubmitSoftCommand(surface, c);
  }
  RecordedCommand* r = Grow(&Bands.Commands, 1);
  if (r == nullptr) return -1;
  *r = RecordedCommand{};
  r->Command = *c;
  r->Command.Count = HasVertices(c->Kind) ? c->Count : 0;
  if (c->State != nullptr) r->State = *c->State;
  if (c->Kind == SoftCommand_TexelRectPair) r->Over = *c->Over;
  else r->Over = r->State;
  if (c->Rect != nullptr) r->Rect = *c->Rect;
  r->VertexOffset = Bands.Vertices.Count;
  ClipRectangle whole = {0, 0, surface->Width, surface->Height};
  bool ok = true;
  if (vertexBytes > 0) {
    uint8_t* at = Grow(&Bands.Vertices, vertexBytes);
    ok = at != nullptr;
    if (ok) {
      memcpy(at, c->Vertices, vertexBytes);
      ClipRectangle area = c->State->Viewport;
      if (!ClipRectToRect(&area, &whole)) area = ClipRectangle{0, 0, 0, 0};
      // A growing store moves: the command is found again by its place.
      size_t index = static_cast<size_t>(r - Bands.Commands.Items);
      ok = AddPieces(r, at, area);
      r = Bands.Commands.Items + index;
    }
  } else if (HasVertices(c->Kind)) {
    r->Top = r->Bottom = 0;
  } else {
    Bands.Work += RectWork(surface, c, &r->Top, &r->Bottom);
  }
  if (!ok) {
    // Out of memory: what was recorded is drawn, and so is this command, by this thread.
    Bands.Commands.Count--;
    FinishSoftCommands();
    return RunCommand(surface, *c);
  }
  // Published a few at a time, as each publishing takes the workers' cache line away.
  int count = static_cast<int>(Bands.Commands.Count);
  if (count - Bands.Published.load(std::memory_order_relaxed) >= PublishCommands ||
      Bands.Work - Bands.PublishedWork >= PublishWork) {
    Bands.Published.store(count, std::memory_order_release);
    Bands.PublishedWork = Bands.Work;
    WakeHelpers();
  }
  return 0;
}

// ---------------------------------------------------------------- Bands

// The threads the stretch's work pays for, the caller included.
int ThreadsPaid() {
  if (Bands.SplitWork <= 0) return Bands.Threads;
  int64_t paid = 1 + std::max(Bands.Work, Bands.LastWork) / Bands.SplitWork;
  return static_cast<int>(std::min<int64_t>(paid, Bands.Threads));
}

// Bands of equal rows for the stretch's surface, a few for each thread it pays for.
void MakeBands() {
  int height = Bands.Surface.Height;
  int count = std::clamp(ThreadsPaid() * BandsPerThread, 1, MaxBands);
  count = std::max(1, std::min(count, height / MinBandRows));
  for (int b = 0; b < count; ++b) {
    Band& band = Bands.BandSlots[b];
    band.Top = static_cast<int>(static_cast<int64_t>(height) * b / count);
    band.Bottom = static_cast<int>(static_cast<int64_t>(height) * (b + 1) / count);
    band.Drawn.store(0, std::memory_order_relaxed);
    band.Taken.store(0, std::memory_order_relaxed);
  }
  Bands.BandCount = count;
}

// After a store moved (nothing published is left to draw): the workers' pointers. Only what
// changed is written, as idle workers still read the rest.
void RefreshItems() {
  if (Bands.View.Commands != Bands.Commands.Items) Bands.View.Commands = Bands.Commands.Items;
  if (Bands.View.Pieces != Bands.Pieces.Items) Bands.View.Pieces = Bands.Pieces.Items;
  if (Bands.View.Vertices != Bands.Vertices.Items) Bands.View.Vertices = Bands.Vertices.Items;
}

// The stretch's view, before the workers are let in.
void RefreshView() {
  Bands.View.Surface = Bands.Surface;
  Bands.View.Commands = Bands.Commands.Items;
  Bands.View.Pieces = Bands.Pieces.Items;
  Bands.View.Vertices = Bands.Vertices.Items;
  Bands.View.BandSlots = Bands.BandSlots;
  Bands.View.BandCount = Bands.BandCount;
  Bands.View.HelperCount = Bands.HelperCount;
}

// Takes a band with published commands it has not drawn, from *cursor on, and draws them
// (and those published meanwhile); false when no band could be taken.
bool DrawSomeBand(int* cursor) {
  int published = Bands.Published.load(std::memory_order_acquire);
  int count = Bands.View.BandCount;
  for (int k = 0; k < count; ++k) {
    int b = *cursor + k < count ? *cursor + k : *cursor + k - count;
    Band& band = Bands.View.BandSlots[b];
    if (band.Drawn.load(std::memory_order_relaxed) >= published || band.Taken.load(std::memory_order_relaxed) != 0 ||
        band.Taken.exchange(1, std::memory_order_acquire) != 0)
      continue;
    int drawn = band.Drawn.load(std::memory_order_relaxed);
    while (drawn < published) {
      for (int i = drawn; i < published; ++i) RunCommandRows(Bands.View.Commands[i], band.Top, band.Bottom);
      drawn = published;
      band.Drawn.store(drawn, std::memory_order_release);
      published = Bands.Published.load(std::memory_order_acquire);
    }
    band.Taken.store(0, std::memory_order_release);
    *cursor = b;
    return true;
  }
  return false;
}

// Every band has drawn what was published.
bool AllDrawn() {
  int published = Bands.Published.load(std::memory_order_acquire);
  for (int b = 0; b < Bands.View.BandCount; ++b)
    if (Bands.View.BandSlots[b].Drawn.load(std::memory_order_acquire) < published) return false;
  return true;
}

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The caller draws with the workers until every published command is drawn (bands taken by
// others are waited for).
void DrawPublished() {
  int cursor = 0;
  while (!AllDrawn())
    if (!DrawSomeBand(&cursor)) Pause();
}

// Before the queue's arrays move: nothing published may be left to draw.
void DrainPublished() {
  if (Bands.Mode == Stretch_Recorded) DrawPublished();
}

// ---------------------------------------------------------------- Helpers

// Wakes a helper for the open stretch, unless it is awake for it already.
void CallHelper(int index) {
  Helper* h = &Bands.Helpers[index];
  if (h->Called.exchange(1) == 0) PlatformEventSet(h->Wake);
}

// Wakes the helpers the stretch's work pays for: the caller wakes the first two, and each
// helper woken wakes two more, so that waking many takes a few steps.
void WakeHelpers() {
  int count = ThreadsPaid() - 1;
  if (count <= Bands.Called) return;
  int before = Bands.Called;
  Bands.Wanted.store(count);
  Bands.Called = count;
  // Helpers woken before have looked for theirs already: the caller wakes the new ones.
  for (int i = before; i < count; ++i)
    if (before > 0 || i < 2) CallHelper(i);
}

// Joins the open stretch; false when none is open.
bool Join() {
  uint64_t gate = Bands.Gate.load();
  while ((gate & GateClosed) == 0)
    if (Bands.Gate.compare_exchange_weak(gate, gate + 1)) return true;
  return false;
}

void Leave() {
  uint64_t left = Bands.Gate.fetch_sub(1) - 1;
  if ((left & GateClosed) != 0 && (left & GateCount) == 0) PlatformEventSet(Bands.Done);
}

// A helper in the stretch draws what is published until the flush has drawn it all, or
// until nothing comes for a while.
void HelpDraw(int index) {
  int cursor = static_cast<int>(static_cast<int64_t>(Bands.View.BandCount) * (index + 1) / (Bands.View.HelperCount + 1));
  int64_t idleSince = 0;
  int spins = 0;
  for (;;) {
    if (DrawSomeBand(&cursor)) {
      idleSince = 0;
      spins = 0;
      continue;
    }
    if (Bands.Closing.load(std::memory_order_acquire) && AllDrawn()) return;
    if (++spins < 64) {
      Pause();
      continue;
    }
    int64_t now = GetMicrosecondCount();
    if (idleSince == 0) idleSince = now;
    else if (now - idleSince > IdleMicroseconds) return;
    SleepMs(0);
  }
}

void HelperMain(EngineThread*, void* argument) {
  Helper* h = static_cast<Helper*>(argument);
  for (;;) {
    PlatformEventReset(h->Wake);
    if (Bands.Stop.load()) return;
    if (h->Called.load() == 0) {
      PlatformEventWait(h->Wake, -1);
      continue;
    }
    if (Join()) {
      int wanted = Bands.Wanted.load();
      for (int child = 2 * h->Index + 2; child < 2 * h->Index + 4 && child < wanted; ++child) CallHelper(child);
      HelpDraw(h->Index);
      Leave();
    }
    h->Called.store(0);
  }
}

// The recorded stretch begins: bands made, the gate opened to the helpers.
void BeginRecording(const SoftSurface* surface) {
  Bands.Mode = Stretch_Recorded;
  Bands.Surface = *surface;
  MakeBands();
  RefreshView();
  Bands.Published.store(0);
  Bands.Closing.store(0);
  Bands.Wanted.store(0);
  Bands.Called = 0;
  PlatformEventReset(Bands.Done);
  Bands.Gate.store(0);
}

// Whether the workers gain more on a stretch than recording it costs the caller.
bool WorthSplitting(int64_t work, int commands) {
  return Bands.SplitWork <= 0 || (work >= Bands.SplitWork && work >= commands * MinCommandWork);
}

void ClearQueue() {
  Bands.Commands.Count = 0;
  Bands.Pieces.Count = 0;
  Bands.Vertices.Count = 0;
  Bands.Published.store(0);
  Bands.LastSplit = WorthSplitting(Bands.Work, Bands.Submitted);
  Bands.LastWork = Bands.LastSplit ? Bands.Work : 0;
  Bands.Work = 0;
  Bands.Submitted = 0;
  Bands.PublishedWork = 0;
  Bands.Mode = Stretch_None;
}

}  // namespace

// ---------------------------------------------------------------- The queue

int SubmitSoftCommand(const SoftSurface* surface, const SoftCommand* command) {
  if (!Valid(surface, command)) return -1;
  if (Bands.Threads <= 1 || Bands.InFinish) return RunCommand(surface, *command);
  if (Bands.Mode != Stretch_None && !SameSurface(Bands.Surface, *surface)) FinishSoftCommands();
  if (Bands.Mode == Stretch_None) {
    Bands.Mode = Stretch_Direct;
    Bands.Surface = *surface;
    Bands.Work = 0;
  }
  Bands.Submitted++;
  // Drawn as it comes while the stretch is not worth splitting, nor was the one before.
  if (Bands.Mode == Stretch_Direct && !Bands.LastSplit) {
    int64_t work = EstimatedWork(surface, command);
    if (!WorthSplitting(Bands.Work + work, Bands.Submitted)) {
      Bands.Work += work;
      return RunCommand(surface, *command);
    }
  }
  // A draw that reads its own target reads what other bands write: one thread draws it, in
  // its turn.
  if (ReadsItsTarget(surface, command)) {
    FinishSoftCommands();
    return RunCommand(surface, *command);
  }
  if (Bands.Mode == Stretch_Direct) BeginRecording(surface);
  return Record(surface, command);
}

void FinishSoftCommands() {
  if (Bands.Mode == Stretch_None || Bands.InFinish) return;
  if (Bands.Mode == Stretch_Direct) {
    Bands.SingleFlushes++;
    ClearQueue();
    return;
  }
  Bands.InFinish = 1;
  Bands.Published.store(static_cast<int>(Bands.Commands.Count), std::memory_order_release);
  Bands.Closing.store(1, std::memory_order_release);
  // Helpers gone back to sleep meanwhile are woken again while the work pays for them.
  int64_t wanted = Bands.SplitWork > 0 ? Bands.Work / Bands.SplitWork : Bands.HelperCount;
  int count = static_cast<int>(std::min<int64_t>(wanted, Bands.HelperCount));
  Bands.Wanted.store(std::max(count, Bands.Wanted.load()));
  for (int i = 0; i < count; ++i) CallHelper(i);
  DrawPublished();
  // Helpers still inside leave once they see it all drawn.
  Bands.Gate.fetch_or(GateClosed);
  for (int spins = 0; (Bands.Gate.load() & GateCount) != 0; ++spins) {
    if (spins < 256) {
      Pause();
      continue;
    }
    PlatformEventWait(Bands.Done, 1);
  }
  if (Bands.BandCount > 1) Bands.SplitFlushes++;
  else Bands.SingleFlushes++;
  ClearQueue();
  Bands.InFinish = 0;
}

// ---------------------------------------------------------------- The pool

int StartSoftBandWorkers(int count) {
  StopSoftBandWorkers();
  count = std::clamp(count, 1, MaxThreads);
  Bands.SplitFlushes = Bands.SingleFlushes = 0;
  if (count == 1) return 1;
  Bands.Done = PlatformEventCreate(0);
  Bands.Helpers = static_cast<Helper*>(UM_CALLOC(sizeof(Helper) * static_cast<size_t>(count - 1)));
  Bands.BandSlots = static_cast<Band*>(UM_CALLOC(sizeof(Band) * MaxBands));
  if (Bands.Done == nullptr || Bands.Helpers == nullptr || Bands.BandSlots == nullptr) {
    StopSoftBandWorkers();
    WriteLogLine("描画スレッドを作成できませんでした\n");
    return 1;
  }
  for (int b = 0; b < MaxBands; ++b) new (&Bands.BandSlots[b]) Band();
  Bands.Stop.store(0);
  Bands.Gate.store(GateClosed);
  for (int i = 0; i < count - 1; ++i) {
    Helper* h = new (&Bands.Helpers[i]) Helper();
    h->Index = i;
    h->Wake = PlatformEventCreate(0);
    if (h->Wake == nullptr) break;
    if (CreateEngineThread(&h->Thread, HelperMain, h) != 0) {
      PlatformEventDestroy(h->Wake);
      h->Wake = nullptr;
      break;
    }
    ResumeEngineThread(&h->Thread);
    Bands.HelperCount++;
  }
  if (Bands.HelperCount < count - 1) WriteLogFormat("描画スレッドは %d 個だけ作成できました\n", Bands.HelperCount + 1);
  Bands.Threads = Bands.HelperCount + 1;
  return Bands.Threads;
}

void StopSoftBandWorkers() {
  FinishSoftCommands();
  if (Bands.Helpers != nullptr) {
    Bands.Stop.store(1);
    for (int i = 0; i < Bands.HelperCount; ++i) PlatformEventSet(Bands.Helpers[i].Wake);
    for (int i = 0; i < Bands.HelperCount; ++i) {
      CloseEngineThread(&Bands.Helpers[i].Thread);
      PlatformEventDestroy(Bands.Helpers[i].Wake);
    }
    UM_FREE(Bands.Helpers);
  }
  if (Bands.Done != nullptr) PlatformEventDestroy(Bands.Done);
  if (Bands.BandSlots != nullptr) UM_FREE(Bands.BandSlots);
  Bands.Helpers = nullptr;
  Bands.HelperCount = 0;
  Bands.Done = nullptr;
  Bands.BandSlots = nullptr;
  Bands.BandCount = 0;
  Bands.Threads = 1;
  FreeStore(&Bands.Commands);
  FreeStore(&Bands.Pieces);
  FreeStore(&Bands.Vertices);
  ClearQueue();
  Bands.LastWork = 0;
  Bands.LastSplit = 0;
}

int GetSoftBandThreadCount() { return Bands.Threads; }

// ---------------------------------------------------------------- Fills

void SoftFillPixels(uint8_t* pixels, int pitch, int bytesPerPixel, const ClipRectangle& rect, uint32_t value) {
  // The first row pixel by pixel, then whole-row copies, which go at memory speed.
  int width = rect.Right - rect.Left;
  if (width <= 0 || rect.Bottom <= rect.Top) return;
  size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
  uint8_t* first = pixels + static_cast<size_t>(rect.Top) * pitch + static_cast<size_t>(rect.Left) * bytesPerPixel;
  bool sameBytes = bytesPerPixel == 4 ? value == (value & 0xFF) * 0x01010101u
                                      : (value & 0xFFFF) == (value & 0xFF) * 0x0101u;
  if (sameBytes && static_cast<size_t>(pitch) == rowBytes) {
    memset(first, static_cast<int>(value & 0xFF), rowBytes * static_cast<size_t>(rect.Bottom - rect.Top));
    return;
  }
  if (bytesPerPixel == 4) std::fill_n(reinterpret_cast<uint32_t*>(first), width, value);
  else std::fill_n(reinterpret_cast<uint16_t*>(first), width, static_cast<uint16_t>(value));
  for (int y = rect.Top + 1; y < rect.Bottom; ++y)
    memcpy(pixels + static_cast<size_t>(y) * pitch + static_cast<size_t>(rect.Left) * bytesPerPixel, first, rowBytes);
}

// ---------------------------------------------------------------- Measurements

int SetSoftBandSplitWork(int64_t pixels) {
  Bands.SplitWork = pixels < 0 ? DefaultSplitWork : pixels;
  return 0;
}

int GetSoftBandStats(int* splitFlushes, int* singleFlushes) {
  if (splitFlushes != nullptr) *splitFlushes = Bands.SplitFlushes;
  if (singleFlushes != nullptr) *singleFlushes = Bands.SingleFlushes;
  return 0;
}