// Ogg Vorbis files made in memory from 16-bit PCM (interleaved), for the sound suites and
// benchmarks that need real Vorbis data.
#pragma once

#include <vorbis/vorbisenc.h>

#include <cstdint>
#include <string>
#include <vector>

// Empty when the encoder refuses the settings.
inline std::string EncodeVorbis(const std::vector<int16_t>& pcm, int channels, int rate, float quality = 0.3f) {
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, channels, rate, quality) != 0) {
    // The info struct has to be cleared even after a refused setup, since vorbis_info_init has
    // already allocated for it.
    vorbis_info_clear(&vi);
    return std::string();
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_dsp_state vd;
  vorbis_block vb;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 1234);
  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  std::string out;
  ogg_page page;
  // Flushing ends the page after the three header packets, so the first audio packet begins on a
  // new page, as the Ogg Vorbis format asks.
  while (ogg_stream_flush(&os, &page) != 0) {
    out.append(reinterpret_cast<char*>(page.header), page.header_len);
    out.append(reinterpret_cast<char*>(page.body), page.body_len);
  }
  // Moves finished data on through three stages: analysis blocks, packets, then pages. It stops
  // when the encoder needs more samples, and a partly filled page stays in the stream for the next
  // call.
  auto drain = [&] {
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&vd, &packet)) {
        ogg_stream_packetin(&os, &packet);
        while (ogg_stream_pageout(&os, &page) != 0) {
          out.append(reinterpret_cast<char*>(page.header), page.header_len);
          out.append(reinterpret_cast<char*>(page.body), page.body_len);
        }
      }
    }
  };
  int frames = static_cast<int>(pcm.size()) / channels;
  for (int start = 0; start < frames; start += 1024) {
    int count = frames - start < 1024 ? frames - start : 1024;
    float** buffer = vorbis_analysis_buffer(&vd, count);
    for (int i = 0; i < count; ++i)
      for (int c = 0; c < channels; ++c) buffer[c][i] = pcm[static_cast<size_t>(start + i) * channels + c] / 32768.0f;
    vorbis_analysis_wrote(&vd, count);
    drain();
  }
  // A count of zero tells the encoder that the input has ended. It then releases the samples it
  // still holds, and the last packet carries the end-of-stream mark.
  vorbis_analysis_wrote(&vd, 0);
  drain();
  while (ogg_stream_flush(&os, &page) != 0) {
    out.append(reinterpret_cast<char*>(page.header), page.header_len);
    out.append(reinterpret_cast<char*>(page.body), page.body_len);
  }
  ogg_stream_clear(&os);
  // vb refers to vd and vd to vi, so they are cleared in that order.
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  return out;
}
