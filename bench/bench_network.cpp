// ----------------------------------------------------------------------------
// Framed messages through a loopback TCP connection.
//
//   EngineFramed/N/I   the engine on both ends: NetWorkSend of one N-byte message, then
//                      the receiving handle is processed until the message is complete
//                      and NetWorkRecv takes it, while I other connections stand idle
//                      (a per-handle operation should cost the same with I = 0 and 500)
//   PlainFramed/N      the reference: blocking send of the 4-byte length and the body,
//                      blocking recv of both, on plain sockets, one message at a time
//   with N = 64 and 65536. Compare items_per_second and bytes_per_second of EngineFramed/N/0
//   with PlainFramed/N of the same run, and EngineFramed/N/500 with EngineFramed/N/0.
//
// Runs headless (SDL's dummy video driver is chosen when DISPLAY is unset).
// ----------------------------------------------------------------------------
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Ulmox.h"

namespace {

const unsigned char Loopback[4] = {127, 0, 0, 1};
std::string Folder;

bool StartEngine() {
  if (getenv("DISPLAY") == nullptr) setenv("SDL_VIDEODRIVER", "dummy", 1);
  char pattern[] = "/tmp/ulmox-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  Folder = pattern;
  SetLogFolder(Folder.c_str());
  SetMainWindowClassName(("UlmoxBenchNet-" + std::to_string(getpid())).c_str());
  ChangeWindowMode(1);
  SetWaitVSync(0);
  SetAlwaysRunFlag(1);
  return InitializeEngine() == 0;
}

void StopEngine() {
  TerminateEngine();
  std::string command = "rm -rf '" + Folder + "'";
  if (system(command.c_str()) != 0) {
  }
}

// A plain socket connected to the engine's listener and taken by it; -1 on failure.
int ConnectIdlePeer(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  for (int i = 0; i < 10000; ++i) {
    ProcessNetworkEvents(0);
    if (TakeNewNetConnection() != -1) return fd;
  }
  close(fd);
  return -1;
}

void EngineFramed(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int idleCount = static_cast<int>(state.range(1));
  // Two descriptors per idle connection: raise the soft limit as far as allowed.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (!StartEngine()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int client = -1, server = -1;
  if (StartNetListen(0) == 0) client = OpenNetConnection(Loopback, GetNetListenPort(), 0);
  for (int i = 0; i < 10000 && client != -1 && server == -1; ++i) {
    ProcessNetworkEvents(0);
    server = TakeNewNetConnection();
  }
  std::vector<int> idle;
  for (int i = 0; i < idleCount && server != -1; ++i) {
    int fd = ConnectIdlePeer(GetNetListenPort());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  if (server == -1 || static_cast<int>(idle.size()) != idleCount) {
    for (int fd : idle) close(fd);
    StopEngine();
    state.SkipWithError("no connection");
    return;
  }
  std::vector<char> out(static_cast<size_t>(size), 'm'), in(static_cast<size_t>(size));
  for (auto _ : state) {
    NetWorkSend(client, out.data(), size);
    while (GetNetWorkDataLength(server) < size) {
    }
    NetWorkRecv(server, in.data(), size);
    benchmark::DoNotOptimize(in.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  StopEngine();
  for (int fd : idle) close(fd);
}

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool RecvAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t got = recv(fd, data, n, 0);
    if (got <= 0) return false;
    data += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void PlainFramed(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  int server = accept(listener, nullptr, nullptr);
  std::vector<char> out(static_cast<size_t>(size) + 4, 'm'), in(static_cast<size_t>(size));
  for (auto _ : state) {
    uint32_t n = static_cast<uint32_t>(size);
    unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    // Length and body as two sends, as a sender that frames its own data writes them.
    SendAll(client, reinterpret_cast<char*>(header), 4);
    SendAll(client, out.data(), static_cast<size_t>(size));
    unsigned char got[4];
    RecvAll(server, reinterpret_cast<char*>(got), 4);
    RecvAll(server, in.data(), static_cast<size_t>(size));
    benchmark::DoNotOptimize(in.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
  close(server);
  close(client);
  close(listener);
}

}  // namespace

BENCHMARK(EngineFramed)->ArgsProduct({{64, 65536}, {0, 500}})->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainFramed)->Arg(64)->Arg(65536)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
