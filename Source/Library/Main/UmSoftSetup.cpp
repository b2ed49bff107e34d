// ----------------------------------------------------------------------------
// UmSoftSetup - triangle, quad, line and point set-up of the software rasteriser.
// Depends on: nothing of the engine.
//
// Vertex positions are untrusted floats (a game's coordinates can be anything): non-finite
// ones draw nothing, far ones are cut at the guard band in doubles before they are snapped,
// so that every product of the fixed-point edges and planes stays inside 64 bits.
// ----------------------------------------------------------------------------
#include "UmSoftSetup.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double SubPixel = 256.0;
constexpr int64_t SubPixelUnit = 256;
// Planes are kept well inside 64 bits: |U| stays below 2^60 anywhere in the guard band.
constexpr double PlaneLimit = 288230376151711744.0;   // 2^58
constexpr double GradientLimit = 68719476736.0;       // 2^36

struct InVertex {
  float Raw[4];  // x, y, u, v as written, for telling shared vertices apart
  double X, Y, U, V;
  uint32_t Diffuse;
};

InVertex ReadVertex(const uint8_t* at) {
  InVertex v;
  memcpy(v.Raw, at, 8);
  memcpy(v.Raw + 2, at + SoftVertexUvOffset, 8);
  memcpy(&v.Diffuse, at + SoftVertexDiffuseOffset, 4);
  v.X = v.Raw[0];
  v.Y = v.Raw[1];
  v.U = v.Raw[2];
  v.V = v.Raw[3];
  return v;
}

bool SameVertex(const InVertex& a, const InVertex& b) { return memcmp(a.Raw, b.Raw, sizeof(a.Raw)) == 0; }

// Floor and ceiling of a / b for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t CeilDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }

bool Finite(double v) { return std::isfinite(v); }

// The index after i of a ring of n, without dividing.
inline int NextOf(int i, int n) { return i + 1 < n ? i + 1 : 0; }
inline int PreviousOf(int i, int n) { return i > 0 ? i - 1 : n - 1; }

// floor, and fmin of fmax, without calls into the maths library (the baseline x86-64 has no
// rounding instruction and every draw rounds a dozen values). Floor is exact for every
// double, values of 2^52 and more being whole already, except that it may give 0 for -0:
// every result becomes an integer. Clamp gives low for NaN, as fmin(fmax(v, low), high).
inline double Floor(double v) {
  if (!(std::fabs(v) < 4503599627370496.0)) return v;  // 2^52; infinities and NaN too
  double t = static_cast<double>(static_cast<int64_t>(v));
  return t > v ? t - 1 : t;
}
// floor(v) for |v| < 2^63, without a branch.
inline int64_t FloorToInt(double v) {
  int64_t i = static_cast<int64_t>(v);
  return i - (static_cast<double>(i) > v ? 1 : 0);
}
inline double Clamp(double v, double low, double high) { return v > low ? (v < high ? v : high) : low; }
inline double Lesser(double a, double b) { return b < a ? b : a; }
inline double Greater(double a, double b) { return b > a ? b : a; }

// A double rounded to an integer and kept within ±limit.
int64_t Quantise(double v, double limit) {
  double x = v + 0.5;
  // Inside the limits, as nearly every value is: floored straight to an integer.
  if (std::fabs(x) < limit) return FloorToInt(x);
  double q = Floor(x);
  if (!(q > -limit)) q = -limit;  // NaN lands here too
  if (q > limit) q = limit;
  return static_cast<int64_t>(q);
}

struct DPoint {
  double X, Y;
};
struct Point {
  int64_t X, Y;
};

// Sutherland-Hodgman against one side of the guard band: keeps the points p with
// sign × coordinate <= band.
int ClipSide(const DPoint* in, int n, DPoint* out, int axis, double sign) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    const DPoint& a = in[i];
    const DPoint& b = in[NextOf(i, n)];
    double da = sign * (axis == 0 ? a.X : a.Y) - SoftGuardBand;
    double db = sign * (axis == 0 ? b.X : b.Y) - SoftGuardBand;
    if (da <= 0) out[m++] = a;
    if ((da <= 0) != (db <= 0)) {
      double t = da / (da - db);
      DPoint c = {a.X + (b.X - a.X) * t, a.Y + (b.Y - a.Y) * t};
      // The crossing lies on the band itself.
      if (axis == 0) c.X = sign * SoftGuardBand;
      else c.Y = sign * SoftGuardBand;
      out[m++] = c;
    }
  }
  return m;
}

