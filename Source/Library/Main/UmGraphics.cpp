// ----------------------------------------------------------------------------
// UmGraphics - graph handles: texture sets, tiles, upload, derived graphs, deletion and
// the restore after a device rebuild.
// Depends on: UmHandle, UmMemory, UmLog, UmBaseFunc, UmFile, UmImageLoad (decoding),
// UmBaseImage (ConvertPixels), UmASyncLoad (background loads), UmSoftDevice (textures),
// UmGraphicsBase.
//
// A picture is cut into power-of-two tiles no larger than the texture limit; each graph
// lists the pieces of the tiles it covers, so derived graphs are only a new list over the
// same textures. On the software device textures are memory that is written by locking,
// so no staging textures are needed.
// ----------------------------------------------------------------------------
#include "UmGraphics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "UmASyncLoad.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmSoftBands.h"

namespace {

// Bounds the column and row arrays on the stack in CreateTextureSet. DivideTextureSide gives up
// with -1 when a side needs more tiles, so with a limit of 256 texels a side can be at most 64 *
// 256 = 16384 pixels.
constexpr int MaxTilesPerSide = 64;

// Settings is the template that the creation functions copy or read. Registered gates creation and
// the bulk deletions, because without the handle type there is no list to work on. A
// RestoreCallback that is set replaces the default restore entirely rather than running beside it.
struct GraphModuleState {
  GraphCreateSettings Settings;
  int Registered;
  int (*RestoreCallback)();
};

// Whatever is not named here stays zero, and the zeros have meanings: NewGraphBitDepth 0 follows
// the screen depth, MaxTextureSize 0 adds no limit of its own, and DiscardRestoreSource 0 keeps
// what a rebuild needs. The default key colour is black.
GraphCreateSettings DefaultCreateSettings() {
  GraphCreateSettings s = {};
  s.TransparentColor = 0;
  s.UseTransparentColor = 1;
  s.UseAlphaTest = 1;
  s.ManagedTexture = 1;
  return s;
}

GraphModuleState Graphs = {DefaultCreateSettings(), 0, nullptr};

// ---------------------------------------------------------------- Records

size_t RecordSizeFor(int drawTiles) {
  // The record already has room for GraphInlineDrawTiles pieces, so only the pieces beyond that
  // number add bytes. A graph with fewer pieces still gets the full base size.
  int extra = drawTiles > GraphInlineDrawTiles ? drawTiles - GraphInlineDrawTiles : 0;
  return sizeof(GraphHandleData) + static_cast<size_t>(extra) * sizeof(DrawTile);
}

// For graphs that are still being built or loaded, where LookupGraph, which asks for a ready
// record, is not the right lookup. The pointer must be fetched again after BuildDrawTiles, since
// resizing can move the record.
GraphHandleData* AnyGraph(int handle) { return LookupRecord<GraphHandleData>(handle, HandleType::Graph); }

// The list head is not a graph itself, so walking starts at the node after it. The walkers also
// stop at a node whose Next is null: that last node is an end marker and carries no graph.
HandleListNode* FirstGraphNode() {
  HandleListNode* head = GetHandleListHead(HandleType::Graph);
  return head != nullptr ? head->Next : nullptr;
}

// Handles of every live graph (of one texture set, when given).
int CollectGraphHandles(int* out, const GraphTextureSet* set) {
  // The callers pass a buffer of GraphHandleMax entries, and the count test in the loop keeps the
  // writes inside it. Sets are compared by pointer, so a graph and the graphs derived from it are
  // all found through the set they share.
  int count = 0;
  for (HandleListNode* node = FirstGraphNode(); node != nullptr && node->Next != nullptr && count < GraphHandleMax;
       node = node->Next) {
    const GraphHandleData* graph = static_cast<const GraphHandleData*>(node->Record);
    if (graph != nullptr && (set == nullptr || graph->Textures == set)) out[count++] = node->Handle;
  }
  return count;
}

void ReleaseTextureSet(GraphTextureSet* set) {
  // Each graph over the set holds one reference, so the textures go only with the last graph.
  // Until then a call just lowers the count.
  if (set == nullptr || --set->RefCount > 0) return;
  // The device must drop its binding while the set is still valid memory; after the free below, a
  // remembered pointer would lead nowhere.
  ForgetBoundTexture(set);
  for (int i = 0; i < set->TileCount; ++i) ReleaseSoftTexture(set->Tiles[i].Texture);
  UM_FREE(set);
}

void ReleaseRestoreSource(GraphRestoreSource* source) {
  // Derived graphs share the source of their parent and each holds a reference. The path, both
  // data blocks and both images belong to the source and go with it, whichever of them its Kind
  // made use of.
  if (source == nullptr || --source->RefCount > 0) return;
  if (source->Path != nullptr) UM_FREE(source->Path);
  if (source->Data != nullptr) UM_FREE(source->Data);
  if (source->AlphaData != nullptr) UM_FREE(source->AlphaData);
  ReleaseRawImage(&source->Image);
  ReleaseRawImage(&source->AlphaImage);
  UM_FREE(source);
}

int OnCreateGraph(HandleHeader* header) {
  GraphHandleData* graph = reinterpret_cast<GraphHandleData*>(header);
  graph->MovieHandle = -1;
  return 0;
}

// Runs for each graph handle that is released, also for half-built ones, which is why a creation
// that fails only has to release its handle. Textures, scratch blocks and restore source may each
// still be null at that point.
int OnDeleteGraph(HandleHeader* header) {
  GraphHandleData* graph = reinterpret_cast<GraphHandleData*>(header);
  // A loading thread releases only graphs of failed loads, which were never drawn.
  if (!IsOnAsyncWorker()) {
    // A graph that is being drawn into is first replaced by the screen (-4), and then the queued
    // vertices are drawn. Both must happen before the textures are released below, because the
    // batch may still refer to them.
    if (GetDrawTarget() == graph->Header.Handle) SelectDrawTarget(-4);
    FlushVertexBatch();
  }
  ReleaseTextureSet(graph->Textures);
  graph->Textures = nullptr;
  if (graph->ScratchA != nullptr) UM_FREE(graph->ScratchA);
  if (graph->ScratchB != nullptr) UM_FREE(graph->ScratchB);
  graph->ScratchA = graph->ScratchB = nullptr;
  ReleaseRestoreSource(graph->RestoreSource);
  graph->RestoreSource = nullptr;
  // The flag is the program's own variable, given through SetGraphLostFlag. It is written here at
  // deletion, so it has to outlive the graph or be taken away by setting a null flag first.
  if (graph->LostFlag != nullptr) *graph->LostFlag = 1;
  return 0;
}

// ---------------------------------------------------------------- Texture sets

int BuildSetup(const GraphCreateSettings& s, int alphaChannel, int paletteAlphaTest, GraphSetup* out) {
  // Turns the settings and what is known of the image into the fixed properties of a texture set.
  // The steps build on each other: the depth needs the alpha decision, and the blend graph case
  // comes last because it overrides what was chosen before it.
  GraphSetup g = {};
  g.Hardware = IsGraphicsDeviceReady() ? 1 : 0;
  g.Managed = static_cast<uint8_t>(s.ManagedTexture != 0);
  g.BlendGraph = static_cast<uint8_t>(s.BlendGraph != 0);
  g.MipLevels = 1;  // the software sampler reads level 0 only
  g.PaletteAlphaTest = static_cast<uint8_t>(paletteAlphaTest);
  // A draw target takes its alpha from TargetAlpha and ignores the image's, and it is not managed.
  // Other graphs use either an alpha channel or the alpha test, never both: the key test is
  // dropped as soon as a real channel exists.
  if (s.DrawTarget) {
    g.DrawTarget = 1;
    g.AlphaChannel = static_cast<uint8_t>(s.TargetAlpha != 0);
    g.Managed = 0;
  } else {
    g.AlphaChannel = static_cast<uint8_t>(alphaChannel != 0);
    g.AlphaTest = static_cast<uint8_t>(s.UseAlphaTest != 0 && !alphaChannel);
  }
  int depth = s.NewGraphBitDepth;
  // Without an explicit depth, graphs with alpha get 32 bits and the others follow the screen. On
  // a 16-bit screen an opaque picture therefore becomes 16-bit, while one with an alpha channel
  // becomes 32-bit.
  if (depth != 16 && depth != 32) depth = g.AlphaChannel ? 32 : (GetScreenColorDepth() == 16 ? 16 : 32);
  g.BitDepth = static_cast<uint8_t>(depth);
  // A blend graph carries its values in the alpha channel (WriteImageBody sets RedIsAlpha for it),
  // so it ends up as a 32-bit texture with alpha that cannot be drawn into, whatever the settings
  // above asked for.
  if (g.BlendGraph) {
    g.BitDepth = 32;
    g.AlphaChannel = 1;
    g.DrawTarget = 0;
    g.AlphaTest = 0;
  }
  *out = g;
  return 0;
}

int CreateTextureSet(int width, int height, const GraphSetup& setup, const GraphCreateSettings& s,
                     GraphTextureSet** out) {
  int slot = ChooseTextureSlot(setup.AlphaChannel, setup.AlphaTest, setup.BitDepth == 32, setup.DrawTarget);
  int format = GetTextureFormatSlot(slot);
  if (format == DeviceFormat_Unknown)
    return WriteLogLine("指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
  // The settings can only lower the device's limit. A MaxTextureSize of 0 or one above the limit
  // has no effect, and a device that reports no limit is taken as 256.
  int limit = GetDeviceCaps()->TextureSizeLimit;
  if (limit <= 0) limit = 256;
  if (s.MaxTextureSize > 0 && s.MaxTextureSize < limit) limit = s.MaxTextureSize;
  // Only a draw target on a device without the power-of-two rule may keep its exact size as one
  // texture. This matters because a target cut into several tiles is refused by
  // QueryDrawTargetGraph.
  int divide = !setup.DrawTarget || GetDeviceCaps()->NeedsPowerOfTwo;
  int columns[MaxTilesPerSide], rows[MaxTilesPerSide];
  int columnCount = DivideTextureSide(width, limit, divide, columns, MaxTilesPerSide);
  int rowCount = DivideTextureSide(height, limit, divide, rows, MaxTilesPerSide);
  if (columnCount <= 0 || rowCount <= 0) return WriteLogLine("テクスチャの作成に失敗しました\n");
  int tileCount = columnCount * rowCount;
  // The set and its tiles are one block. The struct already contains the first tile, hence
  // tileCount - 1. The zeroed memory also leaves each Texture null until it is created, which the
  // cleanup after a failure relies on.
  GraphTextureSet* set = static_cast<GraphTextureSet*>(
      UM_CALLOC(sizeof(GraphTextureSet) + static_cast<size_t>(tileCount - 1) * sizeof(TextureTile)));
  if (set == nullptr) return WriteLogLine("グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
  set->RefCount = 1;
  set->FormatSlot = slot;
  set->Setup = setup;
  set->TransparentColor = s.TransparentColor & 0xFFFFFFu;
  set->Width = width;
  set->Height = height;
  set->MipLevels = 1;
  set->TileCount = tileCount;
  // Lays the tiles out row by row. The used size is the part the picture really covers: a picture
  // 500 wide with a limit of 256 gets columns of 256 and 256, and the second one starts at 256 and
  // uses 500 - 256 = 244 texels. The rest is padding.
  int y = 0;
  for (int row = 0; row < rowCount; ++row) {
    int x = 0;
    for (int column = 0; column < columnCount; ++column) {
      TextureTile* tile = &set->Tiles[row * columnCount + column];
      tile->TileX = x;
      tile->TileY = y;
      tile->TextureWidth = columns[column];
      tile->TextureHeight = rows[row];
      tile->UsedWidth = std::min(columns[column], width - x);
      tile->UsedHeight = std::min(rows[row], height - y);
      x += columns[column];
    }
    y += rows[row];
  }
  // Textures are made in a second pass, when TileCount and all positions are set. If one cannot be
  // created, the set can be released as a whole, with its count at 1.
  for (int i = 0; i < tileCount; ++i) {
    TextureTile* tile = &set->Tiles[i];
    tile->Texture = CreateSoftTexture(tile->TextureWidth, tile->TextureHeight, format, setup.DrawTarget);
    if (tile->Texture == nullptr) {
      ReleaseTextureSet(set);
      return WriteLogLine("テクスチャの作成に失敗しました\n");
    }
  }
  *out = set;
  return 0;
}

// The graph's list of tile pieces; the record may move, so the caller looks it up again.
int BuildDrawTiles(int handle) {
  // Cuts the graph's rectangle along the tile borders. The first pass only counts the overlapping
  // tiles so that the record can be resized once, and the second fills the list with the same
  // overlap rule. Both passes must agree, or the list would not fit its record.
  GraphHandleData* graph = AnyGraph(handle);
  if (graph == nullptr || graph->Textures == nullptr) return -1;
  GraphTextureSet* set = graph->Textures;
  int count = 0;
  for (int i = 0; i < set->TileCount; ++i) {
    const TextureTile& t = set->Tiles[i];
    // The ranges are half open, so a tile that only touches the graph's edge is not counted. The
    // test uses the used size, which keeps the padding texels out of any piece.
    if (t.TileX < graph->TextureX + graph->Width && graph->TextureX < t.TileX + t.UsedWidth &&
        t.TileY < graph->TextureY + graph->Height && graph->TextureY < t.TileY + t.UsedHeight)
      ++count;
  }
  if (count == 0) return WriteLogLine("テクスチャ描画情報の作成に失敗しました\n");
  if (ResizeHandleRecord(handle, static_cast<int>(RecordSizeFor(count))) != 0)
    return WriteLogLine("画像描画情報格納用メモリの確保に失敗しました\n");
  // The resize may have moved the record, so the old pointer is dead here. The texture set is a
  // block of its own, and its pointer stays good.
  graph = AnyGraph(handle);
  int n = 0;
  float width = static_cast<float>(graph->Width), height = static_cast<float>(graph->Height);
  for (int i = 0; i < set->TileCount; ++i) {
    TextureTile* t = &set->Tiles[i];
    int left = std::max(t->TileX, graph->TextureX), top = std::max(t->TileY, graph->TextureY);
    int right = std::min(t->TileX + t->UsedWidth, graph->TextureX + graph->Width);
    int bottom = std::min(t->TileY + t->UsedHeight, graph->TextureY + graph->Height);
    if (left >= right || top >= bottom) continue;
    DrawTile* d = &graph->DrawTiles[n++];
    // Example: a graph 100 wide derived at x = 200 from a picture with tiles of 256. The first
    // piece covers 200 to 256, giving DestX 0, SrcX 200 and width 56. The second covers 256 to
    // 300, giving DestX 56, SrcX 0 and width 44.
    d->DestX = left - graph->TextureX;
    d->DestY = top - graph->TextureY;
    d->SrcX = left - t->TileX;
    d->SrcY = top - t->TileY;
    d->PieceWidth = right - left;
    d->PieceHeight = bottom - top;
    float xs[2] = {static_cast<float>(d->DestX), static_cast<float>(d->DestX + d->PieceWidth)};
    float ys[2] = {static_cast<float>(d->DestY), static_cast<float>(d->DestY + d->PieceHeight)};
    // Texture coordinates divide by the full texture size, not the used size. A piece from texel
    // 200 to 256 in a 256 texture runs from 0.78125 to 1.0.
    float us[2] = {static_cast<float>(d->SrcX) / t->TextureWidth,
                   static_cast<float>(d->SrcX + d->PieceWidth) / t->TextureWidth};
    float vs[2] = {static_cast<float>(d->SrcY) / t->TextureHeight,
                   static_cast<float>(d->SrcY + d->PieceHeight) / t->TextureHeight};
    // Bit 0 of the corner number picks left or right and bit 1 picks top or bottom, so the order
    // is top left, top right, bottom left, bottom right.
    for (int c = 0; c < 4; ++c) {
      int ix = c & 1, iy = c >> 1;
      d->Corners[c][0] = xs[ix];
      d->Corners[c][1] = ys[iy];
      d->Corners[c][2] = us[ix];
      d->Corners[c][3] = vs[iy];
      // The diagonal runs from the graph's bottom left to its top right, and a corner lying on it
      // counts as above. For a graph of a single piece the values are 1, 1, 1, 0. The whole
      // graph's size is used, so that pieces agree on one diagonal.
      d->AboveDiagonal[c] = ys[iy] <= height - xs[ix] * height / width ? 1 : 0;
    }
    d->Tile = t;
  }
  graph->DrawTileCount = n;
  return 0;
}

// A new graph over a new texture set of the given size.
int SetUpGraphTextures(int handle, const GraphCreateSettings& s, int width, int height, int alphaChannel,
                       int paletteAlphaTest) {
  GraphSetup setup;
  BuildSetup(s, alphaChannel, paletteAlphaTest, &setup);
  GraphTextureSet* set = nullptr;
  if (CreateTextureSet(width, height, setup, s, &set) < 0) return -1;
  // The new set has no owner until it is stored in the graph, so it must be released here if the
  // record is gone.
  GraphHandleData* graph = AnyGraph(handle);
  if (graph == nullptr) {
    ReleaseTextureSet(set);
    return -1;
  }
  // From here the graph owns the set. If BuildDrawTiles fails, nothing is undone on the spot; the
  // caller releases the handle, and OnDeleteGraph lets the set go.
  graph->Textures = set;
  graph->Width = width;
  graph->Height = height;
  graph->TextureX = graph->TextureY = 0;
  graph->SourceX = graph->SourceY = 0;
  return BuildDrawTiles(handle);
}

// ---------------------------------------------------------------- Upload

uint32_t KeyInSourceLayout(const PixelFormat* format, uint32_t rgb) {
  // The key is kept as 0xRRGGBB, while ConvertPixels gets it in the packed form of the source
  // pixels. One-byte images have no packed colour of their own, so for them the RGB value is
  // passed on unchanged.
  if (format->BytesPerPixel == 1) return rgb;
  return PackColor(format, (rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255, 0);
}

// Repeats the last used column and row into the texel beyond, so that bilinear sampling
// at a tile's edge never reads undefined texels.
void WriteEdgeTexels(TextureTile* tile, int pieceRight, int pieceBottom) {
  SoftTexture* t = tile->Texture;
  int bpp = t->BytesPerPixel;
  if (bpp != 2 && bpp != 4) return;
  // The padding is refreshed only when the write reached the last used column or row; a write in
  // the middle of a tile leaves the border texels as they were. With 244 of 256 columns used,
  // column 244 becomes a copy of column 243.
  bool column = tile->UsedWidth < tile->TextureWidth && pieceRight == tile->UsedWidth;
  bool row = tile->UsedHeight < tile->TextureHeight && pieceBottom == tile->UsedHeight;
  int uw = tile->UsedWidth, uh = tile->UsedHeight;
  if (column)
    for (int y = 0; y < uh; ++y) {
      uint8_t* line = t->Pixels + static_cast<size_t>(y) * t->Pitch;
      memcpy(line + static_cast<size_t>(uw) * bpp, line + static_cast<size_t>(uw - 1) * bpp, bpp);
    }
  if (row) {
    uint8_t* last = t->Pixels + static_cast<size_t>(uh - 1) * t->Pitch;
    // The row below the last used one exists because UsedHeight is smaller than TextureHeight
    // whenever row is set. The texel diagonally beyond the corner needs its own copy, since a
    // bilinear sample at the corner reads it too.
    memcpy(last + t->Pitch, last, static_cast<size_t>(uw) * bpp);
    if (column) memcpy(last + t->Pitch + static_cast<size_t>(uw) * bpp, last + static_cast<size_t>(uw - 1) * bpp, bpp);
  }
}

// useKey and ditherMode come from the settings of the load (a snapshot for loads that run
// in the background), else from the current ones.
int WriteImageBody(const RawImage* image, const RawImage* alpha, int left, int top, int right, int bottom, int destX,
                   int destY, int handle, int useKey, int ditherMode) {
  // Uploads part of an image into a graph of any tile layout. The source rectangle is clipped
  // first, then each piece that it covers is locked, converted and unlocked by itself. The
  // caller's images are only read; what gets freed at the end are the expanded copies made here.
  GraphHandleData* graph = AnyGraph(handle);
  if (graph == nullptr || image == nullptr || image->Pixels == nullptr) return -1;
  RawImage expanded = {}, expandedAlpha = {};
  // Block-compressed images are expanded: the software device has no DXT textures.
  if (image->Format.PixelKind != PixelKind_Plain) {
    if (CopyToPlainForm(image, &expanded) != 0)
      return WriteLogLine("テクスチャへ転送する画像を一時的に格納するメモリ領域の確保に失敗しました\n");
    image = &expanded;
  }
  if (alpha != nullptr && alpha->Pixels != nullptr && alpha->Format.PixelKind != PixelKind_Plain) {
    if (CopyToPlainForm(alpha, &expandedAlpha) != 0) {
      ReleaseRawImage(&expanded);
      return WriteLogLine("テクスチャへ転送する画像を一時的に格納するメモリ領域の確保に失敗しました\n");
    }
    alpha = &expandedAlpha;
  }
  // An alpha image smaller than the colour image is ignored as a whole, because the same source
  // rectangle is read from both and would run past its end.
  if (alpha != nullptr && (alpha->Pixels == nullptr || alpha->Width < image->Width || alpha->Height < image->Height))
    alpha = nullptr;
  // Clip the source rectangle to the image and to the graph.
  if (left < 0) { destX -= left; left = 0; }
  if (top < 0) { destY -= top; top = 0; }
  if (right > image->Width) right = image->Width;
  if (bottom > image->Height) bottom = image->Height;
  // Cutting off pixels left of the graph moves the source edge by the same amount: left 0 with
  // destX -8 becomes left 8 with destX 0, so the remaining pixels still land where they were meant
  // to.
  if (destX < 0) { left -= destX; destX = 0; }
  if (destY < 0) { top -= destY; destY = 0; }
  // This comes after the left and top corrections because it needs the final destX and left. In a
  // graph 100 wide, 90 pixels placed at destX 30 are cut to 70.
  if (right - left > graph->Width - destX) right = left + graph->Width - destX;
  if (bottom - top > graph->Height - destY) bottom = top + graph->Height - destY;
  int result = 0;
  // A rectangle that is empty after clipping is no error: nothing is locked and the result stays
  // 0.
  if (left < right && top < bottom) {
    // A loading thread writes only a graph that is still loading, so never one in the batch.
    if (!IsOnAsyncWorker()) WaitForDrawing();
    GraphTextureSet* set = graph->Textures;
    PixelFormat destFormat;
    for (int i = 0; i < graph->DrawTileCount && result == 0; ++i) {
      DrawTile* d = &graph->DrawTiles[i];
      // The part of the piece the written rectangle covers, in graph coordinates.
      int x0 = std::max(d->DestX, destX), y0 = std::max(d->DestY, destY);
      int x1 = std::min(d->DestX + d->PieceWidth, destX + (right - left));
      int y1 = std::min(d->DestY + d->PieceHeight, destY + (bottom - top));
      // Pieces outside the written rectangle are skipped before the lock, so a small update of a
      // large picture touches only the tiles it meets.
      if (x0 >= x1 || y0 >= y1) continue;
      SoftTexture* texture = d->Tile->Texture;
      if (GetDeviceFormatPixelFormat(texture->Format, &destFormat) != 0) {
        result = WriteLogLine("テクスチャのロックに失敗しました\n");
        break;
      }
      int pitch = 0;
      uint8_t* pixels = LockSoftTexture(texture, &pitch);
      if (pixels == nullptr) {
        result = WriteLogLine("テクスチャのロックに失敗しました\n");
        break;
      }
      ConvertPixelsParams p = {};
      p.DestPixels = pixels;
      p.DestPitch = pitch;
      p.DestFormat = &destFormat;
      p.SourcePixels = image->Pixels;
      p.SourcePitch = image->Pitch;
      p.SourceFormat = &image->Format;
      if (alpha != nullptr) {
        p.AlphaPixels = alpha->Pixels;
        p.AlphaPitch = alpha->Pitch;
        p.AlphaFormat = &alpha->Format;
      }
      // Maps the overlap back to both sides. Say a piece has DestX 56 and SrcX 0, and 30 pixels go
      // to destX 50 from source column 0. The overlap is 56 to 80, so it is written at texel 0
      // from source columns 6 to 30.
      p.DestX = d->SrcX + (x0 - d->DestX);
      p.DestY = d->SrcY + (y0 - d->DestY);
      p.SourceLeft = left + (x0 - destX);
      p.SourceTop = top + (y0 - destY);
      p.SourceRight = p.SourceLeft + (x1 - x0);
      p.SourceBottom = p.SourceTop + (y1 - y0);
      // The key is applied only where the texture can hold the outcome, that is when it has alpha
      // bits, and only when no separate alpha image decides the transparency.
      p.AlphaTest = useKey && destFormat.AlphaBits != 0 && alpha == nullptr;
      p.TransparentColor = KeyInSourceLayout(&image->Format, set->TransparentColor);
      p.DitherMode = ditherMode;
      p.RedIsAlpha = set->Setup.BlendGraph;
      // A failure is noted instead of leaving the loop at once, so the texture is still unlocked.
      // The loop condition then ends the work before the next piece.
      if (ConvertPixels(&p) < 0) result = -1;
      // Edge texels are in tile coordinates: the piece's right and bottom inside the tile.
      WriteEdgeTexels(d->Tile, p.DestX + (x1 - x0), p.DestY + (y1 - y0));
      UnlockSoftTexture(texture);
    }
  }
  ReleaseRawImage(&expanded);
  ReleaseRawImage(&expandedAlpha);
  return result;
}

// ---------------------------------------------------------------- Restore sources

bool CopyRawImage(const RawImage* from, RawImage* to) {
  *to = RawImage{};
  // An image without pixels copies to an empty image and counts as success, so callers can pass a
  // missing alpha image without a test of their own. When the copy fails, the target is left
  // without pixels.
  if (from == nullptr || from->Pixels == nullptr) return true;
  int64_t bytes = RawImageAllFacesBytes(from);
  if (bytes <= 0) return false;
  *to = *from;
  to->Pixels = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(bytes)));
  if (to->Pixels == nullptr) {
    *to = RawImage{};
    return false;
  }
  memcpy(to->Pixels, from->Pixels, static_cast<size_t>(bytes));
  return true;
}

// Returns a source with one reference, meant for the graph that will hold it. The caller fills in
// the path, data or images; because the block is zeroed, ReleaseRestoreSource can clean up a
// source that was only partly filled.
GraphRestoreSource* NewRestoreSource(int kind, int mirror, const GraphCreateSettings& settings,
                                     const ImageLoadSettings* imageSettings) {
  GraphRestoreSource* source = static_cast<GraphRestoreSource*>(UM_CALLOC(sizeof(GraphRestoreSource)));
  if (source == nullptr) return nullptr;
  source->RefCount = 1;
  source->Kind = kind;
  source->Mirror = mirror;
  source->Settings = settings;
  if (imageSettings != nullptr) source->ImageSettings = *imageSettings;
  return source;
}

// ---------------------------------------------------------------- Loading

// Colour bleeding: every transparent pixel next to an opaque one takes its colour with
// alpha 0, so that filtering at the picture's edges does not blend towards the key.
int MakeKeyAlphaImage(RawImage* image, uint32_t key) {
  RawImage argb = {};
  // All work is done on a new 32-bit image, and the caller's image is replaced only at the very
  // end. On any failure it is therefore unchanged and still the caller's to release.
  if (CreateArgb8Image(image->Width, image->Height, &argb) != 0) return -1;
  PixelFormat original = image->Format;
  ConvertPixelsParams p = {};
  p.DestPixels = argb.Pixels;
  p.DestPitch = argb.Pitch;
  p.DestFormat = &argb.Format;
  p.SourcePixels = image->Pixels;
  p.SourcePitch = image->Pitch;
  p.SourceFormat = &original;
  p.SourceRight = image->Width;
  p.SourceBottom = image->Height;
  if (ConvertPixels(&p) < 0) {
    ReleaseRawImage(&argb);
    return -1;
  }
  int w = image->Width, h = image->Height;
  auto at = [&](int x, int y) { return reinterpret_cast<uint32_t*>(argb.Pixels + static_cast<size_t>(y) * argb.Pitch) + x; };
  // Which pixels were the key colour, before any bleeding writes.
  uint8_t* isKey = static_cast<uint8_t*>(UM_ALLOC(static_cast<size_t>(w) * h));
  if (isKey == nullptr) {
    ReleaseRawImage(&argb);
    return -1;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The comparison is made after the conversion to 32 bits and ignores alpha. A keyed pixel
      // keeps the key colour and loses its alpha here; the next pass replaces the colour where
      // there is a neighbour to take one from.
      uint32_t* px = at(x, y);
      bool keyed = (*px & 0xFFFFFFu) == key;
      isKey[static_cast<size_t>(y) * w + x] = keyed ? 1 : 0;
      if (keyed) *px &= 0xFFFFFFu;
    }
  static const int dx[4] = {-1, 0, 1, 0}, dy[4] = {0, -1, 0, 1};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Only pixels that were not keyed give their colour away, and only keyed ones receive it, so
      // colour spreads by exactly one pixel. A keyed pixel beside 0xFF336699 becomes 0x00336699.
      // With several such neighbours, the last one in row order wins.
      if (isKey[static_cast<size_t>(y) * w + x]) continue;
      uint32_t colour = *at(x, y) & 0xFFFFFFu;
      for (int k = 0; k < 4; ++k) {
        int nx = x + dx[k], ny = y + dy[k];
        if (nx < 0 || ny < 0 || nx >= w || ny >= h || !isKey[static_cast<size_t>(ny) * w + nx]) continue;
        *at(nx, ny) = colour;
      }
    }
  UM_FREE(isKey);
  ReleaseRawImage(image);
  *image = argb;
  return 0;
}

uint32_t PixelZeroColour(const RawImage* image) {
  int r = 0, g = 0, b = 0;
  GetRawImagePixel(image, 0, 0, &r, &g, &b, nullptr);
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

// What a load does to its images before the upload: key to alpha, the filler masks and the
// left-top key (which changes the settings, so they are the load's own copy). A restore
// runs it again on the reloaded images with the settings the load started with.
int PrepareLoadedImages(GraphCreateSettings* s, RawImage* image, RawImage* alpha) {
  bool hasAlpha = alpha != nullptr && alpha->Pixels != nullptr;
  // Only plain pixels can be turned into key alpha here; block-compressed images pass through
  // unchanged. Afterwards the image is 32-bit with alpha, so GraphFromImages chooses an alpha
  // channel for it instead of the alpha test.
  if (s->KeyToAlpha && s->UseTransparentColor && image->Format.PixelKind == PixelKind_Plain) {
    if (MakeKeyAlphaImage(image, s->TransparentColor & 0xFFFFFFu) != 0) return -1;
  }
  ComputeFillerMask(&image->Format);
  if (hasAlpha) ComputeFillerMask(&alpha->Format);
  // The colour goes into the settings because CreateTextureSet stores the key in the texture set,
  // where each later upload finds it. For that reason this has to run before the textures are
  // made.
  if (s->LeftTopIsKey && image->Width > 0 && image->Height > 0) s->TransparentColor = PixelZeroColour(image);
  return 0;
}

// Textures for a loaded image pair and the upload of all of it.
int GraphFromImages(int handle, GraphCreateSettings* s, RawImage* image, RawImage* alpha) {
  bool hasAlpha = alpha != nullptr && alpha->Pixels != nullptr;
  if (hasAlpha && (alpha->Width != image->Width || alpha->Height != image->Height)) return -1;
  if (PrepareLoadedImages(s, image, alpha) != 0) return -1;
  // An alpha channel comes from the pixels themselves, from a block format of Dxt2 or above, or
  // from the alpha image. The palette alpha test is noted only for 8-bit images that have none of
  // these.
  int alphaChannel = image->Format.AlphaBits != 0 || image->Format.PixelKind >= PixelKind_Dxt2 || hasAlpha;
  int paletteAlphaTest = image->Format.BytesPerPixel == 1 && image->Format.AlphaBits == 0 && !hasAlpha;
  // A loaded picture is never a draw target, even while SetGraphDrawTargetMode is on. The change
  // is made in a copy so that the caller's settings keep the mode.
  GraphCreateSettings load = *s;
  load.DrawTarget = 0;
  if (SetUpGraphTextures(handle, load, image->Width, image->Height, alphaChannel, paletteAlphaTest) < 0) return -1;
  GraphHandleData* graph = AnyGraph(handle);
  return WriteImageBody(image, hasAlpha ? alpha : nullptr, 0, 0, graph->Width, graph->Height, 0, 0, handle,
                        s->UseTransparentColor, s->DitherMode);
}

// A file looks for its "_a" companion beside it; memory has one only when it was given.
int AlphaSourceKind(bool fromFile, bool alphaGiven) {
  if (fromFile) return ImageSourceKind_File;
  return alphaGiven ? ImageSourceKind_Memory : ImageSourceKind_None;
}

// Carries one load on either thread. A non-null Path makes it a file load, else Data is used. The
// pointers are only borrowed for the duration of RunLoad, while the settings are the job's own
// copies because the load may change the key colour.
struct LoadJob {
  int Handle;
  const char* Path;  // file loads
  const void* Data;  // memory loads
  size_t Size;
  const void* AlphaData;
  size_t AlphaSize;
  GraphCreateSettings Settings;
  ImageLoadSettings ImageSettings;
};

// Steps 3 to 7 of a load, on whichever thread runs it. The handle exists; on failure the
// caller releases it.
int RunLoad(LoadJob* job) {
  RawImage image = {}, alpha = {};
  int kind = job->Path != nullptr ? ImageSourceKind_File : ImageSourceKind_Memory;
  // The result has three cases: negative when loading failed, 0 when the alpha image was found as
  // well, and positive when there is only the colour image.
  int pair = LoadRawImagePair(&job->ImageSettings, job->Path, job->Data, job->Size, kind, job->AlphaData,
                              job->AlphaSize, AlphaSourceKind(job->Path != nullptr, job->AlphaData != nullptr),
                              0, &image, &alpha);
  if (pair < 0) {
    if (job->Path == nullptr) return WriteLogLine("メモリからの画像データのローができませんでした\n");
    char full[1024];
    // The full path is only for the log; if it cannot be built, the name as given is shown. The
    // size query then tells a file that exists but could not be decoded from one that is not
    // there.
    if (MakeFullPath(job->Path, full, sizeof(full)) != 0) snprintf(full, sizeof(full), "%s", job->Path);
    if (GetDataFileSize(job->Path) >= 0)
      return WriteLogFormatRaw("右記のグラフィックファイルのロードに失敗しました：%s \n", full);
    return WriteLogFormat("画像ファイル %s がありません", full);
  }
  // Taken before GraphFromImages, which may overwrite the key with the left-top colour. The
  // restore repeats the preparation and must start from the same settings as this load did.
  GraphCreateSettings loadSettings = job->Settings;
  int result = GraphFromImages(job->Handle, &job->Settings, &image, pair == 0 ? &alpha : nullptr);
  ReleaseRawImage(&image);
  ReleaseRawImage(&alpha);
  if (result < 0 || job->Settings.DiscardRestoreSource) return result;
  // The graph is already complete at this point. What follows only stores the means to reload it:
  // a copy of the path, or of the whole memory blocks, so the caller's buffers are not needed
  // after the load.
  GraphRestoreSource* source = NewRestoreSource(job->Path != nullptr ? GraphRestore_File : GraphRestore_Memory, 0,
                                                loadSettings, &job->ImageSettings);
  bool copied = source != nullptr;
  if (copied && job->Path != nullptr) {
    size_t length = strlen(job->Path) + 1;
    source->Path = static_cast<char*>(UM_ALLOC(length));
    if (source->Path != nullptr) memcpy(source->Path, job->Path, length);
    else copied = false;
    if (!copied) WriteLogLine("転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n");
  } else if (copied) {
    // At least one byte is requested, so that a null result means a failed allocation and not a
    // size of zero.
    source->Data = UM_ALLOC(job->Size > 0 ? job->Size : 1);
    source->DataSize = job->Size;
    if (source->Data != nullptr) memcpy(source->Data, job->Data, job->Size);
    if (job->AlphaData != nullptr) {
      source->AlphaData = UM_ALLOC(job->AlphaSize > 0 ? job->AlphaSize : 1);
      source->AlphaSize = job->AlphaSize;
      if (source->AlphaData != nullptr) memcpy(source->AlphaData, job->AlphaData, job->AlphaSize);
    }
    copied = source->Data != nullptr && (job->AlphaData == nullptr || source->AlphaData != nullptr);
    if (!copied) WriteLogLine("転送する画像データを保存するメモリ領域の確保に失敗しました\n");
  }
  // A load that cannot keep its source fails as a whole, although its textures are ready.
  // Otherwise the graph would silently miss its picture after a device rebuild.
  if (!copied) {
    ReleaseRestoreSource(source);
    return -1;
  }
  GraphHandleData* graph = AnyGraph(job->Handle);
  graph->RestoreSource = source;
  return 0;
}

void LoadWorker(LoadRequest* request) {
  // Values come out in the order PackFileLoad put them in: handle, path, creation settings, image
  // settings. Change one side and the other must follow. The size checks guard the copies into the
  // structs.
  LoadJob job = {};
  job.Handle = UnpackInt(request);
  job.Path = UnpackText(request);
  int size = 0;
  const void* block = UnpackBlock(request, &size);
  if (block != nullptr && size == static_cast<int>(sizeof(GraphCreateSettings))) memcpy(&job.Settings, block, size);
  block = UnpackBlock(request, &size);
  bool ok = block != nullptr && size == static_cast<int>(sizeof(ImageLoadSettings));
  if (ok) memcpy(&job.ImageSettings, block, size);
  int result = ok ? RunLoad(&job) : -1;
  FinishHandleLoad(job.Handle, result, result < 0);
}

void EmptyGraphWorker(LoadRequest* request) {
  // Reads what PackEmptyGraph wrote, in the same order: handle, width, height, settings. If the
  // settings block is missing or has another size, the load ends as failed without touching the
  // graph.
  int handle = UnpackInt(request);
  int width = UnpackInt(request);
  int height = UnpackInt(request);
  int size = 0;
  const void* block = UnpackBlock(request, &size);
  GraphCreateSettings settings = {};
  bool ok = block != nullptr && size == static_cast<int>(sizeof(settings));
  if (ok) memcpy(&settings, block, sizeof(settings));
  int result = ok ? SetUpGraphTextures(handle, settings, width, height, settings.NewGraphAlpha, 0) : -1;
  FinishHandleLoad(handle, result, result < 0);
}

struct EmptyGraphContext {
  int Handle, Width, Height;
  const GraphCreateSettings* Settings;
};
void PackEmptyGraph(LoadRequestWriter* writer, const void* context) {
  const EmptyGraphContext* c = static_cast<const EmptyGraphContext*>(context);
  PackInt(writer, c->Handle);
  PackInt(writer, c->Width);
  PackInt(writer, c->Height);
  PackBlock(writer, c->Settings, static_cast<int>(sizeof(*c->Settings)));
}

// A load that is itself started on a loading thread runs right there instead of being queued once
// more.
bool UseBackgroundLoad() { return IsAsyncLoadOn() && IsAsyncLoadStarted() && !IsOnAsyncWorker(); }

struct FileLoadContext {
  int Handle;
  const char* Path;
  const GraphCreateSettings* Settings;
  const ImageLoadSettings* Images;
};
void PackFileLoad(LoadRequestWriter* writer, const void* context) {
  const FileLoadContext* c = static_cast<const FileLoadContext*>(context);
  PackInt(writer, c->Handle);
  PackText(writer, c->Path);
  PackBlock(writer, c->Settings, static_cast<int>(sizeof(*c->Settings)));
  PackBlock(writer, c->Images, static_cast<int>(sizeof(*c->Images)));
}

// ---------------------------------------------------------------- Device rebuild

// Reloads a restore source into its images; 0 or -1.
int LoadRestoreImages(const GraphRestoreSource* source, RawImage* image, RawImage* alpha, int* hasAlpha) {
  *hasAlpha = 0;
  // Kept images are copied, not lent, because PrepareLoadedImages may convert them in place. The
  // kept ones have to stay as given for the next rebuild.
  if (source->Kind == GraphRestore_Images) {
    if (!CopyRawImage(&source->Image, image)) return -1;
    if (source->HasAlphaImage) {
      if (!CopyRawImage(&source->AlphaImage, alpha)) {
        ReleaseRawImage(image);
        return -1;
      }
      *hasAlpha = 1;
    }
    return 0;
  }
  int kind = source->Kind == GraphRestore_File ? ImageSourceKind_File : ImageSourceKind_Memory;
  int pair = LoadRawImagePair(&source->ImageSettings, source->Path, source->Data, source->DataSize, kind, source->AlphaData,
                              source->AlphaSize,
                              AlphaSourceKind(source->Kind == GraphRestore_File, source->AlphaData != nullptr),
                              source->Mirror, image, alpha);
  if (pair < 0) return -1;
  *hasAlpha = pair == 0;
  return 0;
}

// Whether two loads turn the same file into the same images.
bool SameLoadSettings(const GraphRestoreSource* a, const GraphRestoreSource* b) {
  // Compares what shapes the reloaded images. The dither mode and the blend graph setting are left
  // out on purpose: they act during the upload, which RestoreGraphsDefault does for each graph
  // with that graph's own values.
  const GraphCreateSettings &s = a->Settings, &t = b->Settings;
  const ImageLoadSettings &i = a->ImageSettings, &j = b->ImageSettings;
  return s.KeyToAlpha == t.KeyToAlpha && s.UseTransparentColor == t.UseTransparentColor &&
         s.TransparentColor == t.TransparentColor && s.LeftTopIsKey == t.LeftTopIsKey &&
         i.PremultiplyOnLoad == j.PremultiplyOnLoad && i.KeyToAlphaOnPremultiply == j.KeyToAlphaOnPremultiply &&
         i.PremultiplyKeyColor == j.PremultiplyKeyColor && i.UserDecoderCount == j.UserDecoderCount &&
         i.OpenFile == j.OpenFile;
}

// Graphs of one source, or files of the same name and mirror flag loaded alike, share the
// reloaded images.
bool SameRestoreImages(const GraphRestoreSource* a, const GraphRestoreSource* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->Kind != GraphRestore_File || b->Kind != GraphRestore_File) return false;
  return a->Mirror == b->Mirror && a->Path != nullptr && b->Path != nullptr && strcmp(a->Path, b->Path) == 0 &&
         SameLoadSettings(a, b);
}

// Refills the textures of graphs that have a restore source. Only the most recently loaded images
// are kept, so sharing works between graphs that follow each other, such as a picture and the
// pieces derived from it right after. The textures must exist again before this runs, as
// WriteImageBody locks them.
int RestoreGraphsDefault() {
  WriteLogLine("グラフィックを復帰します\n");
  const GraphRestoreSource* lastSource = nullptr;
  RawImage image = {}, alpha = {};
  int hasAlpha = 0;
  // Slot order: handles are walked by their index.
  int* handles = static_cast<int*>(UM_ALLOC(sizeof(int) * GraphHandleMax));
  if (handles == nullptr) return -1;
  int count = CollectGraphHandles(handles, nullptr);
  // The index is in the low 16 bits of a handle. Ordering by it brings graphs that were created
  // one after another together, whatever the upper bits are.
  std::sort(handles, handles + count, [](int a, int b) { return (a & 0xFFFF) < (b & 0xFFFF); });
  for (int i = 0; i < count; ++i) {
    GraphHandleData* graph = LookupGraph(handles[i]);
    // Graphs without a source, such as empty graphs or loads with DiscardRestoreSource, are passed
    // over; filling them again is left to the program.
    if (graph == nullptr || graph->RestoreSource == nullptr) continue;
    const GraphRestoreSource* source = graph->RestoreSource;
    if (!SameRestoreImages(source, lastSource)) {
      ReleaseRawImage(&image);
      ReleaseRawImage(&alpha);
      lastSource = nullptr;
      // The preparation may write the left-top key into these settings, so it gets a copy. The
      // source's own settings are compared with later ones and used again at the next rebuild.
      GraphCreateSettings prepare = source->Settings;
      if (LoadRestoreImages(source, &image, &alpha, &hasAlpha) != 0 ||
          PrepareLoadedImages(&prepare, &image, hasAlpha ? &alpha : nullptr) != 0) {
        ReleaseRawImage(&image);
        ReleaseRawImage(&alpha);
        if (source->Kind == GraphRestore_File) WriteLogFormat("ファイル:%s がロードできませんでした", source->Path);
        else WriteLogLine("メモリからの画像データのローができませんでした\n");
        // One picture that cannot be reloaded does not stop the others. lastSource is null here,
        // so the next graph of the same source tries the load again instead of writing from
        // released images.
        continue;
      }
      lastSource = source;
    }
    // SourceX and SourceY say where the graph lies in the picture as loaded. A graph of 64 by 64
    // derived at (32, 16) gets columns 32 to 96 and rows 16 to 80, written to its own origin.
    WriteImageBody(&image, hasAlpha ? &alpha : nullptr, graph->SourceX, graph->SourceY, graph->SourceX + graph->Width,
                   graph->SourceY + graph->Height, 0, 0, handles[i], source->Settings.UseTransparentColor,
                   source->Settings.DitherMode);
  }
  ReleaseRawImage(&image);
  ReleaseRawImage(&alpha);
  UM_FREE(handles);
  WriteLogLine("グラフィックの復帰が完了しました\n");
  return 0;
}

int KeepUnlessMarked(HandleHeader* header) {
  // Returns nonzero to keep a graph and 0 to let it be released, so the stored flag is inverted
  // here.
  return reinterpret_cast<GraphHandleData*>(header)->DeleteOnDeviceLoss ? 0 : 1;
}

// Releases the graphs the program marked for deletion on device loss.
void DeleteGraphsMarkedForDeviceLoss() {
  if (Graphs.Registered) ReleaseHandlesOfType(HandleType::Graph, KeepUnlessMarked);
}

}  // namespace

