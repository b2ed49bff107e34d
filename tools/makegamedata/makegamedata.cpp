// ----------------------------------------------------------------------------
// makegamedata - makes the game's data from code: the menu and match sounds as Ogg Vorbis
// (synthesised tones and a short looping tune) and the menu background as a JPEG picture.
//
//   makegamedata FOLDER      writes FOLDER/Sound/*.ogg and FOLDER/Sound/menuback.jpg
//
// The output is the same on every run (fixed stream serial numbers, no randomness but a
// seeded generator), so a packed Sound.uma only changes when this program does.
// ----------------------------------------------------------------------------
#include <vorbis/vorbisenc.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "../../Source/Library/Ulmox.h"

namespace {

// Synthesises seven short sounds as stereo float tracks, encodes them to Ogg Vorbis, then paints
// the menu picture and saves it as a JPEG. Each sound function sizes a silent track and mixes
// notes or sweeps into it; WriteOgg then clamps the mix and encodes it. WriteBackground shares
// nothing with the sound code. main creates the folders first, then walks a table of file names
// and sound functions, and stops with exit code 1 at the first failure, leaving the files already
// written in place.
constexpr int SampleRate = 44100;
constexpr double Pi = 3.14159265358979323846;

// Stereo float samples in -1..1.
struct Track {
  std::vector<float> Left, Right;
  // The vectors start zeroed, so notes can be mixed in with +=. Both channels get the same length,
  // which is why Frames() can ask Left alone; 16 seconds make 705600 frames.
  explicit Track(double seconds)
      : Left(static_cast<size_t>(seconds * SampleRate)), Right(static_cast<size_t>(seconds * SampleRate)) {}
  size_t Frames() const { return Left.size(); }
};

// Equal temperament around note 69 at 440 Hz: twelve steps double the frequency, so note 81 gives
// 880 Hz and note 57 gives 220 Hz.
double NoteFrequency(int midiNote) { return 440.0 * std::pow(2.0, (midiNote - 69) / 12.0); }

// One note: a few harmonics under an attack/decay envelope, panned.
void AddNote(Track* t, double start, double length, double frequency, double volume, double pan = 0.0,
             double brightness = 0.5) {
  size_t from = static_cast<size_t>(start * SampleRate);
  size_t count = static_cast<size_t>(length * SampleRate);
  // The closing fade is 0.08 s, but at most a third of the note: a 0.12 s note fades over its last
  // 0.04 s.
  double attack = 0.005, release = std::min(0.08, length / 3);
  // Equal-power panning: the squares of the two gains add up to volume squared, so loudness holds
  // as a note moves sideways. pan must stay in -1..1, or a square root goes negative.
  double left = volume * std::sqrt(0.5 * (1.0 - pan)), right = volume * std::sqrt(0.5 * (1.0 + pan));
  for (size_t i = 0; i < count && from + i < t->Frames(); ++i) {
    double s = static_cast<double>(i) / SampleRate;
    // Dividing by length scales the decay to the note, so long and short notes alike fall to about
    // exp(-3), or 5 percent, by their end.
    double envelope = s < attack ? s / attack : std::exp(-(s - attack) * 3.0 / length);
    double tail = length - s;
    // The decay stops short of zero; this linear fade takes it the rest of the way, so the note
    // does not end in a click.
    if (tail < release) envelope *= tail / release;
    double phase = 2 * Pi * frequency * s;
    double v = std::sin(phase) + brightness * 0.5 * std::sin(2 * phase) + brightness * 0.25 * std::sin(3 * phase);
    // Overlapping notes add up here and the sum may leave -1..1; WriteOgg clamps it later.
    t->Left[from + i] += static_cast<float>(v * envelope * left);
    t->Right[from + i] += static_cast<float>(v * envelope * right);
  }
}

// A pitch sweep (the start jingle's whoosh).
void AddSweep(Track* t, double start, double length, double from, double to, double volume) {
  size_t first = static_cast<size_t>(start * SampleRate);
  size_t count = static_cast<size_t>(length * SampleRate);
  double phase = 0;
  for (size_t i = 0; i < count && first + i < t->Frames(); ++i) {
    double k = static_cast<double>(i) / static_cast<double>(count);
    // The frequency changes from sample to sample, so the phase is accumulated rather than
    // computed from the time. Squaring k makes the rise start slowly: from 300 to 1800 Hz, the
    // halfway point is at 675 Hz.
    phase += 2 * Pi * (from + (to - from) * k * k) / SampleRate;
    double envelope = std::sin(Pi * k);
    float v = static_cast<float>(std::sin(phase) * envelope * volume);
    t->Left[first + i] += v;
    t->Right[first + i] += v;
  }
}

Track MenuCursor() {
  Track t(0.12);
  AddNote(&t, 0, 0.12, 1318.5, 0.35, 0, 0.8);
  return t;
}

Track MenuEnter() {
  Track t(0.35);
  AddNote(&t, 0, 0.15, 880.0, 0.3);
  AddNote(&t, 0.08, 0.27, 1318.5, 0.3);
  return t;
}

Track Help() {
  Track t(0.6);
  const int notes[] = {72, 76, 79, 84};
  // The last note starts at 0.3 s and ends with the track at 0.6 s, while the pan moves from -0.3
  // to 0.3.
  for (int i = 0; i < 4; ++i) AddNote(&t, i * 0.1, 0.3, NoteFrequency(notes[i]), 0.25, -0.3 + 0.2 * i);
  return t;
}

Track Exit() {
  Track t(0.7);
  AddNote(&t, 0, 0.3, NoteFrequency(76), 0.3);
  AddNote(&t, 0.2, 0.5, NoteFrequency(69), 0.3);
  return t;
}

Track MenuToGame() {
  Track t(1.0);
  AddSweep(&t, 0, 0.6, 300, 1800, 0.25);
  AddNote(&t, 0.5, 0.5, NoteFrequency(84), 0.3, 0, 0.9);
  return t;
}

// Four bars of C, A minor, F and G at 120 beats a minute, played twice: 16 s that loop
// seamlessly (every note ends inside the track).
Track GameMusic() {
  const double beat = 0.5;
  Track t(32 * beat);
  const int roots[4] = {48, 45, 41, 43};
  const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
  // One entry lasts half a beat, so the 32 entries fill the 16 beats of one pass. A 0 is a rest.
  const int melody[32] = {76, 74, 72, 74, 76, 76, 76, 0, 72, 71, 69, 71, 72, 72, 76, 0,
                          77, 76, 74, 72, 69, 72, 74, 0, 74, 72, 71, 72, 74, 76, 74, 0};
  for (int pass = 0; pass < 2; ++pass) {
    for (int bar = 0; bar < 4; ++bar) {
      // Start of the bar in seconds: pass 1, bar 2 gives (4 + 2) * 4 * 0.5 = 12.
      double barStart = (pass * 4 + bar) * 4 * beat;
      for (int b = 0; b < 4; ++b) AddNote(&t, barStart + b * beat, beat * 0.9, NoteFrequency(roots[bar]), 0.22, -0.2, 0.7);
      for (int n : chords[bar]) {
        AddNote(&t, barStart, 2 * beat * 0.95, NoteFrequency(n), 0.07, 0.3, 0.2);
        AddNote(&t, barStart + 2 * beat, 2 * beat * 0.95, NoteFrequency(n), 0.07, 0.3, 0.2);
      }
    }
    for (int i = 0; i < 32; ++i) {
      // The second pass starts 16 entries in, so it plays the two halves of the melody in swapped
      // order over the same chords.
      int note = melody[(i + pass * 16) % 32];
      // i / 2 is an integer division that picks the whole beat, and an odd i adds half a beat: i =
      // 5 in pass 0 starts at 1.0 + 0.25 = 1.25 s.
      if (note != 0) AddNote(&t, (pass * 16 + i / 2) * beat + (i % 2) * beat / 2 + 0.0, beat * 0.45, NoteFrequency(note), 0.16, 0.1, 0.6);
    }
  }
  return t;
}

Track GameClear() {
  Track t(2.6);
  const int notes[] = {72, 76, 79, 84, 79, 84};
  const double starts[] = {0, 0.15, 0.3, 0.45, 0.75, 0.9};
  // The final note is held for 1.6 s and ends at 2.5 s, inside the 2.6 s track; the chord below
  // starts and ends with it.
  for (int i = 0; i < 6; ++i) AddNote(&t, starts[i], i == 5 ? 1.6 : 0.3, NoteFrequency(notes[i]), 0.25, 0, 0.8);
  for (int n : {60, 64, 67}) AddNote(&t, 0.9, 1.6, NoteFrequency(n), 0.1, -0.3, 0.3);
  return t;
}

bool WriteOgg(const std::string& path, const Track& track, int serial) {
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) {
    fprintf(stderr, "makegamedata: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, 2, SampleRate, 0.4f) != 0) {
    fprintf(stderr, "makegamedata: the Vorbis encoder refused its settings\n");
    vorbis_info_clear(&info);
    fclose(out);
    return false;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_comment_add_tag(&comment, "ENCODER", "makegamedata");
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, serial);
  ogg_packet header, headerComment, headerCode;
  vorbis_analysis_headerout(&dsp, &comment, &header, &headerComment, &headerCode);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &headerComment);
  ogg_stream_packetin(&stream, &headerCode);
  ogg_page page;
  bool ok = true;
  // Flushing forces the three header packets out even though they do not fill a page, so the audio
  // begins on a fresh page as Ogg Vorbis requires.
  while (ogg_stream_flush(&stream, &page) != 0) {
    // Once a write fails, ok stays false and later writes are skipped, but encoding runs on so
    // that the clean-up below is reached.
    ok = ok && fwrite(page.header, 1, static_cast<size_t>(page.header_len), out) == static_cast<size_t>(page.header_len);
    ok = ok && fwrite(page.body, 1, static_cast<size_t>(page.body_len), out) == static_cast<size_t>(page.body_len);
  }
  size_t done = 0;
  bool ended = false;
  while (!ended) {
    size_t chunk = std::min<size_t>(4096, track.Frames() - done);
    if (chunk == 0) {
      // Submitting zero samples tells the encoder the input is over. A track of 10000 frames goes
      // in as 4096, 4096, 1808 and then 0.
      vorbis_analysis_wrote(&dsp, 0);
    } else {
      float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(chunk));
      for (size_t i = 0; i < chunk; ++i) {
        buffer[0][i] = std::max(-1.0f, std::min(1.0f, track.Left[done + i]));
        buffer[1][i] = std::max(-1.0f, std::min(1.0f, track.Right[done + i]));
      }
      vorbis_analysis_wrote(&dsp, static_cast<int>(chunk));
      done += chunk;
    }
    // The encoder buffers its input, so one chunk may yield no block or several; drain them before
    // submitting more.
    while (vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
        ogg_stream_packetin(&stream, &packet);
        while (ogg_stream_pageout(&stream, &page) != 0) {
          ok = ok && fwrite(page.header, 1, static_cast<size_t>(page.header_len), out) == static_cast<size_t>(page.header_len);
          ok = ok && fwrite(page.body, 1, static_cast<size_t>(page.body_len), out) == static_cast<size_t>(page.body_len);
          // The page carrying the end-of-stream mark is the one way out of the outer loop.
          if (ogg_page_eos(&page)) ended = true;
        }
      }
    }
  }
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  // The info goes last because the encoder state refers to it.
  vorbis_info_clear(&info);
  // Buffered data may reach the disk only in fclose, so a full disk can first show up here.
  if (fclose(out) != 0) ok = false;
  if (!ok) fprintf(stderr, "makegamedata: writing %s failed\n", path.c_str());
  return ok;
}