int64_t Cross(const Point& o, const Point& a, const Point& b) {
  return (a.X - o.X) * (b.Y - a.Y) - (a.Y - o.Y) * (b.X - a.X);
}

// The snapped convex polygon of n (3 or 4) points in order, with positive area; 0 when it
// covers nothing. *reshaped tells that snapping left it other than n strictly convex corners.
int BuildPolygon(const DPoint* points, int n, Point* out, bool* reshaped) {
  *reshaped = false;
  DPoint a[SoftMaxEdges], b[SoftMaxEdges];
  int count = n;
  bool far = false;
  for (int i = 0; i < n; ++i) {
    if (!Finite(points[i].X) || !Finite(points[i].Y)) return 0;
    a[i] = points[i];
    far = far || std::fabs(points[i].X) > SoftGuardBand || std::fabs(points[i].Y) > SoftGuardBand;
  }
  if (far) {
    count = ClipSide(a, count, b, 0, 1.0);
    count = ClipSide(b, count, a, 0, -1.0);
    count = ClipSide(a, count, b, 1, 1.0);
    count = ClipSide(b, count, a, 1, -1.0);
    if (count < 3) return 0;
  }
  Point p[SoftMaxEdges];
  int m = 0;
  for (int i = 0; i < count; ++i) {
    // Inside the guard band (cut to it when far): well inside 64 bits.
    Point q = {FloorToInt(a[i].X * SubPixel + 0.5), FloorToInt(a[i].Y * SubPixel + 0.5)};
    if (m > 0 && q.X == p[m - 1].X && q.Y == p[m - 1].Y) continue;
    p[m++] = q;
  }
  while (m > 1 && p[m - 1].X == p[0].X && p[m - 1].Y == p[0].Y) --m;
  if (m < 3) return 0;
  int64_t area = 0;
  for (int i = 0; i < m; ++i) area += p[i].X * p[NextOf(i, m)].Y - p[NextOf(i, m)].X * p[i].Y;
  if (area == 0) return 0;
  if (area < 0)
    for (int i = 0; i < m / 2; ++i) {
      Point t = p[i];
      p[i] = p[m - 1 - i];
      p[m - 1 - i] = t;
    }
  // Corners that turn the wrong way or not at all (snapping can make such a corner next to a
  // tiny edge): dropped, so that every edge's half-plane holds the whole polygon.
  bool dropped = true;
  while (dropped && m >= 3) {
    dropped = false;
    for (int i = 0; i < m; ++i) {
      if (Cross(p[PreviousOf(i, m)], p[i], p[NextOf(i, m)]) > 0) continue;
      for (int k = i; k + 1 < m; ++k) p[k] = p[k + 1];
      --m;
      dropped = true;
      break;
    }
  }
  if (m < 3) return 0;
  *reshaped = far || m != n;
  for (int i = 0; i < m; ++i) out[i] = p[i];
  return m;
}

// The polygon's edges and box; false when no pixel centre can be covered.
bool MakeEdges(const Point* p, int n, SoftPrimitive* out) {
  int64_t minX = p[0].X, maxX = p[0].X, minY = p[0].Y, maxY = p[0].Y;
  for (int i = 1; i < n; ++i) {
    minX = Min64(minX, p[i].X);
    maxX = Max64(maxX, p[i].X);
    minY = Min64(minY, p[i].Y);
    maxY = Max64(maxY, p[i].Y);
  }
  // Pixel centres at multiples of 256: ceil(a / 256) = (a + 255) >> 8 in any sign.
  int64_t left = (minX + 255) >> SoftSubPixelBits, right = (maxX >> SoftSubPixelBits) + 1;
  int64_t top = (minY + 255) >> SoftSubPixelBits, bottom = (maxY >> SoftSubPixelBits) + 1;
  bool rectangle = true;
  out->EdgeCount = n;
  for (int i = 0; i < n; ++i) {
    const Point& a = p[i];
    const Point& b = p[NextOf(i, n)];
    int64_t dx = b.X - a.X, dy = b.Y - a.Y;
    SoftEdge& e = out->Edges[i];
    e.A = -dy * SubPixelUnit;
    e.B = dx * SubPixelUnit;
    e.C = dy * a.X - dx * a.Y;
    e.Threshold = ((dy == 0 && dx > 0) || dy < 0) ? 0 : 1;
    // Horizontal and vertical edges bound the rows and columns outright. A horizontal one is
    // E = dx (256 y - a.Y): with dx > 0 it holds from 256 y >= a.Y + Threshold on, with dx < 0
    // up to 256 y <= a.Y - Threshold (dx is a whole number: dx k >= 1 wants k >= 1). Vertical
    // edges alike, with -dy.
    int64_t t = e.Threshold;
    if (dy == 0) {
      if (dx > 0) top = Max64(top, (a.Y + t + 255) >> SoftSubPixelBits);
      else bottom = Min64(bottom, ((a.Y - t) >> SoftSubPixelBits) + 1);
    } else if (dx == 0) {
      if (dy < 0) left = Max64(left, (a.X + t + 255) >> SoftSubPixelBits);
      else right = Min64(right, ((a.X - t) >> SoftSubPixelBits) + 1);
    } else {
      rectangle = false;
    }
  }
  if (left >= right || top >= bottom) return false;
  out->Left = static_cast<int>(left);
  out->Right = static_cast<int>(right);
  out->Top = static_cast<int>(top);
  out->Bottom = static_cast<int>(bottom);
  out->Rectangle = rectangle;
  return true;
}