// ---------------------------------------------------------------- What the device calls

int RestoreGraphsAfterRebuild() {
  // Marked graphs go first, so no time is spent reloading them and a program's callback does not
  // find them any more. The device's order is ReleaseGraphTextures, RecreateGraphTextures, then
  // this.
  DeleteGraphsMarkedForDeviceLoss();
  return Graphs.RestoreCallback != nullptr ? Graphs.RestoreCallback() : RestoreGraphsDefault();
}

int QueryDrawTargetGraph(int handle, int* width, int* height) {
  GraphHandleData* graph = LookupGraph(handle);
  // The target property belongs to the texture set, so a graph derived from a draw target passes
  // this test as well.
  if (graph == nullptr || graph->Textures == nullptr || !graph->Textures->Setup.DrawTarget) return -1;
  // The draw surface is one texture; a target cut into tiles cannot be drawn into.
  if (graph->Textures->TileCount != 1) return -1;
  *width = graph->Width;
  *height = graph->Height;
  return 0;
}

int ClearDrawTargetGraph(int handle, const ClipRectangle* area, int red, int green, int blue) {
  SoftSurface surface;
  if (!GetDrawTargetGraphSurface(handle, &surface)) return -1;
  ClipRectangle whole = {0, 0, surface.Width, surface.Height};
  // Queued with the draws before it, as the screen's clear is.
  uint32_t argb = static_cast<uint32_t>(red) << 16 | static_cast<uint32_t>(green) << 8 | static_cast<uint32_t>(blue);
  // The colour is converted once into the surface's own pixel form. Four bytes hold the largest
  // format, and for smaller ones the unused bytes stay 0. The alpha handed over is 0.
  uint8_t pixel[4] = {};
  SoftWriteArgb(surface.Format, pixel, argb);
  SoftCommand fill = {};
  fill.Kind = SoftCommand_Fill;
  fill.Rect = area != nullptr ? area : &whole;
  memcpy(&fill.FillValue, pixel, sizeof(pixel));
  return SubmitSoftCommand(&surface, &fill);
}