// The menu background: a dusk gradient with stars, soft rings and rows of faint digits.
// No pixel is pure black, which the engine treats as transparent.
bool WriteBackground(const std::string& path) {
  const int width = 850, height = 500;
  RawImage image;
  PixelFormat format;
  FormatRgb24(&format);
  if (CreateRawImage(width, height, &format, &image) != 0) return false;
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return seed >> 8;
  };
  std::vector<float> star(static_cast<size_t>(width) * height, 0.0f);
  for (int i = 0; i < 400; ++i) {
    // height * 2 / 3 is 333, which keeps the stars in rows 0 to 332. Two stars on one pixel do not
    // add up; the later one wins.
    int x = static_cast<int>(next() % width), y = static_cast<int>(next() % (height * 2 / 3));
    star[static_cast<size_t>(y) * width + x] = 0.4f + static_cast<float>(next() % 60) / 100.0f;
  }
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by Pitch, not width * 3, since the image may pad them.
    unsigned char* row = image.Pixels + static_cast<ptrdiff_t>(y) * image.Pitch;
    for (int x = 0; x < width; ++x) {
      double k = static_cast<double>(y) / height;
      double r = 20 + 90 * k * k, g = 24 + 40 * k, b = 70 + 60 * (1 - k);
      // Rings around two centres.
      double d1 = std::hypot(x - 640.0, y - 140.0), d2 = std::hypot(x - 180.0, y - 380.0);
      double ring = 0.5 + 0.5 * std::cos(d1 / 9.0);
      double ring2 = 0.5 + 0.5 * std::cos(d2 / 13.0);
      r += 18 * ring * std::exp(-d1 / 260.0) + 10 * ring2 * std::exp(-d2 / 200.0);
      g += 22 * ring * std::exp(-d1 / 260.0) + 16 * ring2 * std::exp(-d2 / 200.0);
      b += 40 * ring * std::exp(-d1 / 260.0) + 26 * ring2 * std::exp(-d2 / 200.0);
      float s = star[static_cast<size_t>(y) * width + x];
      r += 200 * s;
      g += 200 * s;
      b += 180 * s;
      // The floor of 8 keeps pixels away from black, and the ceiling stops bright stars from
      // wrapping round in the byte.
      auto clamp = [](double v) { return static_cast<unsigned char>(v < 8 ? 8 : v > 255 ? 255 : v); };
      row[x * 3 + 0] = clamp(b);
      row[x * 3 + 1] = clamp(g);
      row[x * 3 + 2] = clamp(r);
    }
  }
  int result = SaveRawImageJpeg(path.c_str(), &image, 90);
  ReleaseRawImage(&image);
  if (result != 0) fprintf(stderr, "makegamedata: cannot write %s\n", path.c_str());
  return result == 0;
}

