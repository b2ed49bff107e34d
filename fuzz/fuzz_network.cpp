// Fuzz target: the receive side of a framed connection. A raw peer connects over loopback
// and writes the input (after its first byte, which sets the size of each write) to an
// accepted connection, then closes; the engine reads whatever frames it finds, under a small
// receive-buffer limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Ulmox.h"

namespace {

int ListenPort = -1;

int ConnectPeer() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ListenPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ListenPort < 0) {
    SetNetMaxFrameSize(1 << 20);
    // Small, so that reading stops at the limit and resumes as the frames are taken.
    SetNetReceiveBufferLimit(4096);
    if (StartNetListen(0) != 0) {
      fprintf(stderr, "fuzz_network: no listening socket\n");
      abort();
    }
    ListenPort = GetNetListenPort();
  }
  if (size == 0) return 0;
  int chunk = data[0] == 0 ? 1 : data[0];
  ++data;
  --size;
  int peer = ConnectPeer();
  if (peer < 0) return 0;
  int handle = -1;
  for (int i = 0; i < 10000 && handle == -1; ++i) {
    ProcessNetworkEvents(1);
    handle = TakeNewNetConnection();
  }
  static unsigned char buffer[1 << 20];
  for (size_t at = 0; at < size; at += static_cast<size_t>(chunk)) {
    size_t n = size - at < static_cast<size_t>(chunk) ? size - at : static_cast<size_t>(chunk);
    if (send(peer, data + at, n, MSG_NOSIGNAL) < 0) break;
    int length = GetNetWorkDataLength(handle);
    if (length > 0 && length <= static_cast<int>(sizeof(buffer))) NetWorkRecv(handle, buffer, length);
  }
  shutdown(peer, SHUT_WR);
  // Until the engine has seen the close (or dropped the connection for a bad frame).
  for (int i = 0; i < 10000 && GetNetWorkAcceptState(handle) == 1; ++i) {
    int length = GetNetWorkDataLength(handle);
    if (length > 0 && length <= static_cast<int>(sizeof(buffer))) NetWorkRecv(handle, buffer, length);
  }
  CloseNetHandle(handle);
  ProcessNetworkEvents(1);
  close(peer);
  return 0;
}
