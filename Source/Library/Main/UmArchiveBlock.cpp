// ----------------------------------------------------------------------------
// UmArchiveBlock - the block codec of archive entries: decoder, encoder and bound.
// Depends on: UmMemory (the encoder's match finder), UmStream (header fields).
//
// Block: decoded size (32), block size with this header (32), escape byte, code stream.
// In the code stream a byte other than the escape byte is a literal; escape + escape is a
// literal escape byte; escape + c is a back-reference with c' = c - 1 when c is above the
// escape byte (else c): length (c' >> 3) + 4, plus (next byte << 5) when c' bit 2 is set;
// then a distance of (c' & 3) + 1 bytes little-endian, plus 1.
// ----------------------------------------------------------------------------
#include "UmArchiveBlock.h"

#include <cstring>

#include "UmMemory.h"
#include "UmStream.h"

int64_t GetUmaBlockDecodedSize(const void* block, size_t blockSize) {
  if (block == nullptr || blockSize < UmaBlockHeaderSize) return -1;
  const unsigned char* b = static_cast<const unsigned char*>(block);
  uint32_t total = Le32(b + 4);
  if (total < UmaBlockHeaderSize || total > blockSize) return -1;
  return Le32(b);
}

namespace {

// Copies a back-reference; the caller checked that dist <= bytes written and len fits.
inline void CopyMatch(unsigned char* out, size_t dist, size_t len, const unsigned char* outEnd) {
  const unsigned char* src = out - dist;
  if (dist >= 16 && static_cast<size_t>(outEnd - out) >= len + 16) {
    // Chunks of 16 may run past the match into bytes written later anyway.
    for (size_t i = 0; i < len; i += 16) memcpy(out + i, src + i, 16);
    return;
  }
  if (dist >= len) {
    memcpy(out, src, len);
    return;
  }
  if (dist == 1) {
    memset(out, *src, len);
    return;
  }
  // Overlapping: any multiple of the distance is a period too, so the chunk doubles.
  size_t period = dist;
  while (len > 0) {
    size_t n = period < len ? period : len;
    memcpy(out, out - period, n);
    out += n;
    len -= n;
    period *= 2;
  }
}

}  // namespace

int64_t DecodeUmaBlock(const void* block, size_t blockSize, void* output, size_t outputCapacity) {
  int64_t decoded = GetUmaBlockDecodedSize(block, blockSize);
  if (decoded < 0 || output == nullptr) return decoded;
  if (static_cast<uint64_t>(decoded) > outputCapacity) return -1;
  const unsigned char* b = static_cast<const unsigned char*>(block);
  const unsigned char escape = b[8];
  const unsigned char* in = b + UmaBlockHeaderSize;
  const unsigned char* end = b + Le32(b + 4);
  unsigned char* const outStart = static_cast<unsigned char*>(output);
  unsigned char* out = outStart;
  unsigned char* const outEnd = outStart + decoded;
  while (in < end) {
    if (*in != escape) {
      // A run of literals up to the next escape byte.
      const unsigned char* stop = static_cast<const unsigned char*>(memchr(in, escape, static_cast<size_t>(end - in)));
      if (stop == nullptr) stop = end;
      size_t run = static_cast<size_t>(stop - in);
      if (run > static_cast<size_t>(outEnd - out)) return -1;
      memcpy(out, in, run);
      out += run;
      in = stop;
      continue;
    }
    if (end - in < 2) return -1;
    unsigned int c = in[1];
    in += 2;
    if (c == escape) {
      if (out == outEnd) return -1;
      *out++ = escape;
      continue;
    }
    unsigned int code = c > escape ? c - 1 : c;
    size_t length = code >> 3;
    if (code & 4) {
      if (in == end) return -1;
      length += static_cast<size_t>(*in++) << 5;
    }
    length += 4;
    unsigned int distanceBytes = (code & 3) + 1;
    if (distanceBytes == 4 || static_cast<size_t>(end - in) < distanceBytes) return -1;
    size_t distance = in[0];
    if (distanceBytes >= 2) distance |= static_cast<size_t>(in[1]) << 8;
    if (distanceBytes >= 3) distance |= static_cast<size_t>(in[2]) << 16;
    distance += 1;
    in += distanceBytes;
    if (distance > static_cast<size_t>(out - outStart)) return -1;  // before the start
    if (length > static_cast<size_t>(outEnd - out)) return -1;
    CopyMatch(out, distance, length, outEnd);
    out += length;
  }
  return out == outEnd ? decoded : -1;
}