int WaitForPendingGraphLoads() { return IsAsyncLoadStarted() ? WaitForAllAsyncLoads() : 0; }

// ---------------------------------------------------------------- Module start and stop

int RegisterGraphTypes() {
  if (Graphs.Registered) return 0;
  if (RegisterHandleType(HandleType::Graph, static_cast<int>(sizeof(GraphHandleData)), GraphHandleMax, OnCreateGraph,
                         OnDeleteGraph, "グラフィック") != 0)
    return -1;
  Graphs.Registered = 1;
  return 0;
}

int UnregisterGraphTypes() {
  if (!Graphs.Registered) return 0;
  // The queued draws may use textures of graphs, so they are finished while the handle type still
  // exists.
  FlushVertexBatch();
  UnregisterHandleType(HandleType::Graph);
  Graphs.Registered = 0;
  return 0;
}

GraphHandleData* LookupGraph(int handle) { return LookupReadyRecord<GraphHandleData>(handle, HandleType::Graph); }

bool GetDrawTargetGraphSurface(int handle, SoftSurface* out) {
  GraphHandleData* graph = LookupGraph(handle);
  if (graph == nullptr || graph->Textures == nullptr || graph->Textures->TileCount != 1) return false;
  SoftTexture* texture = graph->Textures->Tiles[0].Texture;
  if (texture == nullptr) return false;
  // A derived graph draws into its own rectangle of the parent's texture.
  SoftSurface whole = SoftTextureSurface(texture);
  // The comparison subtracts instead of adding offset and size, so large values cannot overflow. A
  // rectangle that does not lie completely inside the texture gives no surface.
  if (graph->TextureX < 0 || graph->TextureY < 0 || graph->Width > whole.Width - graph->TextureX ||
      graph->Height > whole.Height - graph->TextureY)
    return false;
  // The surface points into the texture and owns nothing, so it is valid only as long as the
  // texture. At (32, 16) with a pitch of 1024 and 4 bytes per pixel it starts 16 * 1024 + 32 * 4 =
  // 16512 bytes in, and it keeps the parent's pitch.
  const int bytes = texture->BytesPerPixel;
  *out = SoftSurface{whole.Pixels + static_cast<size_t>(graph->TextureY) * static_cast<size_t>(whole.Pitch) +
                         static_cast<size_t>(graph->TextureX) * static_cast<size_t>(bytes),
                     whole.Pitch, graph->Width, graph->Height, whole.Format};
  return true;
}

