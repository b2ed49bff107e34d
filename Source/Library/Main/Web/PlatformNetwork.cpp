// ----------------------------------------------------------------------------
// Sockets in a browser: a page has no raw TCP or UDP sockets, so networking is refused. The
// first use says so in the log; every call fails as a system without a network stack would,
// and the network module reports each failed call as it does elsewhere.
// Depends on: UmLog.
// ----------------------------------------------------------------------------
#include "../PlatformNetwork.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "../UmLog.h"

namespace {

int Said;

// The network thread still makes its passes: with no socket to wait on, its wait is a sleep
// that a wake ends early (a wake that comes first is kept for the next wait).
struct WakeState {
  std::mutex Guard;
  std::condition_variable Woken;
  bool Pending = false;
};
WakeState Wake;

}  // namespace

int PlatformNetStart() {
  if (!Said) WriteLogLine("ブラウザにはソケットが無いため、通信は使えません\n");
  Said = 1;
  return -1;
}

void PlatformNetEnd() {}

int PlatformNetOpenTcp(int) { return -1; }
int PlatformNetOpenUdp(int) { return -1; }
int PlatformNetClose(int) { return -1; }
int PlatformNetShutdown(int) { return -1; }
int PlatformNetBind(int, int, int) { return -1; }
int PlatformNetListen(int, int) { return -1; }
int PlatformNetLocalPort(int) { return -1; }
int PlatformNetConnect(int, int, const uint8_t*, int) { return -1; }
int PlatformNetAccept(int, int, uint8_t*, int*) { return -1; }
int PlatformNetSend(int, const void*, int) { return -1; }
int PlatformNetSendPair(int, const void*, int, const void*, int) { return -1; }
int PlatformNetReceive(int, void*, int, int) { return -1; }
int PlatformNetSendTo(int, int, const uint8_t*, int, const void*, int) { return -1; }
int PlatformNetReceiveFrom(int, int, uint8_t*, int*, void*, int, int) { return -1; }
int PlatformNetLastError() { return NetError_Other; }
int PlatformNetLastErrno() { return 0; }
int PlatformNetWatch(int, int, int, int) { return -1; }
int PlatformNetPoll(PlatformNetEvent*, int) { return 0; }
int PlatformNetPollSocket(int, PlatformNetEvent*, int) { return 0; }
int64_t PlatformNetPolledDescriptors() { return 0; }
int PlatformNetWaitSocket(int, int, int) { return 0; }

void PlatformNetPrepareWait() {}

int PlatformNetWait(int milliseconds) {
  std::unique_lock<std::mutex> hold(Wake.Guard);
  Wake.Woken.wait_for(hold, std::chrono::milliseconds(milliseconds), [] { return Wake.Pending; });
  bool woke = Wake.Pending;
  Wake.Pending = false;
  return woke ? 1 : 0;
}

void PlatformNetWakeWait() {
  {
    std::lock_guard<std::mutex> hold(Wake.Guard);
    Wake.Pending = true;
  }
  Wake.Woken.notify_all();
}
int PlatformNetOwnIPv4(uint8_t*) { return -1; }
int PlatformNetLookup(const char*, int, uint8_t*) { return -1; }
