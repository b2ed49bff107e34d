// ----------------------------------------------------------------------------
// UmSoftBands - recorded device commands drawn in bands of rows by a pool of workers.
// Depends on: UmSoftDevice, UmSoftSetup, UmBaseFunc (engine threads), UmMemory, UmLog and
// the platform's events.
//
// A flush with enough pixel work is split: the rows the commands touch are cut into bands of
// about equal work (from a histogram of the recorded rows), the workers that the work pays
// for are woken (each wakes two more, so that waking many takes a few steps), and every
// thread, the caller included, takes bands one after the other until none is left.
//
// In a band, a list of vertices is drawn piece by piece: the pieces are cut where the
// rasteriser starts a primitive whatever it makes of the vertices before (SoftMayTakeQuad),
// so that each piece draws exactly what the whole list draws, and a band sets up only the
// pieces whose rows reach it.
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
// the set-up cost tens of microseconds.
constexpr int64_t DefaultSplitWork = 262144;
// Recorded work from which helpers are woken before the flush and wait for it awake: frames
// this heavy gain more than the waiting costs; lighter ones (a game's menu at 60 Hz) would
// mostly burn the time.
constexpr int64_t PrimeWork = 1 << 20;
// Bands per drawing thread: a few, so that a thread done early takes another one.
constexpr int BandsPerThread = 3;
// How long a helper woken while a frame is recorded waits awake for its flush: waking takes
// longer than drawing a band.
constexpr int64_t PrimedWaitMicroseconds = 3000;
constexpr uint64_t FlushClosed = uint64_t{1} << 31;
constexpr uint64_t FlushDrawing = FlushClosed - 1;
// Bands lower than this set up the same primitives too often.
constexpr int MinBandRows = 8;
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

struct RecordedCommand {
  int Kind, Reference;
  SoftRenderState State, Over;
  ClipRectangle Rect;
  int TexelX, TexelY, OverX, OverY;
  uint32_t Diffuse, OverDiffuse, FillValue;
  size_t VertexOffset;
  int Stride, Count;
  int FirstPiece, PieceCount;  // vertex commands
  int Top, Bottom;             // rows touched, inside the surface
  int Width;                   // commands without pieces: columns touched
};

// A growable array of plain records in tracked memory.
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
    T* items = static_cast<T*>(UM_REALLOC(s->Items, capacity * sizeof(T)));
    if (items == nullptr) return nullptr;
    s->Items = items;
    s->Capacity = capacity;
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

struct Helper {
  EngineThread Thread;
  PlatformEvent* Wake;
  int Index;
  std::atomic<int> Parked;  // waiting on Wake
  std::atomic<int> Primed;  // to stay awake for the coming flush
};

struct BandsState {
  int Threads = 1;  // that draw, the caller included
  Helper* Helpers = nullptr;
  int HelperCount = 0;
  PlatformEvent* Done = nullptr;
  std::atomic<int> Stop{0};
  // The flush handed to the helpers: its number << 32 | FlushClosed | helpers drawing it.
  // The number keeps a helper that comes late from joining the flush after.
  std::atomic<uint64_t> Flush{0};
  std::atomic<int> NextBand{0};
  int Primed = 0;  // helpers told to stay awake for the coming flush
  int BandCount = 0;
  int* Edges = nullptr;  // BandCount + 1 row edges
  int EdgeCapacity = 0;
  int64_t* RowWork = nullptr;  // per row, Height + 1
  int RowCapacity = 0;
  // The queue: commands for one surface.
  SoftSurface Surface = {};
  Store<RecordedCommand> Commands = {};
  Store<Piece> Pieces = {};
  Store<uint8_t> Vertices = {};
  int64_t QueuedWork = 0;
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
  SoftCommand c = {};
  c.Kind = r.Kind;
  c.Reference = r.Reference;
  c.State = &r.State;
  c.Over = &r.Over;
  c.Vertices = Bands.Vertices.Items + r.VertexOffset;
  c.Stride = r.Stride;
  c.Count = r.Count;
  c.Rect = &r.Rect;
  c.TexelX = r.TexelX;
  c.TexelY = r.TexelY;
  c.OverX = r.OverX;
  c.OverY = r.OverY;
  c.Diffuse = r.Diffuse;
  c.OverDiffuse = r.OverDiffuse;
  c.FillValue = r.FillValue;
  return c;
}

