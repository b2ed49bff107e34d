// ----------------------------------------------------------------------------
// UmMidiFile - the check of a Standard MIDI File and its clean copy.
//
// Trust boundary: everything in the input. Reads go through a bounded reader that compares
// against the bytes left; chunk lengths are believed only as far as the data really go;
// variable-length numbers take at most four bytes; every event is counted against a limit
// and every tick against the last allowed one, so neither the copy nor the player's events
// can grow without bound, and the copy is at most four times the input plus a little.
//
// What the copy holds: a header of six bytes (format 0 for one track, else 1; the tracks
// handed on; ticks per quarter note), then for each track its channel messages (status byte
// always written), system exclusive messages of reasonable length, tempo changes with three
// bytes of value (zero made one microsecond), and one end of track. Other meta events and
// escaped system exclusive packets sound like nothing and are left out, their time kept.
// SMPTE time (frames per second and ticks per frame) becomes ticks per quarter note at one
// quarter note per second, the file's own tempo changes being meaningless then.
// Depends on: UmMemory, the C++ library (sorting).
// ----------------------------------------------------------------------------
#include "UmMidiFile.h"

#include <algorithm>
#include <cstring>

#include "UmMemory.h"

namespace {

struct ByteReader {
  const uint8_t* Data;
  int64_t End;  // one past the last byte this reader may read
  int64_t At;
};

int64_t Left(const ByteReader& r) { return r.End - r.At; }

int ReadU8(ByteReader& r, int* value) {
  if (Left(r) < 1) return -1;
  *value = r.Data[r.At++];
  return 0;
}

uint32_t BigEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// A variable-length number of at most four bytes (28 bits).
int ReadVarLength(ByteReader& r, uint32_t* value) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int b;
    if (ReadU8(r, &b) != 0) return -1;
    v = (v << 7) | static_cast<uint32_t>(b & 0x7F);
    if ((b & 0x80) == 0) {
      *value = v;
      return 0;
    }
  }
  return -1;
}

// The copy being written: grows by doubling up to a cap fixed from the input's size, which
// the format of the copy can never pass.
struct ByteWriter {
  uint8_t* Data;
  int64_t Size;
  int64_t Capacity;
  int64_t Cap;
  int Failed;
};

int Reserve(ByteWriter& w, int64_t more) {
  if (w.Failed) return -1;
  if (more > w.Cap - w.Size) {
    w.Failed = 1;
    return -1;
  }
  if (w.Size + more <= w.Capacity) return 0;
  int64_t capacity = w.Capacity > 0 ? w.Capacity : 256;
  while (capacity < w.Size + more) capacity *= 2;
  if (capacity > w.Cap) capacity = w.Cap;
  void* grown = UM_REALLOC(w.Data, static_cast<size_t>(capacity));
  if (grown == nullptr) {
    w.Failed = 1;
    return -1;
  }
  w.Data = static_cast<uint8_t*>(grown);
  w.Capacity = capacity;
  return 0;
}

void PutBytes(ByteWriter& w, const void* bytes, int64_t count) {
  if (Reserve(w, count) != 0) return;
  memcpy(w.Data + w.Size, bytes, static_cast<size_t>(count));
  w.Size += count;
}

void PutU8(ByteWriter& w, int value) {
  uint8_t b = static_cast<uint8_t>(value);
  PutBytes(w, &b, 1);
}

void PutBigEndian(ByteWriter& w, uint32_t value, int bytes) {
  uint8_t b[4];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  PutBytes(w, b, bytes);
}