int GetGraphCreateSettings(GraphCreateSettings* out) {
  *out = Graphs.Settings;
  return 0;
}

int GetDefaultGraphCreateSettings(GraphCreateSettings* out) {
  *out = DefaultCreateSettings();
  return 0;
}

int ChooseTextureSlot(int alphaChannel, int alphaTest, int bits32, int drawTarget) {
  // The draw target case is decided first and has only one format with alpha, which is 32-bit
  // whatever bits32 says. For other graphs an alpha channel takes precedence over the alpha test.
  if (drawTarget) {
    if (alphaChannel || alphaTest) return TextureFormatSlot_TargetAlpha32;
    return bits32 ? TextureFormatSlot_Target32 : TextureFormatSlot_Target16;
  }
  if (alphaChannel) return bits32 ? TextureFormatSlot_Alpha32 : TextureFormatSlot_Alpha16;
  if (alphaTest) return bits32 ? TextureFormatSlot_AlphaTest32 : TextureFormatSlot_AlphaTest16;
  return bits32 ? TextureFormatSlot_Color32 : TextureFormatSlot_Color16;
}

int DivideTextureSide(int size, int limit, int divide, int* tiles, int maxTiles) {
  // Splits one side into tile sizes and returns their number, or -1 for bad arguments or too many
  // tiles. The sum may exceed the size; CreateTextureSet treats the excess as padding. The
  // examples below use a power-of-two limit.
  if (size < 1 || limit < 1 || maxTiles < 1) return -1;
  if (!divide && size <= limit) {
    tiles[0] = size;
    return 1;
  }
  if (size <= 1) {
    tiles[0] = 1;
    return 1;
  }
  int s = size;
  int e = limit;
  while (s < e) e >>= 1;
  // The whole side fits one tile. For size 100 and limit 1024, e has been halved to 64, and since
  // that is below 100 the tile becomes 128. A size of exactly 64 stays 64.
  if (static_cast<int64_t>(e) * 2 <= limit) {
    tiles[0] = e < s ? e * 2 : e;
    return 1;
  }
  int count = 0;
  // Takes the largest tile that fits, then halves it until it fits the rest. Size 640 with limit
  // 256 gives 256, 256 and 128, which covers the side exactly.
  for (;;) {
    if (count == maxTiles) return -1;
    tiles[count++] = e;
    s -= e;
    if (s < 1) break;
    // When the rest would fill more than three quarters of another tile, doubling the last tile is
    // better than adding ever smaller ones. Size 500 with limit 256: after 256 and 128, 116
    // remain, which is more than 96, so the 128 becomes 256. A tile already at the limit cannot be
    // doubled.
    if (s > e * 3 / 4 && e < limit) break;
    while (s < e && e > 1) e >>= 1;
  }
  if (s >= 1) tiles[count - 1] = e * 2;
  if (count >= 2 && tiles[count - 1] == tiles[count - 2] && tiles[count - 1] * 2 <= limit) {
    tiles[count - 2] *= 2;
    --count;
  }
  return count;
}