// What MakeEdges makes of the corners top-left, top-right, bottom-right, bottom-left of the
// rectangle [left, right] x [top, bottom] (left < right, top < bottom), without its loop:
// the top and left edges are top and left ones, and bound the box by their threshold 0, the
// right and bottom ones by 1.
bool MakeRectangleEdges(int64_t left, int64_t top, int64_t right, int64_t bottom, SoftPrimitive* out) {
  int64_t w = right - left, h = bottom - top;
  out->EdgeCount = 4;
  out->Edges[0] = SoftEdge{0, w * SubPixelUnit, -w * top, 0};
  out->Edges[1] = SoftEdge{-h * SubPixelUnit, 0, h * right, 1};
  out->Edges[2] = SoftEdge{0, -w * SubPixelUnit, w * bottom, 1};
  out->Edges[3] = SoftEdge{h * SubPixelUnit, 0, -h * left, 0};
  int64_t boxLeft = (left + 255) >> SoftSubPixelBits, boxRight = ((right - 1) >> SoftSubPixelBits) + 1;
  int64_t boxTop = (top + 255) >> SoftSubPixelBits, boxBottom = ((bottom - 1) >> SoftSubPixelBits) + 1;
  if (boxLeft >= boxRight || boxTop >= boxBottom) return false;
  out->Left = static_cast<int>(boxLeft);
  out->Right = static_cast<int>(boxRight);
  out->Top = static_cast<int>(boxTop);
  out->Bottom = static_cast<int>(boxBottom);
  out->Rectangle = 1;
  return true;
}

struct Gradients {
  double DuDx, DuDy, DvDx, DvDy;
};

// The texture-coordinate gradients of a triangle (in texels per pixel); zero where the
// triangle has no area in doubles.
Gradients TriangleGradients(const InVertex& v0, const InVertex& v1, const InVertex& v2, double w, double h) {
  double x1 = v1.X - v0.X, y1 = v1.Y - v0.Y, x2 = v2.X - v0.X, y2 = v2.Y - v0.Y;
  double area = x1 * y2 - x2 * y1;
  double u1 = (v1.U - v0.U) * w, u2 = (v2.U - v0.U) * w, t1 = (v1.V - v0.V) * h, t2 = (v2.V - v0.V) * h;
  Gradients g = {(u1 * y2 - u2 * y1) / area, (u2 * x1 - u1 * x2) / area, (t1 * y2 - t2 * y1) / area,
                 (t2 * x1 - t1 * x2) / area};
  if (!Finite(g.DuDx) || !Finite(g.DuDy) || !Finite(g.DvDx) || !Finite(g.DvDy)) g = Gradients{0, 0, 0, 0};
  return g;
}