// A folder that already exists counts as success, so the tool can be run again. mkdir makes one
// level, so the parent has to be made first.
bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
  fprintf(stderr, "makegamedata: cannot make %s: %s\n", path.c_str(), strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    fprintf(argc == 2 ? stdout : stderr,
            "usage: makegamedata FOLDER\n"
            "  writes the game's sounds (FOLDER/Sound/*.ogg) and menu background\n"
            "  (FOLDER/Sound/menuback.jpg); pack FOLDER/Sound with umapack to make Sound.uma\n");
    return argc == 2 ? 0 : 2;
  }
  std::string folder = argv[1];
  std::string sound = folder + "/Sound";
  if (!MakeFolder(folder) || !MakeFolder(sound)) return 1;
  struct Sound {
    const char* Name;
    Track (*Make)();
  } sounds[] = {
      {"menu.ogg", MenuCursor},        {"menu_enter.ogg", MenuEnter}, {"help.ogg", Help},
      {"exit.ogg", Exit},              {"menutogame.ogg", MenuToGame}, {"game_bgm.ogg", GameMusic},
      {"game_clear.ogg", GameClear},
  };
  // Serials follow the table order, so game_bgm.ogg gets 0x554D0006. Inserting a sound earlier in
  // the table changes the bytes of the files after it.
  int serial = 0x554D0001;
  for (const Sound& s : sounds) {
    if (!WriteOgg(sound + "/" + s.Name, s.Make(), serial++)) return 1;
  }
  if (!WriteBackground(sound + "/menuback.jpg")) return 1;
  printf("makegamedata: wrote %zu sounds and the menu background into %s\n", sizeof(sounds) / sizeof(sounds[0]),
         sound.c_str());
  return 0;
}