// ---------------------------------------------------------------- Settings

int SetGraphTransparentColor(int red, int green, int blue) {
  // On an 8-bit screen the call is accepted but changes nothing. Elsewhere each component is cut
  // to its low 8 bits, so 256 counts as 0.
  if (GetScreenColorDepth() == 8) return 0;
  Graphs.Settings.TransparentColor = static_cast<uint32_t>(red & 255) << 16 | static_cast<uint32_t>(green & 255) << 8 |
                                     static_cast<uint32_t>(blue & 255);
  return 0;
}
int SetUseTransparentColor(int flag) { Graphs.Settings.UseTransparentColor = flag != 0; return 0; }
int SetGraphUseAlphaTest(int flag) { Graphs.Settings.UseAlphaTest = flag != 0; return 0; }
int SetGraphKeyToAlpha(int flag) { Graphs.Settings.KeyToAlpha = flag != 0; return 0; }
int SetLeftTopIsTransparent(int flag) { Graphs.Settings.LeftTopIsKey = flag != 0; return 0; }
int SetNewGraphBitDepth(int bits) {
  // 0 is a valid value and hands the choice back to BuildSetup, which then goes by alpha and
  // screen depth.
  if (bits != 0 && bits != 16 && bits != 32) return -1;
  Graphs.Settings.NewGraphBitDepth = bits;
  return 0;
}
int SetNewGraphAlpha(int flag) { Graphs.Settings.NewGraphAlpha = flag != 0; return 0; }
int SetManagedTexture(int flag) { Graphs.Settings.ManagedTexture = flag != 0; return 0; }
int SetGraphDrawTargetMode(int flag, int withAlpha) {
  // Takes effect for graphs created empty; image loads clear the mode in their own copy of the
  // settings.
  Graphs.Settings.DrawTarget = flag != 0;
  Graphs.Settings.TargetAlpha = withAlpha != 0;
  return 0;
}
int SetGraphMipLevels(int levels) { Graphs.Settings.MipLevels = levels; return 0; }
int SetMaxGraphTextureSize(int size) {
  if (size < 0) return -1;
  Graphs.Settings.MaxTextureSize = size;
  return 0;
}
int SetDiscardRestoreSource(int flag) { Graphs.Settings.DiscardRestoreSource = flag != 0; return 0; }
int SetGraphDitherMode(int mode) { Graphs.Settings.DitherMode = mode; return 0; }
int ResetGraphCreateSettings() {
  // Only the creation settings go back. The restore callback and the registration are kept.
  Graphs.Settings = DefaultCreateSettings();
  return 0;
}