// The rows [top, bottom) of a recorded command, a band's share of it.
void RunCommandRows(const RecordedCommand& r, int top, int bottom) {
  if (r.Bottom <= top || r.Top >= bottom) return;
  SoftCommand c = Replayed(r);
  SoftRenderState state = r.State, over = r.Over;
  state.Viewport.Top = std::max(state.Viewport.Top, top);
  state.Viewport.Bottom = std::min(state.Viewport.Bottom, bottom);
  over.Viewport.Top = std::max(over.Viewport.Top, top);
  over.Viewport.Bottom = std::min(over.Viewport.Bottom, bottom);
  c.State = &state;
  c.Over = &over;
  if (r.Kind == SoftCommand_Fill) {
    ClipRectangle rows = r.Rect;
    rows.Top = std::max(rows.Top, top);
    rows.Bottom = std::min(rows.Bottom, bottom);
    c.Rect = &rows;
    RunCommand(&Bands.Surface, c);
    return;
  }
  if (!HasVertices(r.Kind)) {
    RunCommand(&Bands.Surface, c);
    return;
  }
  const Piece* pieces = Bands.Pieces.Items + r.FirstPiece;
  for (int i = 0; i < r.PieceCount; ++i) {
    const Piece& p = pieces[i];
    if (p.Bottom <= top || p.Top >= bottom) continue;
    c.Vertices = Bands.Vertices.Items + r.VertexOffset + static_cast<size_t>(p.First) * r.Stride;
    c.Count = p.Count;
    RunCommand(&Bands.Surface, c);
  }
}

// ---------------------------------------------------------------- Recording

void PrimeHelpers();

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
    auto low = [](float v, int lowest, int highest) {
      double e = std::floor(static_cast<double>(v)) - 1;
      return e <= lowest ? lowest : e >= highest ? highest : static_cast<int>(e);
    };
    auto high = [](float v, int lowest, int highest) {
      double e = std::floor(static_cast<double>(v)) + 2;
      return e <= lowest ? lowest : e >= highest ? highest : static_cast<int>(e);
    };
    r.Left = low(minX, area.Left, area.Right);
    r.Right = high(maxX, area.Left, area.Right);
    r.Top = low(minY, area.Top, area.Bottom);
    r.Bottom = high(maxY, area.Top, area.Bottom);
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
    VertexExtent(vertices, r->Stride, first, count, area, &p);
    if (p.Bottom <= p.Top) return true;
    Piece* at = Grow(&Bands.Pieces, 1);
    if (at == nullptr) return false;
    *at = p;
    r->PieceCount++;
    r->Top = std::min(r->Top, p.Top);
    r->Bottom = std::max(r->Bottom, p.Bottom);
    Bands.QueuedWork += static_cast<int64_t>(p.Bottom - p.Top) * p.Width;
    return true;
  };
  int count = r->Count;
  if (r->Kind == SoftCommand_Points || r->Kind == SoftCommand_Lines) {
    int step = r->Kind == SoftCommand_Points ? 1 : 2;
    for (int i = 0; i + step <= count; i += step)
      if (!add(i, step)) return false;
  } else {
    // A primitive may start at here (and at next, after a quad's first triangle taken alone).
    bool here = true, next = false, afterNext = false;
    int start = 0;
    for (int i = 0; i + 3 <= count; i += 3) {
      bool quad = here && SoftMayTakeQuad(vertices, r->Stride, count, i);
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

int Record(const SoftSurface* surface, const SoftCommand* c) {
  size_t vertexBytes = HasVertices(c->Kind) ? static_cast<size_t>(c->Count) * c->Stride : 0;
  if (Bands.Commands.Count >= static_cast<size_t>(MaxQueuedCommands) ||
      vertexBytes > MaxQueuedVertexBytes - Bands.Vertices.Count)
    FinishSoftCommands();
  if (Bands.Commands.Count == 0) Bands.Surface = *surface;
  RecordedCommand* r = Grow(&Bands.Commands, 1);
  if (r == nullptr) return -1;
  *r = RecordedCommand{};
  r->Kind = c->Kind;
  r->Reference = c->Reference;
  if (c->State != nullptr) r->State = *c->State;
  if (c->Kind == SoftCommand_TexelRectPair) r->Over = *c->Over;
  else r->Over = r->State;
  if (c->Rect != nullptr) r->Rect = *c->Rect;
  r->TexelX = c->TexelX;
  r->TexelY = c->TexelY;
  r->OverX = c->OverX;
  r->OverY = c->OverY;
  r->Diffuse = c->Diffuse;
  r->OverDiffuse = c->OverDiffuse;
  r->FillValue = c->FillValue;
  r->Stride = c->Stride;
  r->Count = HasVertices(c->Kind) ? c->Count : 0;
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
      ok = AddPieces(r, at, area);
    }
  } else if (HasVertices(c->Kind)) {
    r->Top = r->Bottom = 0;
  } else {
    // A rectangle: what of it lies in the viewport (fills: in the surface).
    ClipRectangle area = r->Rect;
    if (c->Kind != SoftCommand_Fill && !ClipRectToRect(&area, &r->State.Viewport)) area = ClipRectangle{0, 0, 0, 0};
    if (!ClipRectToRect(&area, &whole)) area = ClipRectangle{0, 0, 0, 0};
    r->Top = area.Top;
    r->Bottom = area.Bottom > area.Top && area.Right > area.Left ? area.Bottom : area.Top;
    r->Width = area.Right - area.Left;
    Bands.QueuedWork += static_cast<int64_t>(r->Bottom - r->Top) * r->Width *
                        (c->Kind == SoftCommand_TexelRectPair ? 2 : 1);
  }
  if (!ok) {
    // Out of memory: what was recorded is drawn, and so is this command, by this thread.
    Bands.Commands.Count--;
    FinishSoftCommands();
    return RunCommand(surface, *c);
  }
  if (Bands.HelperCount > Bands.Primed && Bands.QueuedWork >= PrimeWork) PrimeHelpers();
  return 0;
}