void MakePlanes(const InVertex& v0, const Gradients& g, double w, double h, SoftPrimitive* out) {
  double ox = Clamp(Floor(v0.X + 0.5), -SoftGuardBand, SoftGuardBand);
  double oy = Clamp(Floor(v0.Y + 0.5), -SoftGuardBand, SoftGuardBand);
  out->OriginX = static_cast<int>(ox);
  out->OriginY = static_cast<int>(oy);
  double u = v0.U * w + g.DuDx * (ox - v0.X) + g.DuDy * (oy - v0.Y);
  double v = v0.V * h + g.DvDx * (ox - v0.X) + g.DvDy * (oy - v0.Y);
  const double one = static_cast<double>(SoftTexelOne);
  out->U0 = Quantise(u * one, PlaneLimit);
  out->V0 = Quantise(v * one, PlaneLimit);
  out->DuDx = Quantise(g.DuDx * one, GradientLimit);
  out->DuDy = Quantise(g.DuDy * one, GradientLimit);
  out->DvDx = Quantise(g.DvDx * one, GradientLimit);
  out->DvDy = Quantise(g.DvDy * one, GradientLimit);
}

bool FiniteTexture(const InVertex& v) { return Finite(v.U) && Finite(v.V); }

double DoubleArea(const InVertex& a, const InVertex& b, const InVertex& c) {
  return (b.X - a.X) * (c.Y - a.Y) - (c.X - a.X) * (b.Y - a.Y);
}

// The six vertices form one convex quad whose texture mapping is affine: the second
// triangle's own corner lies where the first triangle's planes put it.
bool IsAffineQuad(const InVertex* v, double w, double h, const Gradients& g) {
  if (!SameVertex(v[4], v[2]) || !SameVertex(v[5], v[1]) || v[3].Diffuse != v[0].Diffuse) return false;
  if (!FiniteTexture(v[3]) || !Finite(v[3].X) || !Finite(v[3].Y)) return false;
  double first = DoubleArea(v[0], v[1], v[2]), second = DoubleArea(v[3], v[2], v[1]);
  if (!(first != 0) || !(second != 0) || (first > 0) != (second > 0)) return false;
  // Corners in order tl, tr, br, bl all turning the same way.
  const InVertex* ring[4] = {&v[0], &v[1], &v[3], &v[2]};
  for (int i = 0; i < 4; ++i) {
    double turn = DoubleArea(*ring[i], *ring[(i + 1) % 4], *ring[(i + 2) % 4]);
    if (!(turn != 0) || (turn > 0) != (first > 0)) return false;
  }
  double du = v[0].U * w + g.DuDx * (v[3].X - v[0].X) + g.DuDy * (v[3].Y - v[0].Y) - v[3].U * w;
  double dv = v[0].V * h + g.DvDx * (v[3].X - v[0].X) + g.DvDy * (v[3].Y - v[0].Y) - v[3].V * h;
  const double tolerance = 1.0 / 256;  // of a texel
  return std::fabs(du) <= tolerance && std::fabs(dv) <= tolerance;
}

// Six vertices of an axis-aligned quad with an axis-aligned texture mapping: sprites, filled
// rectangles, glyphs, backgrounds, scaled or mirrored.
bool IsAxisQuad(const InVertex* v) {
  return SameVertex(v[4], v[2]) && SameVertex(v[5], v[1]) && v[3].Diffuse == v[0].Diffuse &&
         v[0].Raw[1] == v[1].Raw[1] && v[2].Raw[1] == v[3].Raw[1] && v[0].Raw[0] == v[2].Raw[0] &&
         v[1].Raw[0] == v[3].Raw[0] && v[0].Raw[2] == v[2].Raw[2] && v[1].Raw[2] == v[3].Raw[2] &&
         v[0].Raw[3] == v[1].Raw[3] && v[2].Raw[3] == v[3].Raw[3];
}

int64_t Snap(double v) {
  return FloorToInt(Clamp(v, -SoftGuardBand, SoftGuardBand) * SubPixel + 0.5);
}

// The rectangle of an axis-aligned quad (cut at the guard band, which keeps it a rectangle)
// and its planes.
int SetupAxisQuad(const InVertex* v, double w, double h, SoftPrimitive* out) {
  double x0 = v[0].X, x1 = v[1].X, y0 = v[0].Y, y1 = v[2].Y;
  if (!Finite(x0) || !Finite(x1) || !Finite(y0) || !Finite(y1) || !FiniteTexture(v[0]) || !FiniteTexture(v[3]))
    return 0;
  int64_t left = Snap(Lesser(x0, x1)), right = Snap(Greater(x0, x1));
  int64_t top = Snap(Lesser(y0, y1)), bottom = Snap(Greater(y0, y1));
  if (left == right || top == bottom) return 0;
  if (!MakeRectangleEdges(left, top, right, bottom, out)) return 0;
  Gradients g = {(v[1].U - v[0].U) * w / (x1 - x0), 0, 0, (v[2].V - v[0].V) * h / (y1 - y0)};
  if (!Finite(g.DuDx) || !Finite(g.DvDy)) g = Gradients{0, 0, 0, 0};
  MakePlanes(v[0], g, w, h, out);
  out->Diffuse = v[0].Diffuse;
  return 1;
}

}  // namespace