// ---------------------------------------------------------------- Creation

namespace {

// Graphs need the graphics system: without it (the engine not started, or started without a
// window or without graphics) a creation says so instead of failing silently.
int RefuseWithoutGraphics(const char* what) {
  return WriteLogFormat("グラフィック機能が初期化されていないため、グラフィックを作成できません：%s", what);
}

}  // namespace

int LoadGraphFromFile(const char* fileName, int flag) {
  if (fileName == nullptr) return -1;
  if (!Graphs.Registered) return RefuseWithoutGraphics(fileName);
  LoadJob job = {};
  job.Path = fileName;
  job.Settings = Graphs.Settings;
  GetImageLoadSettings(&job.ImageSettings);
  // The handle is made before the load, since both ways of loading write into an existing graph.
  // With a background load the caller gets it back while the picture is still on its way, so a
  // failure that happens later does not show in the return value.
  job.Handle = CreateHandle(HandleType::Graph, -1);
  if (job.Handle < 0) return -1;
  if (UseBackgroundLoad()) {
    FileLoadContext context = {job.Handle, fileName, &job.Settings, &job.ImageSettings};
    if (QueueHandleLoad(job.Handle, LoadWorker, PackFileLoad, &context) == 0) return job.Handle;
    ReleaseHandle(job.Handle);
    return -1;
  }
  if (RunLoad(&job) < 0) {
    ReleaseHandle(job.Handle);
    return -1;
  }
  return job.Handle;
}

