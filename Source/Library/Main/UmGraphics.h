// ----------------------------------------------------------------------------
// UmGraphics - graphs (pictures in tiled textures) and 2D drawing on the software device.
//
// A graph handle's record lists the texture tiles it overlaps (DrawTile); graphs derived
// from one picture share a reference-counted texture set and restore source. Drawing turns
// every draw into pre-transformed triangles collected in a vertex batch that goes to the
// device when the texture or a state changes, when it is full, and before clear, target
// change, present and screen read-back, which are therefore made here too (over the
// device's own steps in UmGraphicsBase).
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

#include "../Ulmox.h"
#include "UmGraphicsBase.h"
#include "UmHandle.h"
#include "UmImageLoad.h"
#include "UmSoftDevice.h"

constexpr int GraphHandleMax = 32768;
constexpr int GraphInlineDrawTiles = 4;

struct TextureTile {
  SoftTexture* Texture;
  int TileX, TileY;
  int UsedWidth, UsedHeight;
  int TextureWidth, TextureHeight;
};

// Flags fixed when the textures are made, in their historical order.
struct GraphSetup {
  uint8_t Hardware;
  uint8_t CubeMap;
  uint8_t AlphaChannel;
  uint8_t DrawTarget;
  uint8_t Software;
  uint8_t Managed;
  uint8_t DxtKind;
  uint8_t MipLevels;
  uint8_t AlphaTest;
  uint8_t FloatChannels;
  uint8_t BitDepth;
  uint8_t ChannelCount;
  uint8_t ChannelBits;
  uint8_t BlendGraph;
  uint8_t PaletteAlphaTest;
  uint8_t SampleCount;
  uint8_t SampleQuality;
};

struct GraphTextureSet {
  int RefCount;
  int FormatSlot;
  GraphSetup Setup;
  uint32_t TransparentColor;  // 0x00RRGGBB
  int Width, Height;
  int MipLevels;
  int TileCount;
  TextureTile Tiles[1];  // TileCount of them
};

struct DrawTile {
  int DestX, DestY;
  int SrcX, SrcY;
  int PieceWidth, PieceHeight;
  float Corners[4][4];  // top-left, top-right, bottom-left, bottom-right: x, y, u, v
  uint8_t AboveDiagonal[4];
  TextureTile* Tile;
};

struct GraphRestoreSource;

enum GraphRestoreKind {
  GraphRestore_File = 0,
  GraphRestore_Memory = 1,
  GraphRestore_Images = 2,
};

struct GraphHandleData {
  HandleHeader Header;
  int* LostFlag;
  int MovieHandle;
  GraphRestoreSource* RestoreSource;
  int SourceX, SourceY;
  GraphTextureSet* Textures;
  int TextureX, TextureY;
  int Width, Height;
  void* ScratchA;
  void* ScratchB;
  int DeleteOnDeviceLoss;
  int DrawTileCount;
  DrawTile DrawTiles[GraphInlineDrawTiles];  // more follow when the record was resized
};

struct GraphCreateSettings {
  uint32_t TransparentColor;
  int UseTransparentColor;
  int UseAlphaTest;
  int KeyToAlpha;
  int LeftTopIsKey;
  int NewGraphBitDepth;
  int NewGraphAlpha;
  int ManagedTexture;
  int CubeMap;
  int BlendGraph;
  int DrawTarget;
  int TargetAlpha;
  int MipLevels;
  int MaxTextureSize;
  int DiscardRestoreSource;
  int DitherMode;
};

// How to refill a graph's textures after a device rebuild: the load's source and the
// settings it ran with, so the refill looks as the load did whatever is set by then.
struct GraphRestoreSource {
  int RefCount;
  int Kind;
  int Mirror;
  char* Path;
  void* Data;
  size_t DataSize;
  void* AlphaData;
  size_t AlphaSize;
  RawImage Image;
  RawImage AlphaImage;
  int HasAlphaImage;
  GraphCreateSettings Settings;     // before the load changed them (left-top key)
  ImageLoadSettings ImageSettings;  // file and memory sources
};

// Start and stop (the graphics device calls them).
int RegisterGraphTypes();
int UnregisterGraphTypes();
// The first steps of a device rebuild: release and re-create every texture.
int ReleaseGraphTextures();
int RecreateGraphTextures();
// The refill after a device rebuild: the graphs marked for deletion on device loss go, the
// program's restore callback (or else the default refill) fills the rest.
int RestoreGraphsAfterRebuild();
// Size of a graph made as a draw target; -1 for any other handle.
int QueryDrawTargetGraph(int handle, int* width, int* height);
// Clears a rectangle of a draw-target graph to the colour (alpha 0).
int ClearDrawTargetGraph(int handle, const ClipRectangle* area, int red, int green, int blue);
// Waits for the background loads before the device is rebuilt under them.
int WaitForPendingGraphLoads();