void PutVarLength(ByteWriter& w, uint32_t value) {
  uint8_t b[4];
  int n = 0;
  b[n++] = static_cast<uint8_t>(value & 0x7F);
  while ((value >>= 7) != 0 && n < 4) b[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
  uint8_t ordered[4];
  for (int i = 0; i < n; ++i) ordered[i] = b[n - 1 - i];
  PutBytes(w, ordered, n);
}

// The tempo changes of every track, to time the file (tracked memory; grows by doubling,
// bounded by the event budget).
struct TempoChange {
  int64_t Tick;
  int Order;  // in the order read, for changes at one tick
  uint32_t Microseconds;
};
struct TempoMap {
  TempoChange* Changes;
  int Count;
  int Capacity;
  int Failed;
};

void AddTempo(TempoMap& map, int64_t tick, uint32_t microseconds) {
  if (map.Failed) return;
  if (map.Count == map.Capacity) {
    int capacity = map.Capacity > 0 ? map.Capacity * 2 : 16;
    void* grown = UM_REALLOC(map.Changes, sizeof(TempoChange) * static_cast<size_t>(capacity));
    if (grown == nullptr) {
      map.Failed = 1;
      return;
    }
    map.Changes = static_cast<TempoChange*>(grown);
    map.Capacity = capacity;
  }
  map.Changes[map.Count] = TempoChange{tick, map.Count, microseconds};
  ++map.Count;
}

// Microseconds from the start to `lastTick`: 500000 per quarter note until the first change.
int64_t TimeOfTick(TempoMap& map, int64_t lastTick, int division) {
  std::sort(map.Changes, map.Changes + map.Count, [](const TempoChange& a, const TempoChange& b) {
    return a.Tick != b.Tick ? a.Tick < b.Tick : a.Order < b.Order;
  });
  __int128 scaled = 0;  // microseconds times division
  int64_t tick = 0;
  uint32_t tempo = 500000;
  for (int i = 0; i < map.Count && map.Changes[i].Tick < lastTick; ++i) {
    scaled += static_cast<__int128>(map.Changes[i].Tick - tick) * tempo;
    tick = map.Changes[i].Tick;
    tempo = map.Changes[i].Microseconds;
  }
  scaled += static_cast<__int128>(lastTick - tick) * tempo;
  return static_cast<int64_t>(scaled / division);
}

struct TrackContext {
  int Smpte;             // SMPTE time: the file's tempo changes are left out
  int InsertTempo;       // write a tempo of one second per quarter note at tick 0
  int* EventBudget;      // events still allowed in the whole file
  MidiFileFacts* Facts;
  TempoMap* Tempos;
};

// Emits the time from the last event written up to `tick`.
void PutDelta(ByteWriter& w, int64_t tick, int64_t* lastTick) {
  PutVarLength(w, static_cast<uint32_t>(tick - *lastTick));
  *lastTick = tick;
}

// Reads one track chunk's bytes and writes its clean form (with the chunk header). Returns
// 1 when the track was cut where it was damaged, 0 when it was read whole.
int CleanTrack(ByteReader r, ByteWriter& w, TrackContext& c, const char** problem) {
  PutBytes(w, "MTrk", 4);
  int64_t lengthAt = w.Size;
  PutBigEndian(w, 0, 4);
  int64_t tick = 0, lastTick = 0;
  int running = 0;
  int cut = 0;
  if (c.InsertTempo) {
    PutDelta(w, 0, &lastTick);
    const uint8_t tempo[6] = {0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};  // 1,000,000 microseconds
    PutBytes(w, tempo, 6);
    AddTempo(*c.Tempos, 0, 1000000);
    --*c.EventBudget;
  }
  for (;;) {
    if (Left(r) == 0) {
      // No end-of-track event: the data simply stop here; what came before is fine.
      break;
    }
    if (*c.EventBudget <= 1) {  // one is kept for the end of track
      *problem = "too many events";
      cut = 1;
      break;
    }
    uint32_t delta;
    if (ReadVarLength(r, &delta) != 0) {
      *problem = "a delta time runs past the data or is too long";
      cut = 1;
      break;
    }
    if (static_cast<int64_t>(delta) > MidiFileMaxTicks - tick) {
      *problem = "the track is too long";
      cut = 1;
      break;
    }
    int b;
    if (ReadU8(r, &b) != 0) {
      *problem = "an event is missing after its delta time";
      cut = 1;
      break;
    }
    int status;
    if (b & 0x80) {
      status = b;
    } else {
      if (running == 0) {
        *problem = "running status without an earlier status byte";
        cut = 1;
        break;
      }
      status = running;
      --r.At;  // b is the first data byte
    }
    if (status < 0xF0) {
      int count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      if (Left(r) < count) {
        *problem = "a channel message is cut short";
        cut = 1;
        break;
      }
      const uint8_t* data = r.Data + r.At;
      if ((data[0] & 0x80) || (count == 2 && (data[1] & 0x80))) {
        *problem = "a channel message has a status byte among its data";
        cut = 1;
        break;
      }
      r.At += count;
      running = status;
      tick += delta;
      PutDelta(w, tick, &lastTick);
      PutU8(w, status);
      PutBytes(w, data, count);
      --*c.EventBudget;
      continue;
    }
    if (status == 0xF0 || status == 0xF7) {
      uint32_t length;
      if (ReadVarLength(r, &length) != 0 || static_cast<int64_t>(length) > Left(r)) {
        *problem = "a system exclusive message runs past the data";
        cut = 1;
        break;
      }
      const uint8_t* data = r.Data + r.At;
      r.At += length;
      tick += delta;
      // Escaped packets and very long messages are left out; their time still passes.
      if (status == 0xF0 && length > 0 && static_cast<int>(length) <= MidiFileMaxSysEx) {
        int bad = 0;
        for (uint32_t i = 0; i + 1 < length; ++i) bad |= data[i] & 0x80;
        if (!bad) {
          PutDelta(w, tick, &lastTick);
          PutU8(w, 0xF0);
          PutVarLength(w, length);
          PutBytes(w, data, length);
          --*c.EventBudget;
        }
      }
      continue;
    }
    if (status == 0xFF) {
      int type;
      uint32_t length;
      if (ReadU8(r, &type) != 0 || ReadVarLength(r, &length) != 0 || static_cast<int64_t>(length) > Left(r)) {
        *problem = "a meta event runs past the data";
        cut = 1;
        break;
      }
      const uint8_t* data = r.Data + r.At;
      r.At += length;
      tick += delta;
      if (type == 0x2F) break;  // end of track: anything after it is not read
      if (type == 0x51 && !c.Smpte && length >= 3) {
        uint32_t tempo = BigEndian(data, 3);
        if (tempo == 0) {
          tempo = 1;  // no time per quarter note at all would stop the player's clock
          ++c.Facts->ClampedTempos;
        }
        PutDelta(w, tick, &lastTick);
        PutU8(w, 0xFF);
        PutU8(w, 0x51);
        PutU8(w, 3);
        PutBigEndian(w, tempo, 3);
        AddTempo(*c.Tempos, tick, tempo);
        --*c.EventBudget;
      }
      continue;
    }
    // System common and real-time messages have no place in a file.
    *problem = "a system message that a file cannot hold";
    cut = 1;
    break;
  }
  PutDelta(w, tick, &lastTick);
  const uint8_t end[3] = {0xFF, 0x2F, 0x00};
  PutBytes(w, end, 3);
  --*c.EventBudget;
  if (tick > c.Facts->LastTick) c.Facts->LastTick = tick;
  if (!w.Failed) {
    uint32_t length = static_cast<uint32_t>(w.Size - lengthAt - 4);
    for (int i = 0; i < 4; ++i) w.Data[lengthAt + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  }
  return cut;
}

MidiFileResult Refuse(MidiFileFacts* facts, const char* problem) {
  facts->Problem = problem;
  return MidiFile_Refused;
}

}  // namespace

int LooksLikeMidiFile(const void* data, int64_t size) {
  return data != nullptr && size >= 4 && memcmp(data, "MThd", 4) == 0;
}

int CleanMidiFile(const void* data, int64_t size, uint8_t** out, int* outSize, MidiFileFacts* facts) {
  MidiFileFacts scratch;
  if (facts == nullptr) facts = &scratch;
  *facts = MidiFileFacts{};
  if (out != nullptr) *out = nullptr;
  if (outSize != nullptr) *outSize = 0;
  if (out == nullptr || outSize == nullptr) return Refuse(facts, "no place for the result");
  if (data == nullptr || size <= 0) return Refuse(facts, "no data");
  if (size > MidiFileMaxBytes) return Refuse(facts, "the file is too large");
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  ByteReader r = {bytes, size, 0};
  if (Left(r) < 14 || memcmp(bytes, "MThd", 4) != 0) return Refuse(facts, "no MIDI file header");
  uint32_t headerLength = BigEndian(bytes + 4, 4);
  if (headerLength < 6 || headerLength > static_cast<uint64_t>(Left(r) - 8))
    return Refuse(facts, "the header's length does not fit the data");
  int format = static_cast<int>(BigEndian(bytes + 8, 2));
  int declaredTracks = static_cast<int>(BigEndian(bytes + 10, 2));
  int division = static_cast<int>(BigEndian(bytes + 12, 2));
  r.At = 8 + static_cast<int64_t>(headerLength);
  if (format > 1) return Refuse(facts, format == 2 ? "format 2 (independent songs) is not played" : "unknown format");
  if (declaredTracks == 0) return Refuse(facts, "the header names no track");
  int smpte = (division & 0x8000) != 0;
  if (smpte) {
    int framesPerSecond = -static_cast<int8_t>(division >> 8);
    int ticksPerFrame = division & 0xFF;
    if ((framesPerSecond != 24 && framesPerSecond != 25 && framesPerSecond != 29 && framesPerSecond != 30) ||
        ticksPerFrame == 0)
      return Refuse(facts, "bad SMPTE time division");
    // 29 stands for 29.97 frames per second (drop frame): played as 30.
    division = (framesPerSecond == 29 ? 30 : framesPerSecond) * ticksPerFrame;
  } else if (division == 0) {
    return Refuse(facts, "zero ticks per quarter note");
  }
  facts->Format = format;
  facts->Division = division;

  ByteWriter w = {nullptr, 0, 0, size * 4 + 64 * static_cast<int64_t>(MidiFileMaxTracks) + 64, 0};
  PutBytes(w, "MThd", 4);
  PutBigEndian(w, 6, 4);
  PutBigEndian(w, 0, 2);  // format and track count are written at the end
  PutBigEndian(w, 0, 2);
  PutBigEndian(w, static_cast<uint32_t>(division), 2);
  int budget = MidiFileMaxEvents;
  TempoMap tempos = {nullptr, 0, 0, 0};
  int seen = 0;
  const char* trackProblem = nullptr;
  while (seen < declaredTracks && Left(r) >= 8) {
    const uint8_t* chunk = bytes + r.At;
    uint32_t length = BigEndian(chunk + 4, 4);
    r.At += 8;
    int64_t available = Left(r);
    int truncated = static_cast<int64_t>(length) > available;
    int64_t take = truncated ? available : static_cast<int64_t>(length);
    if (memcmp(chunk, "MTrk", 4) == 0) {
      ++seen;
      if (facts->Tracks >= MidiFileMaxTracks) {
        ++facts->DroppedTracks;
      } else {
        TrackContext c = {smpte, smpte && facts->Tracks == 0, &budget, facts, &tempos};
        const char* problem = nullptr;
        ByteReader track = {bytes, r.At + take, r.At};
        int cut = CleanTrack(track, w, c, &problem);
        if (truncated && problem == nullptr) problem = "the track's length runs past the data";
        if (cut || truncated) {
          ++facts->CutTracks;
          if (trackProblem == nullptr) trackProblem = problem;
        }
        ++facts->Tracks;
      }
    }
    // Chunks of other kinds are skipped, as the format asks.
    r.At += take;
  }
  int timed = !tempos.Failed;
  if (timed) facts->Microseconds = TimeOfTick(tempos, facts->LastTick, division);
  if (tempos.Changes != nullptr) UM_FREE(tempos.Changes);
  if (facts->Tracks == 0) {
    if (w.Data != nullptr) UM_FREE(w.Data);
    return Refuse(facts, "no track in the data");
  }
  if (w.Failed || !timed) {
    if (w.Data != nullptr) UM_FREE(w.Data);
    return Refuse(facts, "no memory for the checked copy");
  }
  w.Data[8] = 0;
  w.Data[9] = facts->Tracks == 1 ? 0 : 1;
  w.Data[10] = static_cast<uint8_t>(facts->Tracks >> 8);
  w.Data[11] = static_cast<uint8_t>(facts->Tracks);
  facts->Events = MidiFileMaxEvents - budget;
  if (facts->DroppedTracks > 0 && trackProblem == nullptr) trackProblem = "more tracks than are played";
  facts->Problem = trackProblem;
  *out = w.Data;
  *outSize = static_cast<int>(w.Size);
  return facts->CutTracks > 0 || facts->DroppedTracks > 0 ? MidiFile_Cut : MidiFile_Clean;
}