int LoadGraphFromMemory(const void* data, size_t size, const void* alphaData, size_t alphaSize) {
  if (data == nullptr) return -1;
  if (!Graphs.Registered) return RefuseWithoutGraphics("(memory)");
  LoadJob job = {};
  job.Data = data;
  job.Size = size;
  job.AlphaData = alphaData;
  // Without alpha data the size is forced to 0, whatever was passed. Memory loads run on the
  // calling thread, so the caller's blocks only need to last until this function returns.
  job.AlphaSize = alphaData != nullptr ? alphaSize : 0;
  job.Settings = Graphs.Settings;
  GetImageLoadSettings(&job.ImageSettings);
  job.Handle = CreateHandle(HandleType::Graph, -1);
  if (job.Handle < 0) return -1;
  if (RunLoad(&job) < 0) {
    ReleaseHandle(job.Handle);
    return -1;
  }
  return job.Handle;
}

int CreateGraphFromImages(const RawImage* image, const RawImage* alphaImage) {
  if (image == nullptr || image->Pixels == nullptr || image->Width < 1 || image->Height < 1) return -1;
  if (!Graphs.Registered) return RefuseWithoutGraphics("(image)");
  GraphCreateSettings settings = Graphs.Settings;
  // The load gets the changeable copy, as it may replace the key colour. The untouched one goes
  // into the restore source, so a rebuild prepares the images from the same starting point.
  const GraphCreateSettings loadSettings = settings;
  RawImage colour = {}, alpha = {};
  // The load may convert the colour image (key to alpha): it works on copies.
  if (!CopyRawImage(image, &colour) || !CopyRawImage(alphaImage, &alpha)) {
    ReleaseRawImage(&colour);
    return WriteLogLine("転送する基本イメージを保存するメモリ領域の確保に失敗しました\n");
  }
  int handle = CreateHandle(HandleType::Graph, -1);
  if (handle < 0) {
    ReleaseRawImage(&colour);
    ReleaseRawImage(&alpha);
    return -1;
  }
  int hasAlpha = alpha.Pixels != nullptr;
  if (GraphFromImages(handle, &settings, &colour, hasAlpha ? &alpha : nullptr) < 0) {
    ReleaseRawImage(&colour);
    ReleaseRawImage(&alpha);
    ReleaseHandle(handle);
    return -1;
  }
  if (!settings.DiscardRestoreSource) {
    // Here the images themselves are the source, since there is no file or memory block to read
    // again. This costs a second full copy, which DiscardRestoreSource avoids at the price of no
    // restore.
    GraphRestoreSource* source = NewRestoreSource(GraphRestore_Images, 0, loadSettings, nullptr);
    if (source != nullptr) {
      // The restore writes the images as they were given.
      if (!CopyRawImage(image, &source->Image) || !CopyRawImage(alphaImage, &source->AlphaImage)) {
        ReleaseRestoreSource(source);
        source = nullptr;
      } else {
        source->HasAlphaImage = hasAlpha;
      }
    }
    if (source == nullptr) {
      WriteLogLine("転送する基本イメージを保存するメモリ領域の確保に失敗しました\n");
      ReleaseRawImage(&colour);
      ReleaseRawImage(&alpha);
      ReleaseHandle(handle);
      return -1;
    }
    AnyGraph(handle)->RestoreSource = source;
  }
  ReleaseRawImage(&colour);
  ReleaseRawImage(&alpha);
  return handle;
}