void ClearQueue() {
  Bands.Commands.Count = 0;
  Bands.Pieces.Count = 0;
  Bands.Vertices.Count = 0;
  Bands.QueuedWork = 0;
  Bands.Primed = 0;
}

// ---------------------------------------------------------------- Bands

bool Reserve(int** items, int* capacity, int needed) {
  if (needed <= *capacity) return true;
  int* grown = static_cast<int*>(UM_REALLOC(*items, sizeof(int) * static_cast<size_t>(needed)));
  if (grown == nullptr) return false;
  *items = grown;
  *capacity = needed;
  return true;
}

// Cuts the rows the queue touches into about count bands of equal work.
bool MakeBands(int count) {
  int height = Bands.Surface.Height;
  if (Bands.RowCapacity < height + 1) {
    int64_t* rows = static_cast<int64_t*>(UM_REALLOC(Bands.RowWork, sizeof(int64_t) * static_cast<size_t>(height + 1)));
    if (rows == nullptr) return false;
    Bands.RowWork = rows;
    Bands.RowCapacity = height + 1;
  }
  int64_t* rows = Bands.RowWork;
  std::fill_n(rows, height + 1, int64_t{0});
  int top = height, bottom = 0;
  auto add = [&](int t, int b, int width) {
    if (b <= t) return;
    rows[t] += width;
    rows[b] -= width;
    top = std::min(top, t);
    bottom = std::max(bottom, b);
  };
  for (size_t i = 0; i < Bands.Commands.Count; ++i) {
    const RecordedCommand& r = Bands.Commands.Items[i];
    if (!HasVertices(r.Kind)) {
      add(r.Top, r.Bottom, r.Width);
      continue;
    }
    const Piece* pieces = Bands.Pieces.Items + r.FirstPiece;
    for (int k = 0; k < r.PieceCount; ++k) add(pieces[k].Top, pieces[k].Bottom, pieces[k].Width);
  }
  if (bottom <= top) {
    Bands.BandCount = 0;
    return true;
  }
  count = std::max(1, std::min(count, (bottom - top + MinBandRows - 1) / MinBandRows));
  if (!Reserve(&Bands.Edges, &Bands.EdgeCapacity, count + 1)) return false;
  // Every row costs a little on its own (a band walks its commands), so none weighs nothing.
  int64_t total = 0, running = 0;
  for (int y = top; y < bottom; ++y) {
    running += rows[y];
    rows[y] = running + 1;
    total += rows[y];
  }
  int band = 0;
  Bands.Edges[0] = top;
  int64_t done = 0;
  for (int y = top; y < bottom && band + 1 < count; ++y) {
    done += rows[y];
    // The band ends after the row that brings it to its share of the work.
    if (done * count >= total * (band + 1) && y + 1 - Bands.Edges[band] >= MinBandRows) Bands.Edges[++band] = y + 1;
  }
  if (Bands.Edges[band] < bottom) ++band;
  Bands.Edges[band] = bottom;
  Bands.BandCount = band;
  return true;
}

