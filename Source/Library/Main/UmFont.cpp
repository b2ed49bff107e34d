// ----------------------------------------------------------------------------
// UmFont - font handles, creation and the glyph cache.
//
// Depends on: UmHandle, UmMemory, UmLog, UmBaseFunc, UmBaseImage, UmASyncLoad, UmGraphics
// (the cache texture), UmGraphicsBase (draw target), UmWindow, PlatformFont (the rasteriser).
//
// Creation sizes the rasteriser font so that the text itself, not the cell with its leading,
// is the size asked for: a first font measures the leading, a second one is made that much
// taller. The cell grid then holds the widest character plus margins (and the outline of
// edge fonts) in square cells.
// ----------------------------------------------------------------------------
#include "UmFont.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "PlatformCharset.h"
#include "UmASyncLoad.h"
#include "UmBaseFunc.h"
#include "UmBaseImage.h"
#include "UmGraphics.h"
#include "UmGraphicsBase.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmWindow.h"

// Alpha for a coverage level of 0..64: level 0 gives 0 and level v gives 4v - 1, so 32 becomes 127
// and 64 becomes 255. The 64-level edge-font branch of WriteToCacheImage indexes it straight with
// a level, so the index must not pass 64.
const uint8_t GlyphLevelAlpha[65] = {
    0,   3,   7,   11,  15,  19,  23,  27,  31,  35,  39,  43,  47,  51,  55,  59,  63,
    67,  71,  75,  79,  83,  87,  91,  95,  99,  103, 107, 111, 115, 119, 123, 127, 131,
    135, 139, 143, 147, 151, 155, 159, 163, 167, 171, 175, 179, 183, 187, 191, 195, 199,
    203, 207, 211, 215, 219, 223, 227, 231, 235, 239, 243, 247, 251, 255};
// Number of set bits in each byte value, filled by InitializeFontSystem and all zero before that.
// RasteriseGlyphs uses it to turn supersampled one-bit rows into coverage, so no glyph may be
// rasterised before start-up has filled it.
uint8_t GlyphBitCount[256];