int SoftSetupPrimitive(const uint8_t* vertices, int stride, int count, int first, int width, int height,
                       SoftPrimitive* out, int* used) {
  *used = 3;
  if (first < 0 || first + 3 > count) {
    *used = count - first > 0 ? count - first : 1;
    return 0;
  }
  InVertex v[6];
  int available = first + 6 <= count ? 6 : 3;
  for (int i = 0; i < available; ++i) v[i] = ReadVertex(vertices + static_cast<size_t>(first + i) * stride);
  double w = width, h = height;
  if (available == 6 && IsAxisQuad(v)) {
    *used = 6;
    return SetupAxisQuad(v, w, h, out);
  }
  for (int i = 0; i < 3; ++i)
    if (!FiniteTexture(v[i])) return 0;
  Gradients g = TriangleGradients(v[0], v[1], v[2], w, h);
  Point polygon[SoftMaxEdges] = {};
  bool reshaped = false;
  int n = 0;
  if (available == 6 && IsAffineQuad(v, w, h, g)) {
    DPoint quad[4] = {{v[0].X, v[0].Y}, {v[1].X, v[1].Y}, {v[3].X, v[3].Y}, {v[2].X, v[2].Y}};
    n = BuildPolygon(quad, 4, polygon, &reshaped);
    bool far = false;
    for (const DPoint& q : quad) far = far || std::fabs(q.X) > SoftGuardBand || std::fabs(q.Y) > SoftGuardBand;
    // Nothing of the quad is drawn, or it is cut at the guard band, or it is the one polygon;
    // only a quad that snapping bent is drawn as its two triangles.
    if (n == 0 || far || !reshaped) *used = 6;
    if (n == 0) return 0;
  }
  if (*used == 3) {
    DPoint triangle[3] = {{v[0].X, v[0].Y}, {v[1].X, v[1].Y}, {v[2].X, v[2].Y}};
    n = BuildPolygon(triangle, 3, polygon, &reshaped);
    if (n == 0) return 0;
  }
  if (!MakeEdges(polygon, n, out)) return 0;
  MakePlanes(v[0], g, w, h, out);
  out->Diffuse = v[0].Diffuse;
  return 1;
}

int SoftMayTakeQuad(const uint8_t* vertices, int stride, int count, int first) {
  if (first < 0 || first + 6 > count) return 0;
  // Both ways of taking a quad need its shared corners written twice.
  InVertex v1 = ReadVertex(vertices + static_cast<size_t>(first + 1) * stride);
  InVertex v2 = ReadVertex(vertices + static_cast<size_t>(first + 2) * stride);
  InVertex v4 = ReadVertex(vertices + static_cast<size_t>(first + 4) * stride);
  InVertex v5 = ReadVertex(vertices + static_cast<size_t>(first + 5) * stride);
  return SameVertex(v4, v2) && SameVertex(v5, v1) ? 1 : 0;
}

bool SoftCovers(const SoftPrimitive* p, int x, int y) {
  for (int i = 0; i < p->EdgeCount; ++i) {
    const SoftEdge& e = p->Edges[i];
    if (e.A * x + e.B * y + e.C < e.Threshold) return false;
  }
  return true;
}