void DrawBands() {
  for (;;) {
    int band = Bands.NextBand.fetch_add(1, std::memory_order_relaxed);
    if (band >= Bands.BandCount) return;
    int top = Bands.Edges[band], bottom = Bands.Edges[band + 1];
    for (size_t i = 0; i < Bands.Commands.Count; ++i) RunCommandRows(Bands.Commands.Items[i], top, bottom);
  }
}

// Wakes a helper that waits on its event.
void Unpark(Helper* h) {
  if (h->Parked.exchange(0) == 1) PlatformEventSet(h->Wake);
}

uint32_t FlushNumber(uint64_t flush) { return static_cast<uint32_t>(flush >> 32); }

// Returns the number of the flush after seen once it is handed over (or the pool stops). A
// primed helper waits awake for a while, yielding to whatever else wants the processor.
uint32_t WaitForFlush(Helper* h, uint32_t seen) {
  auto waiting = [&] { return FlushNumber(Bands.Flush.load()) == seen && !Bands.Stop.load(); };
  for (;;) {
    if (h->Primed.load()) {
      int64_t until = GetMicrosecondCount() + PrimedWaitMicroseconds;
      while (waiting() && GetMicrosecondCount() < until) SleepMs(0);
      h->Primed.store(0);
    }
    if (!waiting()) return FlushNumber(Bands.Flush.load());
    PlatformEventReset(h->Wake);
    h->Parked.store(1);
    // Checked again after saying so: a flush or a priming in between unparks it.
    if (waiting() && !h->Primed.load()) PlatformEventWait(h->Wake, -1);
    h->Parked.store(0);
  }
}

// Joins flush number while it is open; false when it is over or another one has begun.
bool JoinFlush(uint32_t number) {
  uint64_t flush = Bands.Flush.load();
  while (FlushNumber(flush) == number && (flush & FlushClosed) == 0)
    if (Bands.Flush.compare_exchange_weak(flush, flush + 1)) return true;
  return false;
}

void HelperMain(EngineThread*, void* argument) {
  Helper* h = static_cast<Helper*>(argument);
  uint32_t seen = FlushNumber(Bands.Flush.load());
  for (;;) {
    seen = WaitForFlush(h, seen);
    if (Bands.Stop.load()) return;
    if (!JoinFlush(seen)) continue;
    DrawBands();
    uint64_t left = Bands.Flush.fetch_sub(1) - 1;
    if ((left & FlushClosed) != 0 && (left & FlushDrawing) == 0) PlatformEventSet(Bands.Done);
  }
}

// Keeps as many helpers awake as the work recorded so far pays for, so that they are ready
// when the flush comes.
void PrimeHelpers() {
  int64_t share = Bands.SplitWork > 0 ? Bands.SplitWork : 1;
  int64_t wanted = Bands.SplitWork > 0 ? Bands.QueuedWork / share : Bands.HelperCount;
  int count = static_cast<int>(std::min<int64_t>(wanted, Bands.HelperCount));
  for (; Bands.Primed < count; ++Bands.Primed) {
    Helper* h = &Bands.Helpers[Bands.Primed];
    h->Primed.store(1);
    Unpark(h);
  }
}