size_t UmaBlockBound(size_t size) { return size + size / 256 + UmaBlockHeaderSize + 1; }

namespace {

// The encoder finds matches with a binary tree of the window's suffixes and chooses between
// literals and matches by cost over whole stretches of input (a shortest path over byte
// costs), which is lazy matching carried to its end: a match is only taken where no other
// split of the same bytes codes shorter. Matches of a nice length are taken at once, so long
// runs stay fast.
//
// The tree: each position is the root of its own tree when inserted, its two subtrees hold
// the older positions with the same first four bytes whose following bytes sort below and
// above its own. Walking down from the newest position therefore meets older and older
// candidates, and every candidate longer than all before it is reported: the longest match
// of each distance class is the last reported in that class. Bytes are compared up to the
// tree's nice length; a candidate reaching it replaces the old node (its subtrees move to
// the new position), so runs of equal bytes cost one step each.

// Largest input: the block size must fit its 32-bit field.
constexpr size_t UmaMaxEncodeSize = 0xFE000000u;

constexpr int EncodeHashBits = 18;
constexpr int EncodeTreeDepth = 128;        // candidates tried per position
constexpr size_t EncodeNiceLength = 512;  // a match this long is taken without weighing
constexpr size_t EncodeEveryLength = 512;   // shorter ends of a longer match are weighed up to here
constexpr size_t EncodeMinMatch = 4;
constexpr size_t EncodeSegment = 1 << 16;  // positions weighed together
constexpr uint32_t NoPosition = 0xFFFFFFFFu;
constexpr uint32_t Unreached = 0xFFFFFFFFu;

inline uint32_t Hash4(const unsigned char* p, int bits) {
  uint32_t v;
  memcpy(&v, p, 4);
  return (v * 2654435761u) >> (32 - bits);
}

inline size_t CommonLength(const unsigned char* a, const unsigned char* b, size_t from, size_t limit) {
  size_t n = from;
  while (n + 8 <= limit) {
    uint64_t x, y;
    memcpy(&x, a + n, 8);
    memcpy(&y, b + n, 8);
    if (x != y) return n + static_cast<size_t>(__builtin_ctzll(x ^ y) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Distance classes: one, two or three distance bytes.
inline int DistanceClass(size_t distance) {
  size_t value = distance - 1;
  return value < 0x100 ? 0 : value < 0x10000 ? 1 : 2;
}

inline uint32_t MatchCost(int distanceClass, size_t length) {
  return static_cast<uint32_t>(3 + distanceClass + (length - 4 >= 32 ? 1 : 0));
}

struct MatchFinder {
  const unsigned char* Data;
  size_t Size;
  uint32_t* Head;      // newest position per hash of four bytes, NoPosition for none
  uint32_t* Tree;      // two subtrees per position in the window (ring)
  size_t WindowMask;
  size_t Inserted;     // positions below this are in the tree
  int HashBits;        // fewer for small inputs, so the head table stays small
};

// The longest match at pos within limit bytes, and per distance class the longest one that
// beats every nearer match (a farther match is only worth its cost when it is longer).
struct Matches {
  size_t Length[3];
  size_t Distance[3];
  size_t Longest;
  size_t LongestDistance;
};

// Inserts pos into the tree; with m, also reports its matches within limit bytes. The tree
// itself always compares up to the nice length or the end of the data, never less: a node
// that takes an old node's place keeps subtrees ordered only as far as that compare went, so
// a shorter limit here would break the order later searches rely on.
void TreeInsert(MatchFinder* f, size_t pos, Matches* m, size_t limit) {
  const unsigned char* here = f->Data + pos;
  size_t window = f->WindowMask + 1;
  size_t room = f->Size - pos;
  size_t treeLimit = room < EncodeNiceLength ? room : EncodeNiceLength;
  uint32_t h = Hash4(here, f->HashBits);
  uint32_t candidate = f->Head[h];
  f->Head[h] = static_cast<uint32_t>(pos);
  uint32_t* below = &f->Tree[2 * (pos & f->WindowMask)];  // where the next smaller node hangs
  uint32_t* above = below + 1;                            // where the next larger node hangs
  size_t belowLength = 0, aboveLength = 0;
  size_t best = EncodeMinMatch - 1;
  for (int depth = EncodeTreeDepth;; --depth) {
    size_t distance = pos - candidate;
    if (candidate == NoPosition || depth == 0 || distance >= window || distance > UmaMaxMatchDistance) {
      *below = NoPosition;
      *above = NoPosition;
      return;
    }
    uint32_t* pair = &f->Tree[2 * (candidate & f->WindowMask)];
    const unsigned char* there = f->Data + candidate;
    size_t length = CommonLength(here, there, belowLength < aboveLength ? belowLength : aboveLength, treeLimit);
    if (m != nullptr && length > best) {
      best = length;
      size_t usable = length < limit ? length : limit;
      if (length == treeLimit && limit > treeLimit) usable = CommonLength(here, there, length, limit);
      if (usable >= EncodeMinMatch && usable > m->Longest) {
        int k = DistanceClass(distance);
        m->Length[k] = usable;
        m->Distance[k] = distance;
        m->Longest = usable;
        m->LongestDistance = distance;
      }
    }
    if (length == treeLimit) {  // equal as far as the tree compares: take the old node's place
      *below = pair[0];
      *above = pair[1];
      return;
    }
    if (there[length] < here[length]) {
      *below = candidate;
      below = &pair[1];
      candidate = *below;
      belowLength = length;
    } else {
      *above = candidate;
      above = &pair[0];
      candidate = *above;
      aboveLength = length;
    }
  }
}

void FindMatches(MatchFinder* f, size_t pos, size_t limit, Matches* m) {
  m->Length[0] = m->Length[1] = m->Length[2] = 0;
  m->Longest = 0;
  m->LongestDistance = 0;
  size_t last = f->Size >= 4 ? f->Size - 3 : 0;  // positions with four bytes to hash
  for (size_t p = f->Inserted; p < pos && p < last; ++p) TreeInsert(f, p, nullptr, 0);
  if (pos >= f->Inserted) f->Inserted = pos + 1;
  if (pos >= last) return;
  if (limit > UmaMaxMatchLength) limit = UmaMaxMatchLength;
  TreeInsert(f, pos, m, limit);
}

struct BlockWriter {
  unsigned char* Out;
  unsigned char* End;
  unsigned char Escape;
  int Failed;
};

inline void PutLiteral(BlockWriter* w, unsigned char byte) {
  size_t need = byte == w->Escape ? 2 : 1;
  if (static_cast<size_t>(w->End - w->Out) < need) {
    w->Failed = 1;
    return;
  }
  *w->Out++ = byte;
  if (need == 2) *w->Out++ = byte;
}

inline void PutMatch(BlockWriter* w, size_t length, size_t distance) {
  size_t extra = length - 4;
  size_t distanceValue = distance - 1;
  int distanceBytes = DistanceClass(distance) + 1;
  unsigned int code = static_cast<unsigned int>(((extra & 31) << 3) | static_cast<unsigned int>(distanceBytes - 1));
  if (extra >= 32) code |= 4;
  if (static_cast<size_t>(w->End - w->Out) < 3u + static_cast<size_t>(distanceBytes)) {
    w->Failed = 1;
    return;
  }
  *w->Out++ = w->Escape;
  *w->Out++ = static_cast<unsigned char>(code >= w->Escape ? code + 1 : code);
  if (extra >= 32) *w->Out++ = static_cast<unsigned char>(extra >> 5);
  for (int i = 0; i < distanceBytes; ++i) *w->Out++ = static_cast<unsigned char>(distanceValue >> (8 * i));
}

// The cheapest way to reach each position of a segment: its cost and the last step.
struct Step {
  uint32_t Cost;
  uint16_t Length;    // 0 for a literal
  uint32_t Distance;
};

// Codes in[from, to) along the cheapest path found in steps (indexed from `from`).
void EmitPath(BlockWriter* w, const unsigned char* in, size_t from, size_t to, Step* steps, uint32_t* path) {
  size_t count = 0;
  for (size_t k = to - from; k > 0;) {
    path[count++] = static_cast<uint32_t>(k);
    k -= steps[k].Length > 0 ? steps[k].Length : 1;
  }
  size_t at = from;
  while (count > 0 && !w->Failed) {
    const Step& s = steps[path[--count]];
    if (s.Length == 0) {
      PutLiteral(w, in[at]);
      at += 1;
    } else {
      PutMatch(w, s.Length, s.Distance);
      at += s.Length;
    }
  }
}

void EncodeParsed(BlockWriter* w, MatchFinder* f, Step* steps, uint32_t* path) {
  const unsigned char* in = f->Data;
  size_t size = f->Size;
  size_t pos = 0;
  while (pos < size && !w->Failed) {
    size_t end = size - pos < EncodeSegment ? size : pos + EncodeSegment;
    size_t span = end - pos;
    steps[0] = {0, 0, 0};
    for (size_t k = 1; k <= span; ++k) steps[k].Cost = Unreached;
    size_t stop = end;
    bool takeLong = false;
    Matches m = {};
    for (size_t i = pos; i < end; ++i) {
      size_t k = i - pos;
      uint32_t cost = steps[k].Cost;
      uint32_t literal = cost + (in[i] == w->Escape ? 2 : 1);
      if (literal < steps[k + 1].Cost) steps[k + 1] = {literal, 0, 0};
      FindMatches(f, i, end - i, &m);
      if (m.Longest >= EncodeNiceLength) {
        stop = i;  // take it whole: the cost up to here is final
        takeLong = true;
        break;
      }
      size_t covered = EncodeMinMatch - 1;  // lengths a nearer class already reaches cheaper
      for (int c = 0; c < 3; ++c) {
        size_t length = m.Length[c];
        if (length <= covered) continue;
        size_t every = length < EncodeEveryLength ? length : EncodeEveryLength;
        for (size_t l = covered + 1; l <= length; l = (l < every || l == length) ? l + 1 : length) {
          uint32_t total = cost + MatchCost(c, l);
          if (total < steps[k + l].Cost) steps[k + l] = {total, static_cast<uint16_t>(l), static_cast<uint32_t>(m.Distance[c])};
        }
        covered = length;
      }
    }
    EmitPath(w, in, pos, stop, steps, path);
    pos = stop;
    if (takeLong) {
      PutMatch(w, m.Longest, m.LongestDistance);
      pos += m.Longest;
    }
  }
}

}  // namespace

int64_t EncodeUmaBlock(const void* data, size_t size, void* output, size_t outputCapacity) {
  if ((data == nullptr && size > 0) || output == nullptr || size > UmaMaxEncodeSize) return -1;
  if (outputCapacity < UmaBlockHeaderSize) return -1;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  // The escape byte: the least frequent value, the larger one on a tie.
  size_t counts[256] = {};
  for (size_t i = 0; i < size; ++i) counts[in[i]] += 1;
  int escape = 255;
  for (int v = 254; v >= 0; --v) {
    if (counts[v] < counts[escape]) escape = v;
  }
  BlockWriter w = {static_cast<unsigned char*>(output) + UmaBlockHeaderSize,
                   static_cast<unsigned char*>(output) + outputCapacity, static_cast<unsigned char>(escape), 0};
  if (size >= EncodeMinMatch) {
    size_t window = 1;
    size_t wanted = size < UmaMaxMatchDistance ? size : UmaMaxMatchDistance;
    while (window < wanted) window <<= 1;
    int hashBits = 10;
    while (hashBits < EncodeHashBits && (size_t{1} << hashBits) < size) ++hashBits;
    size_t span = size < EncodeSegment ? size : EncodeSegment;
    MatchFinder f = {in, size, static_cast<uint32_t*>(UM_ALLOC(sizeof(uint32_t) << hashBits)),
                     static_cast<uint32_t*>(UM_ALLOC(2 * window * sizeof(uint32_t))), window - 1, 0, hashBits};
    Step* steps = static_cast<Step*>(UM_ALLOC((span + 1) * sizeof(Step)));
    uint32_t* path = static_cast<uint32_t*>(UM_ALLOC((span + 1) * sizeof(uint32_t)));
    if (f.Head != nullptr && f.Tree != nullptr && steps != nullptr && path != nullptr) {
      memset(f.Head, 0xFF, sizeof(uint32_t) << hashBits);
      EncodeParsed(&w, &f, steps, path);
    } else {
      w.Failed = 1;
    }
    if (f.Head != nullptr) UM_FREE(f.Head);
    if (f.Tree != nullptr) UM_FREE(f.Tree);
    if (steps != nullptr) UM_FREE(steps);
    if (path != nullptr) UM_FREE(path);
  } else {
    for (size_t i = 0; i < size && !w.Failed; ++i) PutLiteral(&w, in[i]);
  }
  if (w.Failed) return -1;
  unsigned char* block = static_cast<unsigned char*>(output);
  size_t total = static_cast<size_t>(w.Out - block);
  PutLe32(block, static_cast<uint32_t>(size));
  PutLe32(block + 4, static_cast<uint32_t>(total));
  block[8] = static_cast<unsigned char>(escape);
  return static_cast<int64_t>(total);
}