void SoftStartRows(const SoftPrimitive* p, int row, SoftRowWalker* walker) {
  walker->LowerCount = walker->UpperCount = 0;
  for (int i = 0; i < p->EdgeCount; ++i) {
    const SoftEdge& e = p->Edges[i];
    // Horizontal and vertical edges are in the box already.
    if (e.A == 0 || e.B == 0) continue;
    SoftRowWalker::Crossing& w = e.A > 0 ? walker->Lower[walker->LowerCount++] : walker->Upper[walker->UpperCount++];
    int64_t numerator, step;
    if (e.A > 0) {
      // First covered column: ceil((Threshold - C - B row) / A).
      w.Divisor = e.A;
      numerator = e.Threshold - e.C - e.B * row + e.A - 1;
      step = -e.B;
    } else {
      // Last covered column: floor((C + B row - Threshold) / -A).
      w.Divisor = -e.A;
      numerator = e.C + e.B * row - e.Threshold;
      step = e.B;
    }
    w.Quotient = FloorDiv(numerator, w.Divisor);
    w.Remainder = numerator - w.Quotient * w.Divisor;
    w.StepQuotient = FloorDiv(step, w.Divisor);
    w.StepRemainder = step - w.StepQuotient * w.Divisor;
  }
}

// ---------------------------------------------------------------- Lines and points

namespace {

// Cuts the segment a-b to the guard band; false when nothing of it is inside.
bool ClipSegment(double* ax, double* ay, double* bx, double* by) {
  double t0 = 0, t1 = 1;
  double dx = *bx - *ax, dy = *by - *ay;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {*ax + SoftGuardBand, SoftGuardBand - *ax, *ay + SoftGuardBand, SoftGuardBand - *ay};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    double t = q[i] / p[i];
    if (p[i] < 0) t0 = std::fmax(t0, t);
    else t1 = std::fmin(t1, t);
  }
  if (!(t0 <= t1)) return false;
  double x0 = *ax + dx * t0, y0 = *ay + dy * t0, x1 = *ax + dx * t1, y1 = *ay + dy * t1;
  *ax = x0;
  *ay = y0;
  *bx = x1;
  *by = y1;
  return true;
}

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

int SoftSetupLine(const uint8_t* first, const uint8_t* second, SoftLine* out) {
  float a[2], b[2];
  memcpy(a, first, sizeof(a));
  memcpy(b, second, sizeof(b));
  double ax = a[0], ay = a[1], bx = b[0], by = b[1];
  // Inside the guard band, as nearly every line is: finite too, since NaN fails every test.
  bool near = std::fabs(ax) <= SoftGuardBand && std::fabs(ay) <= SoftGuardBand && std::fabs(bx) <= SoftGuardBand &&
              std::fabs(by) <= SoftGuardBand;
  if (!near && (!Finite(ax) || !Finite(ay) || !Finite(bx) || !Finite(by) || !ClipSegment(&ax, &ay, &bx, &by)))
    return 0;
  // Cut at the band, the ends lie within a rounding of it.
  out->X0 = FloorToInt(ax + 0.5);
  out->Y0 = FloorToInt(ay + 0.5);
  out->Dx = FloorToInt(bx + 0.5) - out->X0;
  out->Dy = FloorToInt(by + 0.5) - out->Y0;
  out->Length = Max64(Abs64(out->Dx), Abs64(out->Dy));
  memcpy(&out->Diffuse, first + SoftVertexDiffuseOffset, 4);
  return out->Length > 0 ? 1 : 0;
}

void SoftLinePixel(const SoftLine* line, int64_t k, int64_t* x, int64_t* y) {
  int64_t n = line->Length;
  int64_t ax = Abs64(line->Dx), ay = Abs64(line->Dy);
  int64_t sx = line->Dx < 0 ? -1 : 1, sy = line->Dy < 0 ? -1 : 1;
  if (ax >= ay) {
    *x = line->X0 + sx * k;
    *y = line->Y0 + sy * FloorDiv(2 * k * ay + n - 1, 2 * n);
  } else {
    *y = line->Y0 + sy * k;
    *x = line->X0 + sx * FloorDiv(2 * k * ax + n - 1, 2 * n);
  }
}