// The drawing thread and the helpers draw the queue's bands; threads - 1 helpers are woken,
// and those awake already join too.
void DrawSplit(int threads) {
  Bands.NextBand.store(0);
  PlatformEventReset(Bands.Done);
  uint32_t number = FlushNumber(Bands.Flush.load()) + 1;
  Bands.Flush.store(static_cast<uint64_t>(number) << 32);
  for (int i = 0; i < threads - 1 && i < Bands.HelperCount; ++i) Unpark(&Bands.Helpers[i]);
  DrawBands();
  // Helpers that have not joined by now stay out; those drawing are waited for. A helper of
  // the flush before may set Done late: waits go on until the count says so.
  Bands.Flush.fetch_or(FlushClosed);
  while ((Bands.Flush.load() & FlushDrawing) != 0) {
    PlatformEventWait(Bands.Done, -1);
    PlatformEventReset(Bands.Done);
  }
}

}  // namespace

// ---------------------------------------------------------------- The queue

int SubmitSoftCommand(const SoftSurface* surface, const SoftCommand* command) {
  if (!Valid(surface, command)) return -1;
  if (Bands.Threads <= 1 || Bands.InFinish) return RunCommand(surface, *command);
  if (Bands.Commands.Count > 0 && !SameSurface(Bands.Surface, *surface)) FinishSoftCommands();
  // A draw that reads its own target reads what other bands write: one thread draws it, in
  // its turn.
  if (ReadsItsTarget(surface, command)) {
    FinishSoftCommands();
    return RunCommand(surface, *command);
  }
  return Record(surface, command);
}

void FinishSoftCommands() {
  if (Bands.Commands.Count == 0 || Bands.InFinish) return;
  Bands.InFinish = 1;
  int threads = 1;
  if (Bands.HelperCount > 0) {
    int64_t share = Bands.SplitWork > 0 ? Bands.SplitWork : 1;
    int64_t paid = Bands.SplitWork > 0 ? 1 + Bands.QueuedWork / share : Bands.Threads;
    threads = static_cast<int>(std::min<int64_t>(paid, Bands.HelperCount + 1));
  }
  if (threads > 1 && MakeBands(threads * BandsPerThread) && Bands.BandCount > 1) {
    DrawSplit(std::min(threads, Bands.BandCount));
    Bands.SplitFlushes++;
  } else {
    for (size_t i = 0; i < Bands.Commands.Count; ++i) RunCommand(&Bands.Surface, Replayed(Bands.Commands.Items[i]));
    Bands.SingleFlushes++;
  }
  ClearQueue();
  Bands.InFinish = 0;
}

int HasSoftCommands() { return Bands.Commands.Count > 0 ? 1 : 0; }

// ---------------------------------------------------------------- The pool

int StartSoftBandWorkers(int count) {
  StopSoftBandWorkers();
  count = std::clamp(count, 1, MaxThreads);
  Bands.SplitFlushes = Bands.SingleFlushes = 0;
  if (count == 1) return 1;
  Bands.Done = PlatformEventCreate(0);
  Bands.Helpers = static_cast<Helper*>(UM_CALLOC(sizeof(Helper) * static_cast<size_t>(count - 1)));
  if (Bands.Done == nullptr || Bands.Helpers == nullptr) {
    StopSoftBandWorkers();
    WriteLogLine("描画スレッドを作成できませんでした\n");
    return 1;
  }
  Bands.Stop.store(0);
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
  Bands.Helpers = nullptr;
  Bands.HelperCount = 0;
  Bands.Done = nullptr;
  Bands.Threads = 1;
  FreeStore(&Bands.Commands);
  FreeStore(&Bands.Pieces);
  FreeStore(&Bands.Vertices);
  if (Bands.Edges != nullptr) UM_FREE(Bands.Edges);
  if (Bands.RowWork != nullptr) UM_FREE(Bands.RowWork);
  Bands.Edges = nullptr;
  Bands.EdgeCapacity = 0;
  Bands.RowWork = nullptr;
  Bands.RowCapacity = 0;
  ClearQueue();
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