namespace {

// Character-set index -> the rasteriser's character set.
const int CharSetValues[5] = {PlatformFontCharSet_Default, PlatformFontCharSet_ShiftJis, PlatformFontCharSet_Hangeul,
                              PlatformFontCharSet_Big5, PlatformFontCharSet_Gb2312};

// The values are kept as the program gave them, -1 included. NormaliseRequest resolves them when a
// font is made, so they cannot be compared directly with the fields of a finished font.
struct DefaultFontSettings {
  char Face[128];
  int Size, Thickness, Type, CharSetIndex, EdgeSize, Italic, Spacing;
  // Given before start-up, so start-up keeps them.
  int FaceGiven, SizeGiven, ThicknessGiven, TypeGiven, CharSetGiven, EdgeGiven, ItalicGiven, SpacingGiven;
};

// A request as the font will be made from it: -1 asks for the default, an edge size above 1
// makes the type an edge type, an 8-bit screen takes anti-aliasing away, and an automatic
// character set is the engine's, or 0 for a named face not installed for it.
struct NormalRequest {
  int Size, Thickness, Type, CharSetIndex, EdgeSize, Italic;
};

// Params is copied into a BuildRequest when a font is asked for, so a changed cache setting
// reaches fonts made afterwards. Running gates start-up, shut-down and every use of the default
// font through LookupFont.
struct FontSystemState {
  int Running;
  FontCreateParams Params;
  DefaultFontSettings Default;
  int DefaultHandle;  // -1 while none
  // The default settings as a font would be made from them, with the engine character set
  // and screen depth they were worked out under. Kept because a named face with an
  // automatic character set costs a font match, and every draw with the default font asks.
  int DefaultNormalKnown;
  // Holds good only under the two engine values stored beside it and while the known flag is set;
  // NormalisedDefaults checks all three.
  NormalRequest DefaultNormal;
  int DefaultNormalCharSet, DefaultNormalDepth;
};

// Positional initialiser, so it must follow the member order of the three structs. Before start-up
// the defaults are size 16, thickness 6, type 0, edge size 1 and an empty face, the same as
// InitializeFontSystem sets, except that start-up takes the character set from the engine.
FontSystemState Fonts = {0, {0, 0, 0, 0}, {{0}, 16, 6, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, {0, 0, 0, 0, 0, 0}, 0, 0};

// The types are listed by name instead of being tested by bits, so a number that merely carries
// plausible edge or supersampling bits is refused by BuildFont.
bool IsValidType(int type) {
  switch (type) {
    case FontTypeNormal: case FontTypeEdge: case FontTypeAntialiased: case FontTypeAntialiasedEdge:
    case FontTypeAntialiased4x4: case FontTypeAntialiased4x4Edge: case FontTypeAntialiased8x8:
    case FontTypeAntialiased8x8Edge:
      return true;
    default:
      return false;
  }
}

// How many rasteriser pixels make one output pixel in each direction. Bit 32 is tested before bit
// 16. A factor of 4 means that 4 x 4 = 16 one-bit samples are counted for each output pixel, a
// factor of 8 means 64.
int SupersampleFactor(int type) { return (type & 32) ? 8 : (type & 16) ? 4 : 1; }
// NormaliseRequest sets this bit for an edge size above 1. It decides whether the cache is two
// halves wide, whether glyphs grow by the outline, and whether text is drawn in two layers.
bool HasEdge(int type) { return (type & 1) != 0; }
bool IsAntialiased(int type) { return (type & 2) != 0; }

// The charset a font's text is read in: UTF-8 when the engine's is, else the double-byte rule
// of the font's index (for 0, 1 and above 4 the Shift-JIS lead bytes, for 2..4 any byte from
// 0x80, as the engine charsets of the same numbers have them).
int TextCharset(const FontHandleData* font) {
  if (GetEngineCharset() == EngineCharset_Utf8) return EngineCharset_Utf8;
  return font->CharSetIndex >= 2 && font->CharSetIndex <= 4 ? font->CharSetIndex : EngineCharset_ShiftJis;
}

// The result is within 0..4 whatever the engine reports, so it can index CharSetValues without a
// further check. A value outside that range counts as 1, the Shift-JIS entry.
int CurrentCharSetIndex() {
  int charset = GetEngineCharset();
  return charset >= 0 && charset <= 4 ? charset : 1;
}

// ---------------------------------------------------------------- The cache texture
//
// The cache graph is made with settings of its own, never with the program's graph settings
// (an alpha-test switch, draw-target mode or transparent colour set for its pictures would
// turn glyphs into boxes), and never as a background load: it is whole when made.

GraphCreateSettings CacheGraphSettings(const FontHandleData* font) {
  GraphCreateSettings s;
  GetDefaultGraphCreateSettings(&s);
  // Anti-aliased fonts carry their coverage in an alpha channel at the cache's bit depth; one-bit
  // fonts use a 16-bit graph with a transparent colour. CreateGlyphCacheTexture and the uploads in
  // RasteriseGlyphs both take their settings from here, so the texture and what is written into it
  // agree.
  bool aa = IsAntialiased(font->Type);
  s.NewGraphBitDepth = aa ? font->CacheBitDepth : 16;
  s.NewGraphAlpha = aa ? 1 : 0;
  s.UseTransparentColor = aa ? 0 : 1;
  return s;
}

// Releases the cache graph and its outline half where they still stand. One that has gone
// (its lost flag says so) is left alone: its handle value may belong to another graph by now.
void ReleaseCacheGraphs(FontHandleData* font) {
  // The outline graph is derived from the cache graph, so it is released before its parent.
  if (font->EdgeGraph >= 0 && !font->EdgeLost) ReleaseGraph(font->EdgeGraph);
  if (font->CacheGraph >= 0 && !font->CacheLost) ReleaseGraph(font->CacheGraph);
  // Both handles are reset even when nothing was released, so a second call finds nothing to do.
  font->CacheGraph = -1;
  font->EdgeGraph = -1;
}

// ---------------------------------------------------------------- Creation

struct BuildRequest {
  int Size, Thickness, Type, CharSetIndex, EdgeSize, Italic;
  FontCreateParams Params;
  // Borrowed, not owned. It must stay valid until BuildFont has copied it into the record or
  // PackBuild has packed it.
  const char* Face;
};

// Creates the rasteriser font with the fallbacks of a named or the default face.
PlatformFont* OpenFace(const char* face, int height, int thickness, int italic, int charSetIndex) {
  int weight = thickness * 100;
  int value = CharSetValues[charSetIndex];
  if (face[0] != '\0') {
    PlatformFont* f = PlatformFontCreate(face, height, weight, italic, value);
    if (f == nullptr) f = PlatformFontCreate(face, height, weight, italic, PlatformFontCharSet_Default);
    if (f == nullptr) f = PlatformFontCreate(face, height, weight, italic, PlatformFontCharSet_ShiftJis);
    if (f == nullptr) WriteLogLine("指定のフォントの作成に失敗しました\n");
    return f;
  }
  // The rasteriser's default face is "ＭＳ ゴシック" (named by it, whatever the engine's charset).
  PlatformFont* f = PlatformFontCreate(nullptr, height, weight, italic, value);
  if (f == nullptr) f = PlatformFontCreate(nullptr, height, weight, 0, PlatformFontCharSet_Default);
  if (f == nullptr) WriteLogLine("フォントの作成に失敗しました\n");
  return f;
}

// Resolves the -1 values. Type goes first because the edge bit is added to it: -1 | 1 would still
// be -1. A request of size -1, type -1 and edge size 3 comes out as size 16, type 1, edge size 3.
// It checks no ranges; BuildFont does that on the result.
NormalRequest NormaliseRequest(const BuildRequest& r, const char* face) {
  NormalRequest n;
  n.Type = r.Type == -1 ? 0 : r.Type;
  if (r.EdgeSize > 1) n.Type |= 1;
  n.Size = r.Size == -1 ? 16 : r.Size;
  n.Thickness = r.Thickness == -1 ? 6 : r.Thickness;
  n.EdgeSize = r.EdgeSize == -1 ? 1 : r.EdgeSize;
  n.CharSetIndex = r.CharSetIndex;
  // Reduced to 0 or 1 so that EnsureDefaultFont can compare it with the value stored in a font.
  n.Italic = r.Italic != 0;
  if (GetScreenColorDepthSetting() == 8) n.Type &= ~2;
  // The face lookup is reached only for an automatic character set together with a named face. An
  // explicit index passes through unchanged, even one out of range.
  if (n.CharSetIndex == -1) {
    n.CharSetIndex = CurrentCharSetIndex();
    if (face != nullptr && face[0] != '\0' && !PlatformFontFaceInstalled(face, CharSetValues[n.CharSetIndex]))
      n.CharSetIndex = 0;
  }
  return n;
}

// Named faces that are not installed and have been reported since the font system started:
// the log names each once, however often a game makes fonts of it. Fonts are made on loading
// threads too, hence the lock.
constexpr int SubstitutedFaceSlots = 32;
struct SubstitutedFaceList {
  TracedLock Lock;
  char Faces[SubstitutedFaceSlots][sizeof(FontHandleData::FaceName)];
  int Count;
};
SubstitutedFaceList Substituted;

// A named face that is neither installed nor one of the engine's aliases was made from the
// face the rasteriser found instead; the font keeps the name asked for, the log says which
// face stands in for it.
void NoteSubstitutedFace(const char* asked, int charSetIndex, const PlatformFont* used) {
  char family[256];
  int codePage = GetEngineCodePage() != 0 ? GetEngineCodePage() : 932;
  if (PlatformUtf8ToCodePage(codePage, PlatformFontFamilyName(used), family, sizeof(family)) < 0) family[0] = '\0';
  if (StrEqualNoCase(family, asked) == 0 || PlatformFontFaceInstalled(asked, CharSetValues[charSetIndex])) return;
  UM_LOCK_SCOPE(&Substituted.Lock);
  for (int i = 0; i < Substituted.Count; ++i)
    if (strcmp(Substituted.Faces[i], asked) == 0) return;
  if (Substituted.Count < SubstitutedFaceSlots)
    StrCopyN(Substituted.Faces[Substituted.Count++], asked, static_cast<int>(sizeof(Substituted.Faces[0])) - 1);
  WriteLogFormat("指定のフォント %s が見つからないため、代わりに %s を使用します", asked, family);
}

int BuildFont(FontHandleData* font, const BuildRequest& r) {
  StrCopyN(font->FaceName, r.Face != nullptr ? r.Face : "", static_cast<int>(sizeof(font->FaceName)) - 1);
  NormalRequest normal = NormaliseRequest(r, font->FaceName);
  int type = normal.Type;
  int size = normal.Size;
  int thickness = normal.Thickness;
  int edgeSize = normal.EdgeSize;
  int charSetIndex = normal.CharSetIndex;
  if (!IsValidType(type) || size <= 0 || size > 2048 || thickness < 0 || edgeSize < 1 || edgeSize > 64 ||
      charSetIndex < 0 || charSetIndex > 4) {
    return WriteLogFormatRaw("フォントの作成パラメータが不正です サイズ %d タイプ %d 縁 %d\n", size, type, edgeSize);
  }
  int ss = SupersampleFactor(type);
  font->Thickness = thickness;
  font->Italic = normal.Italic;
  font->Size = size;
  font->Type = type;
  font->EdgeSize = edgeSize;
  font->Spacing = 0;
  font->UseTextureCache = IsGraphicsDeviceReady() && !r.Params.NoTextureCache;
  font->CacheBitDepth = font->UseTextureCache && IsAntialiased(type) && !r.Params.Force16BitCache ? 32 : 16;
  font->UsePremultipliedAlpha = r.Params.UsePremultipliedAlpha != 0;

  // First pass at size x ss; a face with leading is made again taller by the leading's share.
  int height = size * ss;
  PlatformFont* face = OpenFace(font->FaceName, height, thickness, font->Italic, charSetIndex);
  if (face == nullptr) return -1;
  PlatformTextMetrics first;
  PlatformFontGetMetrics(face, &first);
  int leading = first.InternalLeading + first.ExternalLeading;
  PlatformTextMetrics tm = first;
  font->HeightAdjust = 0;
  if (leading >= 1 && first.Height > leading) {
    float scaled = static_cast<float>(size * ss) / (1.0f - static_cast<float>(leading) / static_cast<float>(first.Height));
    int extra = static_cast<int>(scaled) - size * ss;
    PlatformFontDestroy(face);
    face = OpenFace(font->FaceName, size * ss + extra, thickness, font->Italic, charSetIndex);
    if (face == nullptr) return -1;
    PlatformFontGetMetrics(face, &tm);
    font->HeightAdjust = (tm.Height - first.Height) / ss;
  }

  // Cell grid.
  int edge = HasEdge(type) ? 2 * edgeSize : 0;
  font->CellSize = (tm.MaxCharWidth / ss + 4 + edge + 7) / 8 * 8;
  font->LineHeight = tm.Height / ss + 1 + edge;
  if (font->LineHeight & 1) font->LineHeight += 1;
  if (font->CellSize < font->LineHeight) font->CellSize = font->LineHeight;

  // Every scalable face can rasterise a space; one that cannot is of no use here.
  PlatformGlyphMetrics probe;
  if (PlatformFontGetGlyph(face, 32, PlatformGlyph_Bitmap, &probe, nullptr, 0) < 0) {
    PlatformFontDestroy(face);
    return WriteLogLine("指定のフォントの作成に失敗しました\n");
  }
  if (font->Rasteriser != nullptr) PlatformFontDestroy(font->Rasteriser);
  font->Rasteriser = face;
  if (font->FaceName[0] != '\0') NoteSubstitutedFace(font->FaceName, charSetIndex, face);

  int n = r.Params.CacheCharCount;
  bool textureReady = false;
  if (font->UseTextureCache) {
    // The cache texture (both halves of an edge font) stays within the device's texture
    // limit: a big font gets fewer cells, and one whose cell does not fit at all is refused.
    int limit = GetDeviceCaps()->TextureSizeLimit;
    int maxWidth = HasEdge(type) ? limit / 2 : limit, maxHeight = limit;
    if (maxWidth / font->CellSize < 1 || maxHeight / font->CellSize < 1) {
      return WriteLogFormatRaw("フォントのキャッシュがテクスチャの大きさの上限に収まりません セル %d 上限 %d\n",
                               font->CellSize, limit);
    }
    int w, h;
    if (n > 0) {
      int side = (static_cast<int>(std::sqrt(static_cast<float>(n))) + 1) * font->CellSize;
      int texture = 8;
      while (texture < side && texture < limit) texture *= 2;
      w = texture < maxWidth ? texture : maxWidth;
      h = texture < maxHeight ? texture : maxHeight;
    } else {
      // At least ten cells where the limit allows, growing the shorter side first.
      w = 512 < maxWidth ? 512 : maxWidth;
      h = 512 < maxHeight ? 512 : maxHeight;
      while ((w / font->CellSize) * (h / font->CellSize) < 10) {
        bool wider = w * 2 <= maxWidth, taller = h * 2 <= maxHeight;
        if (wider && (w <= h || !taller)) w *= 2;
        else if (taller) h *= 2;
        else break;
      }
    }
    int capacity = (w / font->CellSize) * (h / font->CellSize);
    font->CacheWidth = w;
    font->CacheHeight = h;
    font->GlyphCapacity = capacity > GlyphCapacityMax ? GlyphCapacityMax : capacity;
    font->CellsPerColumn = font->CacheHeight / font->CellSize;
    font->CacheLost = 1;
    if (CreateGlyphCacheTexture(font->Header.Handle) != 0) {
      WriteLogLine("テクスチャ文字キャッシュの作成に失敗しました\n");
      font->UseTextureCache = 0;
      font->CacheBitDepth = 16;
    } else {
      textureReady = true;
    }
  }
  if (textureReady) {
    PixelFormat format;
    GetTextureFormat(IsAntialiased(type), !IsAntialiased(type), font->CacheBitDepth != 16, 0, &format);
    int width = font->CacheWidth * (HasEdge(type) ? 2 : 1);
    if (CreateRawImage(width, font->CacheHeight, &format, &font->CacheImage) != 0) {
      return WriteLogLine("文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
    }
    if (font->UsePremultipliedAlpha) {
      FillRawImage(&font->CacheImage, 0, 0, 0, 0);
    } else {
      FillRawImage(&font->CacheImage, 255, 255, 255, 0);
    }
  } else {
    font->MemoryCacheBits = type == FontTypeNormal ? 1 : 8;
    int capacity = n > 0 ? n : 0x50000 / (font->CellSize * font->CellSize);
    if (n <= 0 && capacity < 20) capacity = 20;
    if (capacity > GlyphCapacityMax) capacity = GlyphCapacityMax;
    font->GlyphCapacity = capacity;
    font->CacheWidth = font->CellSize;
    font->CacheHeight = font->CellSize * capacity;
    font->CellsPerColumn = capacity;
    font->MemoryCachePitch = (font->CellSize * font->MemoryCacheBits + 7) / 8;
    font->MemoryCache = static_cast<uint8_t*>(
        UM_CALLOC(static_cast<size_t>(font->MemoryCachePitch) * static_cast<size_t>(font->CacheHeight)));
    if (font->MemoryCache == nullptr) {
      return WriteLogLine("フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle\n");
    }
  }
  ResetGlyphCache(font->Header.Handle);
  font->LostFlag = nullptr;
  font->CharSetIndex = charSetIndex;
  return 0;
}

// The graph fields must start at -1: ReleaseCacheGraphs takes any value from 0 up as a live
// handle, and a font may fail before it ever has a graph.
int CreateFontRecord(HandleHeader* header) {
  FontHandleData* font = reinterpret_cast<FontHandleData*>(header);
  font->CacheGraph = -1;
  font->EdgeGraph = -1;
  return 0;
}

// Runs on records in any state of completion, since a failed BuildFont ends here too. Each
// resource is therefore tested before it is freed.
int DeleteFontHandleData(HandleHeader* header) {
  FontHandleData* font = reinterpret_cast<FontHandleData*>(header);
  if (font->Rasteriser != nullptr) {
    PlatformFontDestroy(font->Rasteriser);
    font->Rasteriser = nullptr;
  }
  if (font->MemoryCache != nullptr) {
    UM_FREE(font->MemoryCache);
    font->MemoryCache = nullptr;
  }
  ReleaseCacheGraphs(font);
  if (font->CacheImage.Pixels != nullptr) ReleaseRawImage(&font->CacheImage);
  // Written last, through a pointer the program supplied to SetFontLostFlag. That integer must
  // still exist when the font goes.
  if (font->LostFlag != nullptr) *font->LostFlag = 1;
  return 0;
}

void BuildWorker(LoadRequest* request) {
  BuildRequest r;
  r.Params.NoTextureCache = UnpackInt(request);
  r.Params.Force16BitCache = UnpackInt(request);
  r.Params.CacheCharCount = UnpackInt(request);
  r.Params.UsePremultipliedAlpha = UnpackInt(request);
  int handle = UnpackInt(request);
  r.Face = UnpackText(request);
  r.Size = UnpackInt(request);
  r.Thickness = UnpackInt(request);
  r.Type = UnpackInt(request);
  r.CharSetIndex = UnpackInt(request);
  r.EdgeSize = UnpackInt(request);
  r.Italic = UnpackInt(request);
  FontHandleData* font = LookupRecord<FontHandleData>(handle, HandleType::Font);
  if (font == nullptr) return;
  int result = BuildFont(font, r);
  FinishHandleLoad(handle, result, result != 0);
}

// Mirrors BuildWorker field for field; a field added to one must be added at the same place in the
// other.
void PackBuild(LoadRequestWriter* w, int handle, const BuildRequest& r) {
  PackInt(w, r.Params.NoTextureCache);
  PackInt(w, r.Params.Force16BitCache);
  PackInt(w, r.Params.CacheCharCount);
  PackInt(w, r.Params.UsePremultipliedAlpha);
  PackInt(w, handle);
  PackText(w, r.Face);
  PackInt(w, r.Size);
  PackInt(w, r.Thickness);
  PackInt(w, r.Type);
  PackInt(w, r.CharSetIndex);
  PackInt(w, r.EdgeSize);
  PackInt(w, r.Italic);
}

// Carries the two arguments of PackBuild through the untyped context pointer. It lives on the
// stack of CreateFontWith, so it may be read only until QueueHandleLoad returns.
struct BuildContext {
  int Handle;
  const BuildRequest* Request;
};

void PackBuildContext(LoadRequestWriter* w, const void* context) {
  const BuildContext* c = static_cast<const BuildContext*>(context);
  PackBuild(w, c->Handle, *c->Request);
}

int CreateFontWith(const BuildRequest& r, int handle, int allowAsync) {
  if (ShouldWaitWhileInactive()) WaitWhileInactive();
  // A font under the handle asked for is rebuilt there: it goes first, so that the new one
  // takes its slot and its value instead of a second slot beside it.
  if (handle != -1 && LookupRecord<FontHandleData>(handle, HandleType::Font) != nullptr) ReleaseHandle(handle);
  handle = CreateHandle(HandleType::Font, handle);
  if (handle < 0) return -1;
  if (allowAsync && IsAsyncLoadOn() && IsAsyncLoadStarted()) {
    BuildContext context = {handle, &r};
    if (QueueHandleLoad(handle, BuildWorker, PackBuildContext, &context) == 0) return handle;
    ReleaseHandle(handle);
    return -1;
  }
  FontHandleData* font = LookupRecord<FontHandleData>(handle, HandleType::Font);
  if (font == nullptr || BuildFont(font, r) != 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

// Passes the settings on unresolved, with Face pointing into the global settings, so the request
// is valid only while those stay unchanged.
BuildRequest RequestFromDefaults() {
  const DefaultFontSettings& d = Fonts.Default;
  BuildRequest r = {d.Size, d.Thickness, d.Type, d.CharSetIndex, d.EdgeSize, d.Italic, Fonts.Params, d.Face};
  return r;
}

// The default settings normalised, worked out again only after a setting, the engine's
// character set or the screen depth has changed.
const NormalRequest& NormalisedDefaults() {
  int charSet = CurrentCharSetIndex(), depth = GetScreenColorDepthSetting();
  // A changed setting arrives through DefaultChanged, which clears the known flag. The character
  // set and the screen depth belong to the engine and give no notice, so they are compared on each
  // call.
  if (!Fonts.DefaultNormalKnown || Fonts.DefaultNormalCharSet != charSet || Fonts.DefaultNormalDepth != depth) {
    Fonts.DefaultNormal = NormaliseRequest(RequestFromDefaults(), Fonts.Default.Face);
    Fonts.DefaultNormalCharSet = charSet;
    Fonts.DefaultNormalDepth = depth;
    Fonts.DefaultNormalKnown = 1;
  }
  return Fonts.DefaultNormal;
}

// A negative handle is stored as well: a failed creation leaves no default font, and the next
// LookupFont of the default handle tries again.
void AdoptDefaultFont(int handle) {
  Fonts.DefaultHandle = handle;
  if (handle >= 0) {
    SetHandleDeleteNotify(handle, &Fonts.DefaultHandle);
    // Spacing has to be set after creation, because BuildFont resets it to 0.
    if (FontHandleData* font = LookupRecord<FontHandleData>(handle, HandleType::Font)) font->Spacing = Fonts.Default.Spacing;
  }
}

// The routine behind DeleteAllFonts, start-up and shut-down.
int ResetAllFonts(int recreateDefault) {
  if (!IsGraphicsDeviceReady() && !Fonts.Running) return -1;
  WriteLogLine("フォントの初期化を行います\n");
  LogIndentIn();
  bool had = false;
  char face[256] = "";
  BuildRequest remembered = {};
  // The default font's parameters and name are copied out before the release below, which destroys
  // the record they live in.
  if (FontHandleData* d = LookupReadyRecord<FontHandleData>(Fonts.DefaultHandle, HandleType::Font)) {
    had = true;
    StrCopyN(face, d->FaceName, static_cast<int>(sizeof(face)) - 1);
    remembered = {d->Size, d->Thickness, d->Type, d->CharSetIndex, d->EdgeSize, d->Italic, Fonts.Params, face};
  }
  ReleaseHandlesOfType(HandleType::Font, nullptr);
  Fonts.DefaultHandle = -1;
  // A default font that existed comes back as it was made, with the current cache parameters;
  // otherwise one is made from the settings.
  if (recreateDefault) AdoptDefaultFont(CreateFontWith(had ? remembered : RequestFromDefaults(), -1, 0));
  LogIndentOut();
  WriteLogLine("フォントの初期化は正常に終了しました\n");
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- Public operations

int CreateFontToHandle(const char* faceName, int size, int thickness, int fontType, int charSetIndex, int edgeSize,
                       int italic, int handle) {
  // A null name becomes an empty one, which means the default face. The cache parameters are
  // captured now, so changing them later does not affect a load that is still queued.
  BuildRequest r = {size, thickness, fontType, charSetIndex, edgeSize, italic, Fonts.Params,
                    faceName != nullptr ? faceName : ""};
  return CreateFontWith(r, handle, 1);
}

// Releases the program's fonts as well, then makes the default font at once, even if it had never
// been used before.
int DeleteAllFonts() { return ResetAllFonts(1); }

// Makes the default font or replaces it when the settings no longer match. A replacement gets a
// new handle value and an empty glyph cache, so the handle must be read from Fonts afterwards. It
// returns 0 even when creation fails; callers find that out through their own lookup.
int EnsureDefaultFont() {
  const DefaultFontSettings& d = Fonts.Default;
  if (FontHandleData* f = LookupReadyRecord<FontHandleData>(Fonts.DefaultHandle, HandleType::Font)) {
    // The settings as the font would be made from them, so that -1 values and an edge size
    // that turns the type into an edge type compare equal to the font they made.
    const NormalRequest& want = NormalisedDefaults();
    // Edge size matters only for edge types, so both sides count as 1 otherwise and a leftover
    // size does not force a rebuild. Spacing is not compared at all, because it can be changed on
    // the live font.
    int edge = HasEdge(want.Type) ? want.EdgeSize : 1;
    int fontEdge = HasEdge(f->Type) ? f->EdgeSize : 1;
    if (strcmp(f->FaceName, d.Face) == 0 && f->Type == want.Type && f->Size == want.Size &&
        f->Thickness == want.Thickness && f->CharSetIndex == want.CharSetIndex && fontEdge == edge &&
        f->Italic == want.Italic) {
      return 0;
    }
    ReleaseHandle(Fonts.DefaultHandle);
  }
  AdoptDefaultFont(CreateFontWith(RequestFromDefaults(), -1, 0));
  return 0;
}

// Resolves a handle for nearly all public operations. The default handle may create or rebuild a
// font here, so even a plain getter can cost a font creation. The pointer is good only until the
// font is released.
FontHandleData* LookupFont(int handle) {
  if (handle == DefaultFontHandle) {
    if (!Fonts.Running) return nullptr;
    EnsureDefaultFont();
    handle = Fonts.DefaultHandle;
  }
  return LookupReadyRecord<FontHandleData>(handle, HandleType::Font);
}

// For the default handle this changes the live font, not the stored default setting, so a default
// font rebuilt after a setting change goes back to the stored spacing.
int SetFontSpacing(int spacing, int handle) {
  FontHandleData* font = LookupFont(handle);
  if (font == nullptr) return -1;
  font->Spacing = spacing;
  return 0;
}

// Keeps the caller's pointer and clears the integer; DeleteFontHandleData sets it to 1. A font has
// one flag, so a second call replaces the first, and null removes it.
int SetFontLostFlag(int handle, int* flag) {
  FontHandleData* font = LookupFont(handle);
  if (font == nullptr) return -1;
  font->LostFlag = flag;
  if (flag != nullptr) *flag = 0;
  return 0;
}

int GetFontSize(int handle) {
  FontHandleData* font = LookupFont(handle);
  return font != nullptr ? font->Size : -1;
}
int GetFontCellSize(int handle) {
  FontHandleData* font = LookupFont(handle);
  return font != nullptr ? font->CellSize : -1;
}
// In output pixels, including the outline of an edge font, and an even number.
int GetFontLineHeight(int handle) {
  FontHandleData* font = LookupFont(handle);
  return font != nullptr ? font->LineHeight : -1;
}
// Spacing may be negative, so -1 can be a real spacing as well as the failure value.
int GetFontSpacing(int handle) {
  FontHandleData* font = LookupFont(handle);
  return font != nullptr ? font->Spacing : -1;
}
// Can be 0 although the texture cache was asked for, when BuildFont fell back to memory.
int GetFontUsesTextureCache(int handle) {
  FontHandleData* font = LookupFont(handle);
  return font != nullptr ? font->UseTextureCache : -1;
}
// Goes round LookupFont on purpose of the result: the default handle is not resolved and no font
// is created by asking.
int IsValidFont(int handle) { return LookupReadyRecord<FontHandleData>(handle, HandleType::Font) != nullptr ? 1 : 0; }

// Reports resolved values, not the ones requested: a font asked for with size -1 reports 16. Any
// pointer may be null. faceName needs room for the record's whole name and its terminator, because
// no length is passed.
int GetFontCreateParameters(int handle, char* faceName, int* size, int* thickness, int* fontType, int* charSetIndex,
                            int* edgeSize, int* italic) {
  FontHandleData* font = LookupFont(handle);
  if (font == nullptr) return -1;
  if (faceName != nullptr) strcpy(faceName, font->FaceName);
  if (size != nullptr) *size = font->Size;
  if (thickness != nullptr) *thickness = font->Thickness;
  if (fontType != nullptr) *fontType = font->Type;
  if (charSetIndex != nullptr) *charSetIndex = font->CharSetIndex;
  if (edgeSize != nullptr) *edgeSize = font->EdgeSize;
  if (italic != nullptr) *italic = font->Italic;
  return 0;
}

// Creation settings.
int SetFontCacheUsesTexture(int useTexture) {
  // Stored inverted, so that zeroed parameters mean a texture cache.
  Fonts.Params.NoTextureCache = useTexture ? 0 : 1;
  return 0;
}
int GetFontCacheUsesTexture() { return Fonts.Params.NoTextureCache ? 0 : 1; }
int SetFontCacheBitDepth(int bits) {
  // Only 16 has an effect; any other number means 32 bits, which BuildFont then uses for
  // anti-aliased fonts with a texture cache.
  Fonts.Params.Force16BitCache = bits == 16;
  return 0;
}
int GetFontCacheBitDepth() { return Fonts.Params.Force16BitCache ? 16 : 32; }
int SetFontCacheCharCount(int count) {
  // Zero means that BuildFont chooses the size itself; a negative count is treated the same way.
  Fonts.Params.CacheCharCount = count < 0 ? 0 : count;
  return 0;
}
int GetFontCacheCharCount() { return Fonts.Params.CacheCharCount; }
int SetFontCacheUsePremultipliedAlpha(int flag) {
  // Becomes part of the cached pixels, so each font keeps the form it was built with.
  Fonts.Params.UsePremultipliedAlpha = flag != 0;
  return 0;
}
int GetFontCacheUsePremultipliedAlpha() { return Fonts.Params.UsePremultipliedAlpha; }

// Default-font settings: before start-up only recorded; afterwards the default font follows.
namespace {
// The setters have already stored their value when they call this. Clearing the known flag matters
// even before start-up, since the normalised copy would otherwise outlive the change.
int DefaultChanged() {
  Fonts.DefaultNormalKnown = 0;
  return Fonts.Running ? EnsureDefaultFont() : 0;
}
}  // namespace

// Null means the default face. The Given mark, here and in the setters below, stops
// InitializeFontSystem from overwriting a value set before start-up.
int SetDefaultFontFace(const char* face) {
  StrCopyN(Fonts.Default.Face, face != nullptr ? face : "", static_cast<int>(sizeof(Fonts.Default.Face)) - 1);
  Fonts.Default.FaceGiven = 1;
  return DefaultChanged();
}
int SetDefaultFontSize(int size) {
  Fonts.Default.Size = size;
  Fonts.Default.SizeGiven = 1;
  return DefaultChanged();
}
int SetDefaultFontThickness(int thickness) {
  Fonts.Default.Thickness = thickness;
  Fonts.Default.ThicknessGiven = 1;
  return DefaultChanged();
}
int SetDefaultFontType(int type) {
  Fonts.Default.Type = type;
  Fonts.Default.TypeGiven = 1;
  return DefaultChanged();
}
// -1 is stored as it is and means automatic: it is resolved against the engine's character set
// each time the normalised settings are worked out.
int SetDefaultFontCharSet(int charSetIndex) {
  Fonts.Default.CharSetIndex = charSetIndex;
  Fonts.Default.CharSetGiven = 1;
  return DefaultChanged();
}
// A size above 1 also turns the default type into an edge type when the font is made; the stored
// type itself stays as given.
int SetDefaultFontEdgeSize(int edgeSize) {
  Fonts.Default.EdgeSize = edgeSize;
  Fonts.Default.EdgeGiven = 1;
  return DefaultChanged();
}
int SetDefaultFontItalic(int italic) {
  Fonts.Default.Italic = italic != 0;
  Fonts.Default.ItalicGiven = 1;
  return DefaultChanged();
}
// Spacing is added between glyphs at draw time and is not part of the cached pixels, so the live
// font is updated in place and not rebuilt.
int SetDefaultFontSpacing(int spacing) {
  Fonts.Default.Spacing = spacing;
  Fonts.Default.SpacingGiven = 1;
  if (FontHandleData* font = LookupReadyRecord<FontHandleData>(Fonts.DefaultHandle, HandleType::Font)) font->Spacing = spacing;
  return 0;
}
// Stores seven settings before a single DefaultChanged, so a running system rebuilds the default
// font at most once instead of once for each setter.
int SetDefaultFont(const char* face, int size, int thickness, int type, int charSetIndex, int edgeSize, int italic) {
  DefaultFontSettings& d = Fonts.Default;
  StrCopyN(d.Face, face != nullptr ? face : "", static_cast<int>(sizeof(d.Face)) - 1);
  d.Size = size;
  d.Thickness = thickness;
  d.Type = type;
  d.CharSetIndex = charSetIndex;
  d.EdgeSize = edgeSize;
  d.Italic = italic != 0;
  d.FaceGiven = d.SizeGiven = d.ThicknessGiven = d.TypeGiven = d.CharSetGiven = d.EdgeGiven = d.ItalicGiven = 1;
  return DefaultChanged();
}

// Brings changed cache parameters to existing fonts while the program's handle values stay usable.
// Each font's lost flag is set by the release and is not registered again on the new one.
int RecreateAllFonts() {
  if (!Fonts.Running) return -1;
  // Walk a copy of the live handles: each is released and made again under the same value.
  int handles[FontHandleMax];
  int count = 0;
  HandleListNode* head = GetHandleListHead(HandleType::Font);
  // The list has an end node as well as a head: the test of node->Next leaves that end node out.
  for (HandleListNode* node = head != nullptr ? head->Next : nullptr; node != nullptr && node->Next != nullptr && count < FontHandleMax;
       node = node->Next) {
    handles[count++] = node->Handle;
  }
  for (int i = count - 1; i >= 0; --i) {  // the list is newest first: slot order is oldest first
    FontHandleData* font = LookupReadyRecord<FontHandleData>(handles[i], HandleType::Font);
    if (font == nullptr) continue;
    // The name must be copied, since the record holding it is released before the new font is
    // made.
    char face[256];
    StrCopyN(face, font->FaceName, static_cast<int>(sizeof(face)) - 1);
    // The stored values are already resolved, so they pass NormaliseRequest again unchanged, apart
    // from anti-aliasing if the screen has since become 8-bit.
    BuildRequest r = {font->Size, font->Thickness, font->Type, font->CharSetIndex,
                      HasEdge(font->Type) ? font->EdgeSize : -1, font->Italic, Fonts.Params, face};
    int spacing = font->Spacing;
    // Read before the release, because the release may change Fonts.DefaultHandle through the
    // registered notification.
    bool wasDefault = handles[i] == Fonts.DefaultHandle;
    ReleaseHandle(handles[i]);
    int again = CreateFontWith(r, handles[i], 0);
    // A font that cannot be made again is gone; the remaining ones are still processed.
    if (again < 0) continue;
    if (FontHandleData* f = LookupRecord<FontHandleData>(again, HandleType::Font)) f->Spacing = spacing;
    if (wasDefault) {
      Fonts.DefaultHandle = again;
      SetHandleDeleteNotify(again, &Fonts.DefaultHandle);
    }
  }
  return 0;
}

// Acts only before start-up. Once the system runs, the rasteriser belongs to InitializeFontSystem
// and TerminateFontSystem, and this pair leaves it alone.
int PrepareFontSystem() {
  if (!Fonts.Running) PlatformFontPrepare();
  return 0;
}

int EndFontSystemPreparation() {
  if (!Fonts.Running) PlatformFontEnd();
  return 0;
}

int InitializeFontSystem() {
  if (Fonts.Running) return -1;
  if (PlatformFontStart() != 0) return WriteLogLine("フォントシステムの初期化に失敗しました\n");
  if (RegisterHandleType(HandleType::Font, static_cast<int>(sizeof(FontHandleData)), FontHandleMax, CreateFontRecord,
                         DeleteFontHandleData, "フォント") != 0) {
    PlatformFontEnd();
    return -1;
  }
  DefaultFontSettings& d = Fonts.Default;
  if (!d.FaceGiven) d.Face[0] = '\0';
  if (!d.TypeGiven) d.Type = 0;
  if (!d.SizeGiven) d.Size = 16;
  if (!d.ThicknessGiven) d.Thickness = 6;
  if (!d.CharSetGiven) d.CharSetIndex = CurrentCharSetIndex();
  if (!d.EdgeGiven) d.EdgeSize = 1;
  if (!d.ItalicGiven) d.Italic = 0;
  if (!d.SpacingGiven) d.Spacing = 0;
  Fonts.DefaultNormalKnown = 0;
  Substituted.Count = 0;  // a new log names them again
  for (int i = 0; i < 256; ++i) GlyphBitCount[i] = static_cast<uint8_t>(__builtin_popcount(static_cast<unsigned>(i)));
  Fonts.Running = 1;
  Fonts.DefaultHandle = -1;
  // The default font is made when it is first used, as handle -2 always is: a program that
  // brings its own fonts pays nothing for it at start-up.
  ResetAllFonts(0);
  return 0;
}

// The order matters: fonts are released while their type is still registered and the rasteriser
// still runs, since DeleteFontHandleData destroys rasteriser fonts. The default settings and their
// Given marks survive, so a later start-up keeps them.
int TerminateFontSystem() {
  if (!Fonts.Running) return -1;
  ResetAllFonts(0);
  UnregisterHandleType(HandleType::Font);
  Fonts.Running = 0;
  Fonts.DefaultHandle = -1;
  PlatformFontEnd();
  return 0;
}

// ---------------------------------------------------------------- Glyph cache

namespace {

int MakeGlyphCacheTexture(int handle) {
  FontHandleData* font = LookupRecord<FontHandleData>(handle, HandleType::Font);
  if (font == nullptr) return -1;
  if (font->CacheLost != 1) return 0;
  ReleaseCacheGraphs(font);
  GraphCreateSettings settings = CacheGraphSettings(font);
  bool edged = HasEdge(font->Type);
  int width = font->CacheWidth * (edged ? 2 : 1);
  // The font stays marked lost until the whole cache stands, so the next draw tries again.
  int cache = CreateEmptyGraphWithSettings(width, font->CacheHeight, &settings);
  if (cache < 0) return -1;
  int edge = edged ? DeriveGraph(font->CacheWidth, 0, font->CacheWidth, font->CacheHeight, cache) : -1;
  if ((edged && (edge < 0 || SetGraphLostFlag(edge, &font->EdgeLost) != 0)) ||
      SetGraphLostFlag(cache, &font->CacheLost) != 0) {
    if (edge >= 0) ReleaseGraph(edge);
    ReleaseGraph(cache);
    font->CacheLost = 1;
    return -1;
  }
  font->CacheGraph = cache;
  font->EdgeGraph = edge;
  ResetGlyphCache(handle);
  return 0;
}

}  // namespace

int CreateGlyphCacheTexture(int handle) {
  // A font built on a loading thread makes its cache graphs there: until they are wholly
  // made and noted in the font, the main thread's delete of all graphs must not free them.
  if (!IsOnAsyncWorker()) return MakeGlyphCacheTexture(handle);
  LockHandleType(HandleType::Graph);
  int result = MakeGlyphCacheTexture(handle);
  UnlockHandleType(HandleType::Graph);
  return result;
}

// Empties the tables, not the pixels: RasteriseGlyphs clears a cell before writing to it.
// GlyphCapacity must be set beforehand, since it decides how many records get a cell.
int ResetGlyphCache(int handle) {
  FontHandleData* font = LookupRecord<FontHandleData>(handle, HandleType::Font);
  if (font == nullptr) return -1;
  memset(font->CodeTable, 0, sizeof(font->CodeTable));
  memset(font->Glyphs, 0, sizeof(font->Glyphs));
  // Each record keeps its cell number for as long as the cache stands; only the character shown in
  // it changes. The record after the last one gets -1 as an end mark.
  for (int i = 0; i < font->GlyphCapacity; ++i) font->Glyphs[i].Cell = i;
  font->Glyphs[font->GlyphCapacity].Cell = -1;
  font->NextGlyph = 0;
  return 0;
}

FontCharEntry DoubleByteCharEntry(unsigned char first, unsigned char second) {
  return FontCharEntry{GlyphCodeDoubleByteMark | first | static_cast<uint32_t>(second) << 8};
}

FontCharEntry CodePointCharEntry(uint32_t codePoint) { return FontCharEntry{codePoint}; }

int GlyphCodeHomeSlot(uint32_t code) { return static_cast<int>((code * 2654435761u) >> (32 - GlyphCodeSlotBits)); }

namespace {

// ---------------------------------------------------------------- The code table

int NextSlot(int slot) { return (slot + 1) & (GlyphCodeSlots - 1); }

// The slot that holds code, or the empty one where it would go (the table is never full).
int FindCodeSlot(const FontHandleData* font, uint32_t code) {
  int slot = GlyphCodeHomeSlot(code);
  while (font->CodeTable[slot].Glyph != GlyphCodeEmpty && font->CodeTable[slot].Code != code) slot = NextSlot(slot);
  return slot;
}

void PutCode(FontHandleData* font, uint32_t code, int16_t glyph) {
  GlyphCodeEntry& entry = font->CodeTable[FindCodeSlot(font, code)];
  entry.Code = code;
  entry.Glyph = glyph;
}

// Takes code out of the table. The entries after it in its run move back into the gap when
// their home slot allows, so that every entry stays reachable from its home without markers.
void RemoveCode(FontHandleData* font, uint32_t code) {
  int gap = FindCodeSlot(font, code);
  if (font->CodeTable[gap].Glyph == GlyphCodeEmpty) return;
  for (int next = NextSlot(gap); font->CodeTable[next].Glyph != GlyphCodeEmpty; next = NextSlot(next)) {
    int home = GlyphCodeHomeSlot(font->CodeTable[next].Code);
    bool homeAfterGap = gap <= next ? (home > gap && home <= next) : (home > gap || home <= next);
    if (homeAfterGap) continue;
    font->CodeTable[gap] = font->CodeTable[next];
    gap = next;
  }
  font->CodeTable[gap] = GlyphCodeEntry{0, GlyphCodeEmpty};
}

int16_t GlyphRef(const FontHandleData* font, const GlyphRecord* r) { return static_cast<int16_t>(r - font->Glyphs + 1); }

bool IsHalfSpace(uint32_t code) { return code == 0x20 || code == (GlyphCodeDoubleByteMark | 0x20); }
bool IsFullSpace(uint32_t code) { return code == 0x3000 || code == (GlyphCodeDoubleByteMark | 0x4081); }

}  // namespace

GlyphRecord* FindCachedGlyph(FontHandleData* font, const FontCharEntry* entry) {
  int16_t glyph = font->CodeTable[FindCodeSlot(font, entry->Code)].Glyph;
  return glyph > 0 ? &font->Glyphs[glyph - 1] : nullptr;
}

int CacheStringGlyphs(int length, const char* text, int handle, FontCharEntry* entries, int* count) {
  FontHandleData* font = LookupFont(handle);
  if (font == nullptr || text == nullptr || entries == nullptr) return -1;
  int total = static_cast<int>(strlen(text));
  int n = total;
  if (length != -1 && length < n) n = length;
  if (n < 0) n = 0;
  static FontCharEntry smallNew[256];
  FontCharEntry* fresh = n <= 256 ? smallNew : static_cast<FontCharEntry*>(UM_ALLOC(static_cast<size_t>(n) * sizeof(FontCharEntry)));
  if (fresh == nullptr) return -1;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  int charset = TextCharset(font);
  int entryCount = 0, freshCount = 0;
  for (int i = 0; i < n;) {
    // A character that starts within the count is taken whole, even past the count's end
    // (but never past the terminator).
    FontCharEntry e;
    if (charset == EngineCharset_Utf8) {
      uint32_t codePoint;
      i += DecodeUtf8(text + i, static_cast<size_t>(total - i), &codePoint);
      e = CodePointCharEntry(codePoint);
    } else {
      int step = CharLengthAt(text + i, charset);
      e = DoubleByteCharEntry(bytes[i], step == 2 ? bytes[i + 1] : 0);
      i += step;
    }
    entries[entryCount++] = e;
    int slot = FindCodeSlot(font, e.Code);
    if (font->CodeTable[slot].Glyph == GlyphCodeEmpty && freshCount < font->GlyphCapacity) {
      font->CodeTable[slot] = GlyphCodeEntry{e.Code, GlyphCodePending};  // so that a repeat is collected once
      fresh[freshCount++] = e;
    }
  }
  for (int i = 0; i < freshCount; ++i) RemoveCode(font, fresh[i].Code);
  if (freshCount > 0) RasteriseGlyphs(font->Header.Handle, freshCount, fresh);
  if (fresh != smallNew) UM_FREE(fresh);
  if (count != nullptr) *count = entryCount;
  return 0;
}

namespace {

// Outline patterns for edge sizes 2..4 (size 1 is the eight neighbours, above 4 the square).
const char* const EdgePattern2[] = {".###.", "#####", "#####", "#####", ".###."};
const char* const EdgePattern3[] = {"...#...", ".#####.", ".#####.", "#######", ".#####.", ".#####.", "...#..."};
const char* const EdgePattern4[] = {"..#####..", ".#######.", "#########", "#########", "#########",
                                    "#########", "#########", ".#######.", "..#####.."};

// Tells whether a pixel at this offset from an inked one belongs to the outline. For e = 2 the
// offset (-2, -2) reads row 0, column 0, a dot, so the corner stays open and the outline looks
// round.
bool InEdgePattern(int e, int dx, int dy) {  // dx, dy in -e..e
  if (e == 1) return dx != 0 || dy != 0;
  if (e > 4) return true;
  const char* const* rows = e == 2 ? EdgePattern2 : e == 3 ? EdgePattern3 : EdgePattern4;
  return rows[dy + e][dx + e] == '#';
}

// A glyph's coverage as levels (or bits), width x height, row-major.
struct Coverage {
  int Width, Height;
  int TopLevel;  // 1 for one bit, 16 or 64
  // Row-major values in 0..TopLevel. RasteriseGlyphs allocates and frees the block; the two
  // writers only read it.
  uint8_t* Levels;
};

// Puts the level into the top bits of each channel, for premultiplied pixels. A 4-bit level 8
// becomes 0x80 in an 8-bit channel; a channel narrower than the level stays 0. The full level, 16
// or 64, does not fit the bits, so callers handle it separately.
uint32_t ChannelsAt(const PixelFormat& f, uint32_t v, int levelBits) {
  auto put = [&](int shift, int bits) { return bits >= levelBits ? v << (shift + bits - levelBits) : 0u; };
  return put(f.RedShift, f.RedBits) | put(f.GreenShift, f.GreenBits) | put(f.BlueShift, f.BlueBits) |
         put(f.AlphaShift, f.AlphaBits);
}

// Repeats the table value in four 8-bit channels: level 32 gives 127 in each. It suits the
// 64-level case, which comes only with a 32-bit cache.
uint32_t TableInChannels(const PixelFormat& f, int v) {
  uint32_t t = GlyphLevelAlpha[v];
  return (t << f.RedShift) | (t << f.GreenShift) | (t << f.BlueShift) | (t << f.AlphaShift);
}

// Has no bounds check; WriteToCacheImage clips to the cell before calling. Formats other than two
// bytes are written as four.
void PutPixel(RawImage* image, int x, int y, uint32_t value) {
  uint8_t* p = image->Pixels + static_cast<ptrdiff_t>(y) * image->Pitch + static_cast<ptrdiff_t>(x) * image->Format.BytesPerPixel;
  if (image->Format.BytesPerPixel == 2) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
  } else {
    memcpy(p, &value, 4);
  }
}

// Writes coverage into the texture cache's image: body at (x, y), outline at x + CacheWidth.
void WriteToCacheImage(FontHandleData* font, const Coverage& c, int e, int x, int y, int cellX, int cellY) {
  RawImage* image = &font->CacheImage;
  const PixelFormat& f = image->Format;
  uint32_t white = f.RedMask | f.GreenMask | f.BlueMask;
  uint32_t alpha = f.AlphaMask;
  uint32_t all = f.BytesPerPixel == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  // Shifts that bring a 4-bit or 6-bit level to the top of the alpha channel: with 8 alpha bits at
  // shift 24 they are 28 and 26.
  int s16 = f.AlphaShift + f.AlphaBits - 4, s64 = f.AlphaShift + f.AlphaBits - 6;
  bool pm = font->UsePremultipliedAlpha != 0;
  int top = c.TopLevel;
  // Only the cell (past its one-pixel margin) is written.
  int limitX = cellX + font->CellSize, limitY = cellY + font->CellSize;
  if (limitY > image->Height) limitY = image->Height;
  if (e == 0) {
    bool argb4 = f.BytesPerPixel == 2 && f.AlphaMask == 0xF000u;
    for (int gy = 0; gy < c.Height; ++gy) {
      if (y + gy >= limitY) break;
      for (int gx = 0; gx < c.Width; ++gx) {
        if (x + gx >= limitX) break;
        uint32_t v = c.Levels[gy * c.Width + gx];
        uint32_t out;
        if (top == 1) {
          out = v ? (white | alpha) : (pm ? 0 : white);
        } else if (top == 16 && argb4) {
          // Premultiplied, level 8 becomes 0x8888; level 16 would overflow the multiplication, so
          // it is written as 0xFFFF. Otherwise the alpha nibble comes from v * 4096 - 1 while the
          // colour stays white: level 8 gives 0x7FFF and level 16 gives 0xFFFF.
          out = pm ? (v == 16 ? 0xFFFFu : v * 0x1111u) : (v == 0 ? 0x0FFFu : v * 4096u - 1);
        } else if (top == 16) {
          // The same idea for other formats. With a shift of 28, level 16 wraps to 0 in 32 bits
          // and the subtraction then gives all ones, which is full alpha.
          out = pm ? (v == 16 ? all : v == 0 ? 0 : ChannelsAt(f, v, 4)) : (v == 0 ? white : (white | ((v << s16) - 1)));
        } else {
          // One is subtracted before the shift so that level 64 still fits six bits: it gives 63
          // << 26, an alpha of 252, and level 33 gives 128.
          out = pm ? (v == 64 ? all : v == 0 ? 0 : ChannelsAt(f, v, 6)) : (v == 0 ? white : (white | ((v - 1) << s64)));
        }
        PutPixel(image, x + gx, y + gy, out);
      }
    }
    return;
  }
  // Edge fonts: body B and outline E over the region with the glyph at (e, e).
  int rw = c.Width + 2 * e, rh = c.Height + 2 * e;
  size_t area = static_cast<size_t>(rw) * static_cast<size_t>(rh);
  // One block holds both planes, body first and outline behind it, so a single free at the end
  // releases both.
  uint8_t* b = static_cast<uint8_t*>(UM_CALLOC(area * 2));
  if (b == nullptr) FatalError("アンチエイリアス文字取得用バッファの確保に失敗しました");
  uint8_t* edge = b + area;
  for (int gy = 0; gy < c.Height; ++gy) {
    for (int gx = 0; gx < c.Width; ++gx) {
      int v = c.Levels[gy * c.Width + gx];
      if (v == 0) continue;
      b[(gy + e) * rw + gx + e] = static_cast<uint8_t>(v);
      for (int dy = -e; dy <= e; ++dy) {
        for (int dx = -e; dx <= e; ++dx) {
          if (!InEdgePattern(e, dx, dy)) continue;
          uint8_t& o = edge[(gy + e + dy) * rw + gx + e + dx];
          // Adds each neighbour's coverage to what is still uncovered, so the sum cannot pass the
          // top level. With 16 levels, three neighbours of level 8 take a pixel from 0 to 8, 12
          // and 14.
          o = top == 1 ? 1 : static_cast<uint8_t>(o + ((top - o) * v) / top);
        }
      }
    }
  }
  int half = font->CacheWidth;
  for (int ry = 0; ry < rh; ++ry) {
    if (y + ry >= limitY) break;
    for (int rx = 0; rx < rw; ++rx) {
      if (x + rx >= limitX) break;
      int bv = b[ry * rw + rx], ev = edge[ry * rw + rx];
      // In the premultiplied cases below, zero pixels are skipped instead of written, because
      // RasteriseGlyphs has already cleared the cell to zero.
      bool setBody = true, setOutline = true;
      uint32_t body = 0, outline = 0;
      if (top == 1) {
        if (!pm) {
          body = bv ? (white | alpha) : white;
          // The outline is left out under the body, so the two layers do not cover the same pixel.
          outline = bv ? white : (ev ? (white | alpha) : white);
        } else {
          body = bv ? (white | alpha) : 0;
          outline = bv ? 0 : (ev ? (white | alpha) : 0);
        }
      } else if (top == 16) {
        if (!pm) {
          body = bv == 16 ? (((16u << s16) - 1) | white) : bv ? (((static_cast<uint32_t>(bv) << s16) - 1) | white) : white;
          // Only a fully covered body pixel removes the outline. Under a partly covered one it
          // stays, so the soft rim of the letter blends into the outline colour and not into the
          // background.
          outline = bv == 16 ? white : ev ? (((static_cast<uint32_t>(ev) << s16) - 1) | white) : white;
        } else if (bv == 16) {
          body = all;
          outline = 0;
        } else {
          setBody = bv != 0;
          body = ChannelsAt(f, static_cast<uint32_t>(bv), 4);
          setOutline = ev != 0;
          outline = ev == 16 ? all : ChannelsAt(f, static_cast<uint32_t>(ev), 4);
        }
      } else {
        if (!pm) {
          body = bv == 64 ? (white | alpha) : bv ? (white | (static_cast<uint32_t>(GlyphLevelAlpha[bv]) << f.AlphaShift)) : white;
          outline = bv == 64 ? white : ev ? (white | (static_cast<uint32_t>(GlyphLevelAlpha[ev]) << f.AlphaShift)) : white;
        } else if (bv == 64) {
          body = all;
          outline = 0;
        } else {
          setBody = bv != 0;
          body = TableInChannels(f, bv);
          setOutline = ev != 0;
          outline = ev == 64 ? all : TableInChannels(f, ev);
        }
      }
      if (setBody) PutPixel(image, x + rx, y + ry, body);
      // The outline goes to the same cell position in the right half of the image.
      if (setOutline) PutPixel(image, half + x + rx, y + ry, outline);
    }
  }
  UM_FREE(b);
}

// Writes coverage into the memory cache at the cell's rows (no margin).
void WriteToMemoryCache(FontHandleData* font, const Coverage& c, int e, const uint8_t* bits, int bitsPitch, int cell) {
  uint8_t* base = font->MemoryCache + static_cast<size_t>(cell) * static_cast<size_t>(font->CellSize) * static_cast<size_t>(font->MemoryCachePitch);
  int cellSize = font->CellSize;
  if (font->Type == FontTypeNormal) {
    // The shorter of the two pitches is copied, so neither the rasteriser's row nor the cell's row
    // is overrun.
    int bytes = bitsPitch < font->MemoryCachePitch ? bitsPitch : font->MemoryCachePitch;
    for (int gy = 0; gy < c.Height && gy < cellSize; ++gy) memcpy(base + gy * font->MemoryCachePitch, bits + gy * bitsPitch, static_cast<size_t>(bytes));
    return;
  }
  // Returns null outside the cell, which drops outline pixels that would otherwise land in a
  // neighbouring cell or row.
  auto at = [&](int px, int py) -> uint8_t* {
    if (px < 0 || py < 0 || px >= cellSize || py >= cellSize) return nullptr;
    return base + py * font->MemoryCachePitch + px;
  };
  bool edged = HasEdge(font->Type);
  for (int gy = 0; gy < c.Height; ++gy) {
    for (int gx = 0; gx < c.Width; ++gx) {
      int v = c.Levels[gy * c.Width + gx];
      if (v == 0) continue;
      int px = gx + e, py = gy + e;
      if (font->Type == FontTypeEdge) {
        // One-bit edge fonts mark the body 1 and the outline 2. The body wins whichever comes
        // first: it overwrites a 2, and the outline step leaves a 1 alone.
        if (uint8_t* p = at(px, py)) *p = 1;
        for (int dy = -e; dy <= e; ++dy)
          for (int dx = -e; dx <= e; ++dx)
            if (InEdgePattern(e, dx, dy))
              if (uint8_t* p = at(px + dx, py + dy)) {
                if (*p != 1) *p = 2;
              }
        continue;
      }
      // Levels 1..16 are stored as 0..15: 16 becomes 15 and 8 becomes 7. The clamp catches
      // 64-level values below 4, which shift down to 0.
      int level = (c.TopLevel == 64 ? v >> 2 : v) - 1;  // the memory cache keeps 16 levels
      if (level < 0) level = 0;
      // Low four bits hold the body, high four the outline; StageMemoryGlyph separates them again.
      if (uint8_t* p = at(px, py)) *p = static_cast<uint8_t>((*p & 0xF0) | level);
      if (!edged) continue;
      for (int dy = -e; dy <= e; ++dy)
        for (int dx = -e; dx <= e; ++dx)
          if (InEdgePattern(e, dx, dy))
            if (uint8_t* p = at(px + dx, py + dy)) {
              // Here the outline keeps the strongest neighbour instead of adding them up as the
              // texture cache does.
              if ((*p >> 4) < level) *p = static_cast<uint8_t>((*p & 0x0F) | (level << 4));
            }
    }
  }
}

// One character's glyph from the rasteriser: a code point, or a double-byte charset's code
// (lead byte * 256 + trail byte) as the font's charset has it.
int RasteriseEntry(PlatformFont* face, const FontCharEntry& entry, int format, PlatformGlyphMetrics* gm, void* buffer,
                   size_t bufferSize) {
  if ((entry.Code & GlyphCodeDoubleByteMark) == 0)
    return PlatformFontGetCodePointGlyph(face, entry.Code, format, gm, buffer, bufferSize);
  unsigned int first = entry.Code & 0xFFu, second = (entry.Code >> 8) & 0xFFu;
  unsigned int code = second != 0 ? first << 8 | second : first;
  return PlatformFontGetGlyph(face, code, format, gm, buffer, bufferSize);
}

}  // namespace

GlyphRecord* RasteriseGlyphs(int handle, int count, const FontCharEntry* entries) {
  if (!IsGraphicsDeviceReady() && !Fonts.Running) return nullptr;
  FontHandleData* font = LookupRecord<FontHandleData>(handle, HandleType::Font);
  if (font == nullptr || font->Rasteriser == nullptr || entries == nullptr) return nullptr;
  PlatformTextMetrics tm;
  PlatformFontGetMetrics(font->Rasteriser, &tm);
  int e = HasEdge(font->Type) ? font->EdgeSize : 0;
  int m = SupersampleFactor(font->Type);
  bool levels = IsAntialiased(font->Type);
  int format = PlatformGlyph_Bitmap;
  int top = 1;
  if (levels && m == 1) {
    format = font->CacheBitDepth == 32 ? PlatformGlyph_Gray8 : PlatformGlyph_Gray4;
    top = font->CacheBitDepth == 32 ? 64 : 16;
  } else if (levels) {
    top = font->CacheBitDepth == 32 ? 64 : 16;
  }
  GlyphRecord* last = nullptr;
  for (int k = 0; k < count; ++k) {
    const FontCharEntry& entry = entries[k];
    GlyphRecord* r = &font->Glyphs[font->NextGlyph];
    if (r->InUse) {
      // Only while the table still names this record for the code.
      if (font->CodeTable[FindCodeSlot(font, r->Code)].Glyph == GlyphRef(font, r)) RemoveCode(font, r->Code);
      r->InUse = 0;
    }
    int cell = r->Cell;
    int cx = (cell / font->CellsPerColumn) * font->CellSize, cy = (cell % font->CellsPerColumn) * font->CellSize;
    if (font->UseTextureCache) {
      int w = font->CellSize, h = font->CellSize;
      for (int half = 0; half < (e > 0 ? 2 : 1); ++half) {
        int x = cx + half * font->CacheWidth;
        if (font->UsePremultipliedAlpha || e > 0) {
          ClearRawImageRect(&font->CacheImage, x, cy, w, h);
        } else {
          FillRawImageRect(&font->CacheImage, x, cy, w, h, 255, 255, 255, 0);
        }
      }
    } else {
      memset(font->MemoryCache + static_cast<size_t>(cy) * static_cast<size_t>(font->MemoryCachePitch), 0,
             static_cast<size_t>(font->CellSize) * static_cast<size_t>(font->MemoryCachePitch));
    }
    bool halfSpace = IsHalfSpace(entry.Code);
    bool fullSpace = IsFullSpace(entry.Code);
    PlatformGlyphMetrics gm;
    int size = RasteriseEntry(font->Rasteriser, entry, format, &gm, nullptr, 0);
    if (size < 0) {
      WriteLogLine("GetGlyphOutline 関数が失敗しました\n");
      continue;
    }
    if (halfSpace || fullSpace) {
      r->Width = r->Height = 0;
      r->OffsetX = r->OffsetY = 0;
      r->Advance = static_cast<int16_t>((gm.CellIncX + m / 2) / m);
    } else {
      uint8_t* bitmap = static_cast<uint8_t*>(UM_CALLOC(size > 0 ? static_cast<size_t>(size) : 1));
      if (bitmap == nullptr) FatalError("アンチエイリアス文字取得用バッファの確保に失敗しました");
      if (size > 0 && RasteriseEntry(font->Rasteriser, entry, format, &gm, bitmap, static_cast<size_t>(size)) < 0) {
        UM_FREE(bitmap);
        WriteLogLine("GetGlyphOutline 関数が失敗しました\n");
        continue;
      }
      int pitch = size > 0 ? size / gm.BlackBoxY / 4 * 4 : 0;
      int a = (tm.Ascent - gm.OriginY) % m;
      if (a < 0) a += m;
      r->OffsetX = static_cast<int16_t>((gm.OriginX + m / 4) / m);
      r->OffsetY = static_cast<int16_t>((tm.Ascent - gm.OriginY) / m);
      r->Width = static_cast<int16_t>((gm.BlackBoxX + m - 1) / m);
      r->Height = static_cast<int16_t>((gm.BlackBoxY + a + m - 1) / m);
      r->Advance = static_cast<int16_t>((gm.CellIncX + m / 4) / m);
      if (size == 0) r->Width = r->Height = 0;
      // Coverage per output pixel.
      Coverage c = {r->Width, r->Height, top, nullptr};
      size_t area = static_cast<size_t>(c.Width) * static_cast<size_t>(c.Height);
      c.Levels = static_cast<uint8_t*>(UM_CALLOC(area > 0 ? area : 1));
      if (c.Levels == nullptr) FatalError("文字イメージリサンプリング用バッファの確保に失敗しました");
      if (m == 1) {
        for (int y = 0; y < c.Height; ++y) {
          const uint8_t* row = bitmap + static_cast<ptrdiff_t>(y) * pitch;
          for (int x = 0; x < c.Width; ++x) {
            c.Levels[y * c.Width + x] = format == PlatformGlyph_Bitmap ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
          }
        }
      } else {
        int rowBytes = (gm.BlackBoxX + 7) / 8;
        for (int sy = 0; sy < gm.BlackBoxY; ++sy) {
          int oy = (sy + a) / m;
          if (oy >= c.Height) break;
          const uint8_t* row = bitmap + static_cast<ptrdiff_t>(sy) * pitch;
          uint8_t* out = c.Levels + oy * c.Width;
          for (int k2 = 0; k2 < rowBytes; ++k2) {
            uint8_t byte = row[k2];
            if (m == 4) {
              if (2 * k2 < c.Width) out[2 * k2] = static_cast<uint8_t>(out[2 * k2] + GlyphBitCount[byte >> 4]);
              if (2 * k2 + 1 < c.Width) out[2 * k2 + 1] = static_cast<uint8_t>(out[2 * k2 + 1] + GlyphBitCount[byte & 15]);
            } else if (k2 < c.Width) {
              out[k2] = static_cast<uint8_t>(out[k2] + GlyphBitCount[byte]);
            }
          }
        }
        // m = 4 sums to 0..16, m = 8 to 0..64; scale to the cache's levels.
        for (size_t i = 0; i < area; ++i) {
          if (m == 4 && top == 64) c.Levels[i] = static_cast<uint8_t>(c.Levels[i] * 4);
          if (m == 8 && top == 16) c.Levels[i] = static_cast<uint8_t>(c.Levels[i] >> 2);
        }
      }
      if (font->UseTextureCache) {
        WriteToCacheImage(font, c, e, cx + 1, cy + 1, cx, cy);
      } else {
        // The memory cache's 1-bit type keeps the rasteriser's rows.
        WriteToMemoryCache(font, c, e, bitmap, pitch, cell);
      }
      UM_FREE(c.Levels);
      UM_FREE(bitmap);
      if (font->UseTextureCache && font->CacheGraph >= 0) {
        int w = e > 0 ? r->Width + 2 * e + 1 : font->CellSize + 1;
        int h = e > 0 ? r->Height + 2 * e + 1 : font->CellSize + 1;
        if (cx + w > font->CacheWidth) w = font->CacheWidth - cx;
        if (cy + h > font->CacheHeight) h = font->CacheHeight - cy;
        GraphCreateSettings settings = CacheGraphSettings(font);
        WriteImageToGraphWithSettings(&font->CacheImage, nullptr, cx, cy, cx + w, cy + h, cx, cy, font->CacheGraph,
                                      &settings);
        if (e > 0) {
          WriteImageToGraphWithSettings(&font->CacheImage, nullptr, font->CacheWidth + cx, cy,
                                        font->CacheWidth + cx + w, cy + h, font->CacheWidth + cx, cy,
                                        font->CacheGraph, &settings);
        }
      }
    }
    r->Advance = static_cast<int16_t>(r->Advance + 2 * e);
    r->Width = static_cast<int16_t>(r->Width + 2 * e);
    r->Height = static_cast<int16_t>(r->Height + 2 * e);
    PutCode(font, entry.Code, GlyphRef(font, r));
    r->Code = entry.Code;
    r->InUse = 1;
    font->NextGlyph = font->NextGlyph + 1 >= font->GlyphCapacity ? 0 : font->NextGlyph + 1;
    last = r;
  }
  return last;
}

// ---------------------------------------------------------------- String drawing

namespace {

// Shared by RenderText calls on strings shorter than 257 bytes; longer ones allocate. Two
// renderings must not overlap.
FontCharEntry SmallEntries[257];

// Body and outline brightness: the colours' channels times the draw brightness.
struct TextTint {
  int Body[3];
  int Outline[3];
};

// The cached glyphs are white, so text colour reaches the device as draw brightness. The current
// brightness is multiplied in: a channel of 200 at brightness 128 gives 200 * 128 / 255 = 100.
TextTint MakeTint(int colour, int edgeColour) {
  int br, bg, bb;
  GetDrawBrightness(&br, &bg, &bb);
  TextTint t;
  int r, g, b;
  ColorCodeToRgb(static_cast<uint32_t>(colour), &r, &g, &b);
  t.Body[0] = r * br / 255;
  t.Body[1] = g * bg / 255;
  t.Body[2] = b * bb / 255;
  ColorCodeToRgb(static_cast<uint32_t>(edgeColour), &r, &g, &b);
  t.Outline[0] = r * br / 255;
  t.Outline[1] = g * bg / 255;
  t.Outline[2] = b * bb / 255;
  return t;
}

struct TextPlacement {
  int Draw;           // 0: measure only
  int X, Y;           // integer position
  double FX, FY;      // float position
  // Chooses between X, Y and FX, FY; the other pair is not read.
  int IntegerCoords;
  int Scaled;
  double ScaleX, ScaleY;
};

// Draws one glyph's rectangle of a cache graph (outline or body) at the pen.
void DrawGlyphPiece(FontHandleData* font, int graph, const GlyphRecord* g, int srcX, int srcY, const TextPlacement& p,
                    double pen, int vertical) {
  if (!vertical) {
    if (!p.Scaled) {
      if (p.IntegerCoords) {
        // A glyph beyond the int range of positions is far outside every target.
        int64_t x = static_cast<int64_t>(p.X) + static_cast<int64_t>(pen) + g->OffsetX;
        int64_t y = static_cast<int64_t>(p.Y) + g->OffsetY;
        if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return;
        DrawGraphRect(static_cast<int>(x), static_cast<int>(y), srcX, srcY, g->Width, g->Height, graph, 1, 0);
      } else {
        DrawGraphRectF(static_cast<float>(p.FX + pen + g->OffsetX), static_cast<float>(p.FY + g->OffsetY), srcX, srcY,
                       g->Width, g->Height, graph, 1, 0);
      }
      return;
    }
    // The pen arrives already scaled from RenderText, while offset and size are in font pixels and
    // are scaled here.
    double baseX = p.IntegerCoords ? p.X : p.FX, baseY = p.IntegerCoords ? p.Y : p.FY;
    double x = baseX + pen + p.ScaleX * g->OffsetX, y = baseY + p.ScaleY * g->OffsetY;
    DrawGraphRectStretched(static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + p.ScaleX * g->Width),
                           static_cast<float>(y + p.ScaleY * g->Height), srcX, srcY, g->Width, g->Height, graph, 1);
    return;
  }
  // Turned 90 degrees clockwise: the glyph's top lies along the right edge.
  double baseX = p.IntegerCoords ? p.X : p.FX, baseY = p.IntegerCoords ? p.Y : p.FY;
  // ScaleX applies across the line and ScaleY along it. At x = 100 with a line height of 34, an
  // offset of 2 and a glyph height of 20, the right edge is 132 and the left edge 112.
  double right = baseX + p.ScaleX * (font->LineHeight - g->OffsetY);
  double left = right - p.ScaleX * g->Height;
  double top = baseY + pen + p.ScaleY * g->OffsetX;
  double bottom = top + p.ScaleY * g->Width;
  // The quad call takes a graph and no source rectangle, so the glyph's part is cut out as a
  // temporary graph and released after the draw.
  int derived = DeriveGraph(srcX, srcY, g->Width, g->Height, graph);
  if (derived < 0) return;
  // The quad draw moves texel centres onto pixel centres itself.
  DrawGraphQuad(static_cast<float>(right), static_cast<float>(top), static_cast<float>(right),
                static_cast<float>(bottom), static_cast<float>(left), static_cast<float>(bottom),
                static_cast<float>(left), static_cast<float>(top), derived, 1);
  ReleaseGraph(derived);
}

// Memory-cache glyphs are drawn through a texture of one cell (two for edge fonts: body
// left, outline right), white with the coverage in alpha, refilled for every glyph. Levels
// 0..15 become alpha 17 x level, as the 16-bit texture cache holds them.
struct MemoryGlyphStage {
  int Body, Outline;  // graphs, -1 when none
  RawImage Image;
  GraphCreateSettings Settings;
};

// On failure the stage may be partly built; the caller must close it in either case.
int OpenMemoryGlyphStage(const FontHandleData* font, MemoryGlyphStage* stage) {
  *stage = MemoryGlyphStage{-1, -1, {}, {}};
  GetDefaultGraphCreateSettings(&stage->Settings);
  stage->Settings.NewGraphBitDepth = 32;
  stage->Settings.NewGraphAlpha = 1;
  stage->Settings.UseTransparentColor = 0;
  int cell = font->CellSize, halves = HasEdge(font->Type) ? 2 : 1;
  if (CreateArgb8Image(cell * halves, cell, &stage->Image) != 0) return -1;
  stage->Body = CreateEmptyGraphWithSettings(cell * halves, cell, &stage->Settings);
  if (stage->Body >= 0 && halves == 2) stage->Outline = DeriveGraph(cell, 0, cell, cell, stage->Body);
  return stage->Body >= 0 && (halves == 1 || stage->Outline >= 0) ? 0 : -1;
}

// RenderText also calls this for a stage that was never opened, when the font has a texture cache,
// so it has to cope with an empty image and -1 handles.
void CloseMemoryGlyphStage(MemoryGlyphStage* stage) {
  if (stage->Outline >= 0) ReleaseGraph(stage->Outline);
  if (stage->Body >= 0) ReleaseGraph(stage->Body);
  ReleaseRawImage(&stage->Image);
  stage->Body = stage->Outline = -1;
}

// Fills the stage from the glyph's memory cell and uploads the glyph's part of it.
void StageMemoryGlyph(const FontHandleData* font, const GlyphRecord* g, MemoryGlyphStage* stage) {
  int cell = font->CellSize;
  const uint8_t* base = font->MemoryCache + static_cast<size_t>(g->Cell) * static_cast<size_t>(cell) *
                                                static_cast<size_t>(font->MemoryCachePitch);
  // Only this part is filled and uploaded. Texels outside it may still show the previous glyph.
  int w = g->Width < cell ? g->Width : cell, h = g->Height < cell ? g->Height : cell;
  bool edged = HasEdge(font->Type);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = base + static_cast<size_t>(y) * static_cast<size_t>(font->MemoryCachePitch);
    uint32_t* body = reinterpret_cast<uint32_t*>(stage->Image.Pixels + static_cast<size_t>(y) * stage->Image.Pitch);
    uint32_t* outline = body + cell;
    for (int x = 0; x < w; ++x) {
      uint32_t b = 0, o = 0;
      if (font->MemoryCacheBits == 1) {
        b = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
      } else if (font->Type == FontTypeEdge) {
        b = row[x] == 1 ? 255 : 0;
        o = row[x] == 2 ? 255 : 0;
      } else {
        // Multiplying by 17 spreads 0..15 over the whole alpha range: 15 gives 255 and 7 gives
        // 119.
        b = (row[x] & 0x0Fu) * 17;
        o = (row[x] >> 4) * 17;
      }
      body[x] = b << 24 | 0xFFFFFFu;
      if (edged) outline[x] = o << 24 | 0xFFFFFFu;
    }
  }
  WriteImageToGraphWithSettings(&stage->Image, nullptr, 0, 0, w, h, 0, 0, stage->Body, &stage->Settings);
  if (edged) {
    WriteImageToGraphWithSettings(&stage->Image, nullptr, cell, 0, cell + w, h, cell, 0, stage->Body,
                                  &stage->Settings);
  }
}

// Where a glyph is drawn from: the cache graphs at its cell, or the memory glyph staged.
struct GlyphSource {
  int Body, Outline;
  int X, Y;
};

// For a memory-cache font this refills the one stage, so the glyph must be drawn before the
// function is called for the next one.
GlyphSource GlyphSourceFor(const FontHandleData* font, const GlyphRecord* g, MemoryGlyphStage* stage) {
  if (!font->UseTextureCache) {
    StageMemoryGlyph(font, g, stage);
    return GlyphSource{stage->Body, stage->Outline, 0, 0};
  }
  return GlyphSource{font->CacheGraph, font->EdgeGraph, (g->Cell / font->CellsPerColumn) * font->CellSize + 1,
                     (g->Cell % font->CellsPerColumn) * font->CellSize + 1};
}

// Draws (or with Draw 0 measures) text; returns the pen's final advance or -1.
int RenderText(FontHandleData* font, const TextPlacement& place, const char* text, int colour, int edgeColour,
               int length, int vertical, int* outWidth, int* outHeight) {
  TextPlacement p = place;
  double h = font->HeightAdjust * p.ScaleY;
  if (p.IntegerCoords) {
    if (vertical) p.X -= static_cast<int>(h) / 2; else p.Y -= static_cast<int>(h) / 2;
  } else {
    if (vertical) p.FX -= h * 0.5; else p.FY -= h * 0.5;
  }
  if (!p.Scaled || !font->UseTextureCache) p.ScaleX = p.ScaleY = 1.0;
  double advanceScale = vertical ? p.ScaleY : p.ScaleX;
  if (text == nullptr || text[0] == '\0') return 0;
  int n = static_cast<int>(strlen(text));
  if (length != -1 && length < n) n = length;
  if (n <= 0) return 0;
  FontCharEntry* entries = n < 257 ? SmallEntries : static_cast<FontCharEntry*>(UM_ALLOC(static_cast<size_t>(n) * sizeof(FontCharEntry)));
  if (entries == nullptr) return -1;
  int count = 0;
  if (CacheStringGlyphs(n, text, font->Header.Handle, entries, &count) != 0) {
    if (entries != SmallEntries) UM_FREE(entries);
    return -1;
  }
  double pen = 0;
  if (!p.Draw) {
    for (int i = 0; i < count; ++i) {
      GlyphRecord* g = FindCachedGlyph(font, &entries[i]);
      if (g == nullptr) g = RasteriseGlyphs(font->Header.Handle, 1, &entries[i]);
      if (g != nullptr) pen += (g->Advance + font->Spacing) * advanceScale;
    }
  } else {
    TextTint tint = MakeTint(colour, edgeColour);
    int savedR, savedG, savedB;
    GetDrawBrightness(&savedR, &savedG, &savedB);
    MemoryGlyphStage stage = {-1, -1, {}, {}};
    if (!font->UseTextureCache && OpenMemoryGlyphStage(font, &stage) != 0) {
      CloseMemoryGlyphStage(&stage);
      if (entries != SmallEntries) UM_FREE(entries);
      return WriteLogLine("テキストキャッシュの作成に失敗しました\n");
    }
    bool edge = HasEdge(font->Type) && (font->EdgeGraph >= 0 || !font->UseTextureCache);
    // Horizontal, unscaled text at whole pixels from a texture cache is a run of cached glyph
    // rectangles: drawn straight to the device with the state worked out once for the string
    // (outline and body layers), instead of one clipped draw call per glyph.
    bool run = font->UseTextureCache && !vertical && !p.Scaled && p.IntegerCoords && GetDrawFastPaths();
    GraphRectRun glyphRun;
    int runState = 0;  // 0 not begun, 1 drawing, 2 nothing to draw
    for (int i = 0; i < count; ++i) {
      const FontCharEntry& e = entries[i];
      GlyphRecord* g = FindCachedGlyph(font, &e);
      if (g == nullptr) {
        // Making a glyph writes into the cache graph: the run starts again after it.
        runState = 0;
        g = RasteriseGlyphs(font->Header.Handle, 1, &e);
      }
      if (g == nullptr) {
        WriteLogLine("テキストキャッシュの作成に失敗しました\n");
        if (entries != SmallEntries) UM_FREE(entries);
        SelectDrawBrightness(savedR, savedG, savedB);
        CloseMemoryGlyphStage(&stage);
        return -1;
      }
      bool space = IsHalfSpace(e.Code) || IsFullSpace(e.Code) || (g->Width == 0 && g->Height == 0);
      if (!space) {
        if (run && runState == 0) {
          GraphRunLayer layers[2] = {{font->EdgeGraph, tint.Outline[0], tint.Outline[1], tint.Outline[2]},
                                     {font->CacheGraph, tint.Body[0], tint.Body[1], tint.Body[2]}};
          int begun = BeginGraphRectRun(&glyphRun, edge ? layers : layers + 1, edge ? 2 : 1);
          runState = begun > 0 ? 1 : 2;
          // A cache graph that cannot be drawn as a whole: glyph by glyph, as far as it can be.
          if (begun < 0) run = false;
        }
        if (run) {
          if (runState == 1) {
            GlyphSource src = GlyphSourceFor(font, g, &stage);
            int64_t x = static_cast<int64_t>(p.X) + static_cast<int64_t>(pen) + g->OffsetX;
            int64_t y = static_cast<int64_t>(p.Y) + g->OffsetY;
            // The outline under the body, in one pass.
            if (edge) DrawGraphRectPairInRun(&glyphRun, x, y, src.X, src.Y, g->Width, g->Height);
            else DrawGraphRectInRun(&glyphRun, 0, x, y, src.X, src.Y, g->Width, g->Height);
          }
        } else {
          GlyphSource src = GlyphSourceFor(font, g, &stage);
          if (edge) {
            SelectDrawBrightness(tint.Outline[0], tint.Outline[1], tint.Outline[2]);
            DrawGlyphPiece(font, src.Outline, g, src.X, src.Y, p, pen, vertical);
          }
          SelectDrawBrightness(tint.Body[0], tint.Body[1], tint.Body[2]);
          DrawGlyphPiece(font, src.Body, g, src.X, src.Y, p, pen, vertical);
        }
      }
      pen += (g->Advance + font->Spacing) * advanceScale;
    }
    SelectDrawBrightness(savedR, savedG, savedB);
    CloseMemoryGlyphStage(&stage);
  }
  if (outWidth != nullptr) *outWidth = vertical ? font->LineHeight : static_cast<int>(pen);
  if (outHeight != nullptr) *outHeight = vertical ? static_cast<int>(pen) : font->LineHeight;
  if (entries != SmallEntries) UM_FREE(entries);
  return static_cast<int>(pen);
}

// A clip that cannot be read counts as empty, so the text is skipped.
bool IsDrawClipEmpty() {
  int left, top, right, bottom;
  return GetDrawTargetClip(&left, &top, &right, &bottom) != 0 || right <= left || bottom <= top;
}

// Colour codes are kept as ints inside: the same 32 bits.
int DrawTextCore(const TextPlacement& p, const char* text, uint32_t colour, int handle, uint32_t edgeColour,
                 int vertical) {
  if (handle == DefaultFontHandle) {
    EnsureDefaultFont();
    handle = Fonts.DefaultHandle;
  }
  if (text == nullptr || text[0] == '\0' || IsDrawClipEmpty()) return 0;
  // An invalid handle, or one still loading in the background (asked for every frame until
  // it is ready), gives -1 without a line.
  FontHandleData* font = LookupReadyRecord<FontHandleData>(handle, HandleType::Font);
  if (font == nullptr) return -1;
  if (ShouldWaitWhileInactive()) WaitWhileInactive();
  if (font->UseTextureCache && CreateGlyphCacheTexture(handle) != 0) return -1;
  return RenderText(font, p, text, static_cast<int>(colour), static_cast<int>(edgeColour), -1, vertical, nullptr,
                    nullptr) < 0
             ? -1
             : 0;
}

}  // namespace

int DrawTextWithFont(int x, int y, const char* text, uint32_t colour, int handle, uint32_t edgeColour, int vertical) {
  TextPlacement p = {1, x, y, 0, 0, 1, 0, 1, 1};
  return DrawTextCore(p, text, colour, handle, edgeColour, vertical);
}

int DrawTextWithFontF(float x, float y, const char* text, uint32_t colour, int handle, uint32_t edgeColour,
                      int vertical) {
  TextPlacement p = {1, 0, 0, x, y, 0, 0, 1, 1};
  return DrawTextCore(p, text, colour, handle, edgeColour, vertical);
}

int DrawScaledTextWithFont(float x, float y, double scaleX, double scaleY, const char* text, uint32_t colour,
                           int handle, uint32_t edgeColour, int vertical) {
  TextPlacement p = {1, 0, 0, x, y, 0, 1, scaleX, scaleY};
  return DrawTextCore(p, text, colour, handle, edgeColour, vertical);
}

int DrawFormattedTextWithFont(int x, int y, uint32_t colour, int handle, const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length >= static_cast<int>(sizeof(buffer))) {
    // Cut at the buffer's end, but before a character that does not fit whole.
    FontHandleData* font = LookupFont(handle);
    int charset = font != nullptr ? TextCharset(font) : GetEngineCharset();
    buffer[CharBoundaryBefore(buffer, sizeof(buffer) - 1, charset)] = '\0';
  }
  return DrawTextWithFont(x, y, buffer, colour, handle, 0, 0);
}

int GetTextWidthWithFont(const char* text, int length, int handle, int vertical) {
  FontHandleData* font = LookupFont(handle);
  if (font == nullptr) return -1;  // invalid or still loading: no line, as in drawing
  TextPlacement p = {0, 0, 0, 0, 0, 1, 0, 1, 1};
  return RenderText(font, p, text, 0, 0, length, vertical, nullptr, nullptr);
}
