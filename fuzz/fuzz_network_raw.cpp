// Fuzz target: what a peer that is not an engine program sends over loopback: datagrams to a
// UDP socket, or a byte stream to a connection without the engine's framing, under a small
// receive-buffer limit. The first byte picks which, and the size of the engine's reads; the
// rest is cut into datagrams or writes by length bytes of its own. Every datagram must come
// out whole (or be reported too long for the buffer), every byte of the stream once and in
// order, all of it before the connection is reported lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Ulmox.h"

namespace {

struct RawState {
  int ListenPort = -1;
  int Udp = -1;
  int UdpPort = -1;
  int Sender = -1;
};
RawState Raw;

sockaddr_in LoopbackAt(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Start() {
  SetNetFraming(0);
  SetNetReceiveBufferLimit(4096);
  if (StartNetListen(0) != 0) return false;
  Raw.ListenPort = GetNetListenPort();
  Raw.Udp = CreateUdpSocket(0, 0);
  Raw.UdpPort = Raw.Udp != -1 ? GetNetLocalPort(Raw.Udp) : -1;
  Raw.Sender = socket(AF_INET, SOCK_DGRAM, 0);
  return Raw.ListenPort > 0 && Raw.UdpPort > 0 && Raw.Sender >= 0;
}

// The next piece of the input: a length byte, then up to that many bytes.
std::string NextPiece(const uint8_t* data, size_t size, size_t* at) {
  size_t n = data[(*at)++];
  if (n > size - *at) n = size - *at;
  std::string piece(reinterpret_cast<const char*>(data + *at), n);
  *at += n;
  return piece;
}

void Datagrams(const uint8_t* data, size_t size, int readSize) {
  static char buffer[256];
  sockaddr_in to = LoopbackAt(Raw.UdpPort);
  for (size_t at = 0; at < size;) {
    std::string datagram = NextPiece(data, size, &at);
    if (sendto(Raw.Sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
        static_cast<ssize_t>(datagram.size()))
      continue;
    int got = UdpResult_NotNow;
    for (int i = 0; i < 10000 && got == UdpResult_NotNow; ++i) {
      ProcessNetworkEvents(0);
      got = ReceiveUdpPacket(Raw.Udp, nullptr, nullptr, buffer, readSize, 0);
    }
    bool fits = datagram.size() <= static_cast<size_t>(readSize);
    if (fits ? got != static_cast<int>(datagram.size()) || memcmp(buffer, datagram.data(), datagram.size()) != 0
             : got != UdpResult_TooLarge)
      abort();
  }
  if (ReceiveUdpPacket(Raw.Udp, nullptr, nullptr, buffer, sizeof(buffer), 0) != UdpResult_NotNow) abort();
}

// Takes what the connection holds into received; the bytes taken.
int Take(int handle, int readSize, std::string* received) {
  static char buffer[256];
  int got = NetWorkRecv(handle, buffer, readSize);
  if (got > 0) received->append(buffer, static_cast<size_t>(got));
  return got > 0 ? got : 0;
}

void Stream(const uint8_t* data, size_t size, int readSize) {
  int peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = LoopbackAt(Raw.ListenPort);
  if (connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) abort();
  int handle = -1;
  for (int i = 0; i < 10000 && handle == -1; ++i) {
    ProcessNetworkEvents(1);
    handle = TakeNewNetConnection();
  }
  if (handle == -1) abort();
  std::string sent, received;
  for (size_t at = 0; at < size;) {
    std::string piece = NextPiece(data, size, &at);
    if (send(peer, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) abort();
    sent += piece;
    ProcessNetworkEvents(0);
    Take(handle, readSize, &received);
    if (received.compare(0, std::string::npos, sent, 0, received.size()) != 0) abort();
  }
  shutdown(peer, SHUT_WR);
  // Everything still arrives, however small the reads and the receive buffer.
  for (int i = 0; i < 100000 && received.size() < sent.size(); ++i) {
    ProcessNetworkEvents(0);
    Take(handle, readSize, &received);
  }
  if (received != sent) abort();
  CloseNetHandle(handle);
  ProcessNetworkEvents(1);
  close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = Start();
  if (!started) {
    fprintf(stderr, "fuzz_network_raw: the listener and the UDP socket could not be set up\n");
    abort();
  }
  if (size < 1) return 0;
  const int readSize = 1 + (data[0] >> 1);
  if (data[0] & 1) {
    Stream(data + 1, size - 1, readSize);
  } else {
    Datagrams(data + 1, size - 1, readSize);
  }
  return 0;
}