int CreateEmptyGraph(int width, int height, int flag) {
  if (width < 1 || height < 1) return -1;
  if (!Graphs.Registered) return RefuseWithoutGraphics("(empty)");
  int handle = CreateHandle(HandleType::Graph, -1);
  if (handle < 0) return -1;
  // An empty graph has no restore source: a rebuild gives it new textures, and its content is for
  // the program to draw again. No image decides about alpha either, so NewGraphAlpha does.
  if (UseBackgroundLoad()) {
    EmptyGraphContext context = {handle, width, height, &Graphs.Settings};
    if (QueueHandleLoad(handle, EmptyGraphWorker, PackEmptyGraph, &context) == 0) return handle;
    ReleaseHandle(handle);
    return -1;
  }
  if (SetUpGraphTextures(handle, Graphs.Settings, width, height, Graphs.Settings.NewGraphAlpha, 0) < 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int CreateEmptyGraphWithSettings(int width, int height, const GraphCreateSettings* settings) {
  // Works only from the settings passed in and does the work on the calling thread, so neither the
  // module's settings nor the background loading mode influence it.
  if (!Graphs.Registered || settings == nullptr || width < 1 || height < 1) return -1;
  int handle = CreateHandle(HandleType::Graph, -1);
  if (handle < 0) return -1;
  if (SetUpGraphTextures(handle, *settings, width, height, settings->NewGraphAlpha, 0) < 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int DeriveGraph(int x, int y, int width, int height, int sourceHandle) {
  GraphHandleData* source = LookupGraph(sourceHandle);
  if (source == nullptr || x < 0 || y < 0 || x >= source->Width || y >= source->Height || width < 1 || height < 1)
    return -1;
  // The start must lie inside the source, but the size may reach beyond it and is cut: from a
  // graph 100 wide, x 70 with width 50 gives a graph 30 wide.
  if (width > source->Width - x) width = source->Width - x;
  if (height > source->Height - y) height = source->Height - y;
  int handle = CreateHandle(HandleType::Graph, -1);
  if (handle < 0) return -1;
  // Creating a handle happened in between, so the source is looked up again instead of trusting
  // the earlier pointer.
  source = LookupGraph(sourceHandle);
  GraphHandleData* graph = AnyGraph(handle);
  if (source == nullptr || graph == nullptr) {
    ReleaseHandle(handle);
    return -1;
  }
  // Both shared objects get their reference as soon as they are stored. OnDeleteGraph drops one of
  // each, also when BuildDrawTiles fails below, so the counts must be raised before that can
  // happen.
  graph->Textures = source->Textures;
  graph->Textures->RefCount++;
  graph->RestoreSource = source->RestoreSource;
  if (graph->RestoreSource != nullptr) graph->RestoreSource->RefCount++;
  // Offsets are added up and refer directly to the texture set, not to the parent graph. Deriving
  // at 10 from a graph that itself starts at 32 gives 42, and the parent may be deleted without
  // harming this graph.
  graph->TextureX = source->TextureX + x;
  graph->TextureY = source->TextureY + y;
  graph->SourceX = source->SourceX + x;
  graph->SourceY = source->SourceY + y;
  graph->Width = width;
  graph->Height = height;
  if (BuildDrawTiles(handle) < 0) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int WriteImageToGraph(const RawImage* image, const RawImage* alphaImage, int left, int top, int right, int bottom,
                      int destX, int destY, int handle) {
  if (LookupGraph(handle) == nullptr || image == nullptr) return -1;
  // An empty or reversed rectangle is accepted as nothing to do, but only after the handle and the
  // image have been checked.
  if (left >= right || top >= bottom) return 0;
  return WriteImageBody(image, alphaImage, left, top, right, bottom, destX, destY, handle,
                        Graphs.Settings.UseTransparentColor, Graphs.Settings.DitherMode);
}

int WriteImageToGraphWithSettings(const RawImage* image, const RawImage* alphaImage, int left, int top, int right,
                                  int bottom, int destX, int destY, int handle, const GraphCreateSettings* settings) {
  if (LookupGraph(handle) == nullptr || image == nullptr || settings == nullptr) return -1;
  if (left >= right || top >= bottom) return 0;
  return WriteImageBody(image, alphaImage, left, top, right, bottom, destX, destY, handle,
                        settings->UseTransparentColor, settings->DitherMode);
}

// ---------------------------------------------------------------- Release and queries

int ReleaseGraph(int handle) {
  // Loading first: a load only ever ends, so a handle seen not loading is ready or gone.
  if (LookupLoadingHandle(handle, HandleType::Graph) == nullptr && LookupGraph(handle) == nullptr) return -1;
  return ReleaseHandle(handle);
}

int ReleaseGraphsSharingTextures(int handle) {
  GraphHandleData* graph = LookupGraph(handle);
  if (graph == nullptr) return -1;
  const GraphTextureSet* set = graph->Textures;
  // Collect first: releasing changes the list being walked.
  int* handles = static_cast<int*>(UM_ALLOC(sizeof(int) * GraphHandleMax));
  if (handles == nullptr) return -1;
  int count = CollectGraphHandles(handles, set);
  for (int i = 0; i < count; ++i) ReleaseHandle(handles[i]);
  UM_FREE(handles);
  return 0;
}

int DeleteAllGraphs() {
  if (!Graphs.Registered) return 0;
  ReleaseHandlesOfType(HandleType::Graph, nullptr);
  return 0;
}

int QueryGraphSize(int handle, int* width, int* height) {
  int w = 0, h = 0;
  // -2 and -4 stand for the screen, which has no graph record, so its size comes from the screen
  // settings.
  if (handle == -2 || handle == -4) {
    w = GetScreenWidthSetting();
    h = GetScreenHeightSetting();
  } else {
    GraphHandleData* graph = LookupGraph(handle);
    if (graph == nullptr) return -1;
    w = graph->Width;
    h = graph->Height;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return 0;
}

int SetGraphLostFlag(int handle, int* flag) {
  GraphHandleData* graph = LookupGraph(handle);
  if (graph == nullptr) return -1;
  graph->LostFlag = flag;
  // The flag is cleared when it is attached, so a 1 seen later means that the graph was deleted.
  // Passing null detaches the earlier variable.
  if (flag != nullptr) *flag = 0;
  return 0;
}

int SetDeleteOnDeviceLoss(int handle, int flag) {
  GraphHandleData* graph = LookupGraph(handle);
  if (graph == nullptr) return -1;
  graph->DeleteOnDeviceLoss = flag != 0;
  return 0;
}

int GetTextureFormat(int alphaChannel, int alphaTest, int bits32, int drawTarget, PixelFormat* out) {
  if (out == nullptr) return -1;
  // The slot comes from the same function that CreateTextureSet uses, so the answer follows its
  // choice. The 16-bit forms are 5-6-5 for plain colour, 1-5-5-5 for the alpha test and 4-4-4-4
  // for an alpha channel.
  switch (ChooseTextureSlot(alphaChannel, alphaTest, bits32, drawTarget)) {
    case TextureFormatSlot_Color16:
    case TextureFormatSlot_Target16: return MakePixelFormat(out, 16, 0xF800, 0x07E0, 0x001F, 0, 0, 0, 0);
    case TextureFormatSlot_Color32:
    case TextureFormatSlot_Target32: return FormatXrgb8(out);
    case TextureFormatSlot_Alpha16: return FormatArgb4(out);
    case TextureFormatSlot_AlphaTest16: return MakePixelFormat(out, 16, 0x7C00, 0x03E0, 0x001F, 0x8000, 0, 0, 0);
    default: return FormatArgb8(out);
  }
}

// ---------------------------------------------------------------- Device rebuild

int ReleaseGraphTextures() {
  // Queued draws and the remembered binding refer to the textures, so both are dealt with before
  // the first one is released.
  FlushVertexBatch();
  ForgetBoundTexture(nullptr);
  for (HandleListNode* node = FirstGraphNode(); node != nullptr && node->Next != nullptr; node = node->Next) {
    GraphHandleData* graph = static_cast<GraphHandleData*>(node->Record);
    GraphTextureSet* set = graph != nullptr ? graph->Textures : nullptr;
    if (set == nullptr) continue;
    for (int i = 0; i < set->TileCount; ++i) {
      ReleaseSoftTexture(set->Tiles[i].Texture);
      // Only the textures go. The sets, their tile layout and the pieces in the graphs stay, so
      // handles remain usable. The null marks the tile for RecreateGraphTextures, which skips
      // tiles that still have a texture.
      set->Tiles[i].Texture = nullptr;
    }
  }
  return 0;
}

int RecreateGraphTextures() {
  int result = 0;
  for (HandleListNode* node = FirstGraphNode(); node != nullptr && node->Next != nullptr; node = node->Next) {
    GraphHandleData* graph = static_cast<GraphHandleData*>(node->Record);
    GraphTextureSet* set = graph != nullptr ? graph->Textures : nullptr;
    if (set == nullptr) continue;
    // The set stores the slot and not the format itself, so the format is asked for again and may
    // differ on the rebuilt device.
    int format = GetTextureFormatSlot(set->FormatSlot);
    for (int i = 0; i < set->TileCount; ++i) {
      TextureTile* tile = &set->Tiles[i];
      if (tile->Texture != nullptr) continue;  // shared sets are met once per graph
      tile->Texture = CreateSoftTexture(tile->TextureWidth, tile->TextureHeight, format, set->Setup.DrawTarget);
      // A failure is remembered in the result, but the walk goes on, so that as many graphs as
      // possible get their textures back. The new textures have no picture until the restore
      // writes it.
      if (tile->Texture == nullptr) result = WriteLogLine("テクスチャの作成に失敗しました\n");
    }
  }
  return result;
}

int SetRestoreGraphsCallback(int (*callback)()) {
  // A null callback brings back RestoreGraphsDefault at the next rebuild.
  Graphs.RestoreCallback = callback;
  return 0;
}