GraphHandleData* LookupGraph(int handle);  // valid and not loading, else null
int GetGraphCreateSettings(GraphCreateSettings* out);
// The settings a graph gets when the program has changed none.
int GetDefaultGraphCreateSettings(GraphCreateSettings* out);
// An empty graph made now with the given settings, on whichever thread calls, never as a
// background load: for the engine's own graphs, which must not follow the program's settings.
int CreateEmptyGraphWithSettings(int width, int height, const GraphCreateSettings* settings);
// WriteImageToGraph with the transparent-colour switch and dither mode of the settings.
int WriteImageToGraphWithSettings(const RawImage* image, const RawImage* alphaImage, int left, int top, int right,
                                  int bottom, int destX, int destY, int handle, const GraphCreateSettings* settings);
// The pixels a draw-target graph stands for: its own rectangle of the shared texture.
bool GetDrawTargetGraphSurface(int handle, SoftSurface* out);
// The slot a graph of these properties uses (numbered as the format table).
int ChooseTextureSlot(int alphaChannel, int alphaTest, int bits32, int drawTarget);
// Tile sizes along one side; answers the count (at most maxTiles).
int DivideTextureSide(int size, int limit, int divide, int* tiles, int maxTiles);

// Drawing side, for the graph side and the device.
int FlushVertexBatch();
// Sends the batch and waits until everything sent is in the pixels: before pixels that
// sent draws use are read, written or freed.
int WaitForDrawing();
// Makes target (a draw-target graph or a screen target) the draw target after sending the
// vertex batch to the old one; presentFront shows the front screen's buffer at once when the
// front screen becomes the target. SelectDrawTarget(target) is SwitchDrawTarget(target, 1).
int SwitchDrawTarget(int target, int presentFront);
int ResetDrawSettings();
int ForgetBoundTexture(const GraphTextureSet* set);
// The surface the current draw target stands for; false when there is none.
bool GetDrawTargetSurface(SoftSurface* out);
// Batches sent to the device, the vertex count of the last one, vertices waiting.
int GetVertexBatchStats(int* deviceDraws, int* lastDrawCount, int* pending);

// The software device's fast paths: the span loops for unscaled quads and the direct
// drawing of glyph runs (1, the default). 0 draws everything through the general per-pixel
// rasteriser, one draw call at a time: what the fast paths are checked against.
int SetDrawFastPaths(int on);
int GetDrawFastPaths();

// Runs of unscaled rectangles of graphs, drawn straight to the device without vertices:
// each rectangle gives the pixels DrawGraphRect(x, y, sourceX, sourceY, width, height, graph,
// 1, 0) gives under the brightness of its layer, with everything else of the draw state as
// it is. Text draws its glyphs this way. A run holds pointers into the graphs' records: it
// is over once anything may have changed a graph, the draw target or the draw state.
struct GraphRunLayer {
  int Graph;
  int Red, Green, Blue;  // the brightness this layer is drawn with
};
constexpr int GraphRunMaxLayers = 2;
struct GraphRectRun {
  SoftSurface Surface;
  ClipRectangle Clip;
  int LayerCount;
  struct {
    GraphHandleData* Graph;
    SoftRenderState State;  // for the graph's first tile
    uint32_t Colour;        // the vertex colour
  } Layers[GraphRunMaxLayers];
};
// 1 ready to draw, 0 nothing would be drawn (empty clip rectangle, no target surface), -1 a
// layer's graph cannot be drawn or there is no device. Sends the vertex batch first.
int BeginGraphRectRun(GraphRectRun* run, const GraphRunLayer* layers, int layerCount);
// One rectangle of layer's graph; whole-pixel positions far outside the screen are fine.
void DrawGraphRectInRun(const GraphRectRun* run, int layer, int64_t x, int64_t y, int sourceX, int sourceY, int width,
                        int height);
// Layer 0 and then layer 1 at the same rectangle (an outline and its body), in one pass where
// the graphs and states allow it.
void DrawGraphRectPairInRun(const GraphRectRun* run, int64_t x, int64_t y, int sourceX, int sourceY, int width,
                            int height);