namespace {

void StartLine(const SoftLine* line, int64_t k, SoftLineWalker* walker) {
  int64_t n = line->Length;
  int64_t ax = Abs64(line->Dx), ay = Abs64(line->Dy);
  int64_t sx = line->Dx < 0 ? -1 : 1, sy = line->Dy < 0 ? -1 : 1;
  bool xMajor = ax >= ay;
  walker->Increment = 2 * (xMajor ? ay : ax);
  walker->Divisor = 2 * n;
  walker->MajorX = xMajor ? sx : 0;
  walker->MajorY = xMajor ? 0 : sy;
  walker->MinorX = xMajor ? 0 : sx;
  walker->MinorY = xMajor ? sy : 0;
  if (k == 0) {
    // The whole line, most lines: the first pixel and (n - 1) mod 2n, without dividing.
    walker->X = line->X0;
    walker->Y = line->Y0;
    walker->Remainder = n - 1;
    return;
  }
  SoftLinePixel(line, k, &walker->X, &walker->Y);
  // The minor offset is floor((2 k d + n - 1) / 2n): its remainder grows by 2d a step.
  walker->Remainder = (k * walker->Increment + n - 1) % walker->Divisor;
}

void LineSteps(const SoftLine* line, int left, int top, int right, int bottom, int64_t* begin, int64_t* end) {
  int64_t n = line->Length;
  // Every pixel lies between the two ends (the second is pixel n): a line wholly inside takes
  // all its steps, and no division.
  int64_t x1 = line->X0 + line->Dx, y1 = line->Y0 + line->Dy;
  if (Min64(line->X0, x1) >= left && Max64(line->X0, x1) < right && Min64(line->Y0, y1) >= top &&
      Max64(line->Y0, y1) < bottom) {
    *begin = 0;
    *end = n;
    return;
  }
  int64_t ax = Abs64(line->Dx), ay = Abs64(line->Dy);
  bool xMajor = ax >= ay;
  int64_t majorStart = xMajor ? line->X0 : line->Y0, minorStart = xMajor ? line->Y0 : line->X0;
  int64_t majorSign = (xMajor ? line->Dx : line->Dy) < 0 ? -1 : 1;
  int64_t minorSign = (xMajor ? line->Dy : line->Dx) < 0 ? -1 : 1;
  int64_t minorLength = xMajor ? ay : ax;
  int64_t majorLow = xMajor ? left : top, majorHigh = xMajor ? right : bottom;
  int64_t minorLow = xMajor ? top : left, minorHigh = xMajor ? bottom : right;
  int64_t b = 0, e = n;
  // Along the major axis the pixel is majorStart + sign × k.
  if (majorSign > 0) {
    b = Max64(b, majorLow - majorStart);
    e = Min64(e, majorHigh - majorStart);
  } else {
    b = Max64(b, majorStart - majorHigh + 1);
    e = Min64(e, majorStart - majorLow + 1);
  }
  // Along the other, the offset m(k) = floor((2 k d + n - 1) / 2n) grows with k from 0 to at
  // most d: m(k) >= low from k = ceil((2 n low - n + 1) / 2d), m(k) <= high below
  // k = ceil((2 n (high + 1) - n + 1) / 2d).
  int64_t low = minorSign > 0 ? minorLow - minorStart : minorStart - (minorHigh - 1);
  int64_t high = minorSign > 0 ? minorHigh - 1 - minorStart : minorStart - minorLow;
  if (high < 0 || low > minorLength) {
    e = b;
  } else if (minorLength > 0) {
    if (low > 0) b = Max64(b, CeilDiv(2 * n * low - n + 1, 2 * minorLength));
    if (high < minorLength) e = Min64(e, CeilDiv(2 * n * (high + 1) - n + 1, 2 * minorLength));
  }
  *begin = b;
  *end = e;
}

}  // namespace

int64_t SoftStartLineIn(const SoftLine* line, int left, int top, int right, int bottom, SoftLineWalker* walker) {
  int64_t begin, end;
  LineSteps(line, left, top, right, bottom, &begin, &end);
  if (end <= begin) return 0;
  StartLine(line, begin, walker);
  return end - begin;
}

int64_t SoftSetupLineIn(const uint8_t* first, const uint8_t* second, int left, int top, int right, int bottom,
                        SoftLineWalker* walker, uint32_t* diffuse) {
  // One function, so that the line stays in registers from its set-up to its walker.
  SoftLine line;
  if (!SoftSetupLine(first, second, &line)) return 0;
  *diffuse = line.Diffuse;
  return SoftStartLineIn(&line, left, top, right, bottom, walker);
}

int SoftSetupPoint(const uint8_t* vertex, int64_t* x, int64_t* y, uint32_t* diffuse) {
  InVertex a = ReadVertex(vertex);
  if (!Finite(a.X) || !Finite(a.Y) || std::fabs(a.X) > SoftGuardBand || std::fabs(a.Y) > SoftGuardBand) return 0;
  *x = FloorToInt(a.X + 0.5);
  *y = FloorToInt(a.Y + 0.5);
  *diffuse = a.Diffuse;
  return 1;
}
