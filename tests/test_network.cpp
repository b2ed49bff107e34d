// Network handles over loopback: connect and accept with the new-connection report,
// framed data both ways, frames cut up or packed together by a raw peer, the frame limit,
// the lost-connection report, UDP, and the handle errors; then what hostile or slow peers
// must not do to the engine: stall its sends, make it hold without bound, keep a call
// from returning, hold shut-down, or deafen the listener. The ring buffer under it first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineFixture.h"
#include "PlatformNetwork.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmHandle.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmNetwork.h"
#include "UmRingBuffer.h"
#include "Wait.h"

// ---------------------------------------------------------------- Ring buffer

TEST(ByteRingTest, GrowsByTheRuleAndKeepsOrderAcrossTheWrap) {
  ByteRing ring;
  ByteRingInit(&ring);
  ASSERT_EQ(0, ByteRingReserve(&ring, 100));
  EXPECT_EQ(1100, ring.Capacity);
  EXPECT_EQ(0, ByteRingReserve(&ring, 1100));  // fits: no new block
  EXPECT_EQ(1100, ring.Capacity);

  // Fill to the end, take some, put across the wrap, then grow while wrapped.
  std::vector<unsigned char> in(1000), out(2000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(0, ByteRingPut(&ring, in.data(), 1000));
  ASSERT_EQ(0, ByteRingTake(&ring, out.data(), 900, 0));
  ASSERT_EQ(0, ByteRingPut(&ring, in.data(), 500));  // 100 at the end, 400 from the start
  EXPECT_EQ(1100, ring.Capacity);
  EXPECT_LT(ring.WritePos, ring.ReadPos);
  ASSERT_EQ(0, ByteRingPut(&ring, in.data(), 1000));  // 1600 do not fit: 1000 + 600 * 3 / 2 + 1000
  EXPECT_EQ(2900, ring.Capacity);
  EXPECT_EQ(1600, ByteRingLength(&ring));

  EXPECT_EQ(-1, ByteRingTake(&ring, out.data(), 1601, 0));
  ASSERT_EQ(0, ByteRingTake(&ring, out.data(), 100, 1));  // peek leaves it there
  EXPECT_EQ(1600, ByteRingLength(&ring));
  ASSERT_EQ(0, ByteRingTake(&ring, out.data(), 1600, 0));
  std::vector<unsigned char> expected(in.begin() + 900, in.end());
  expected.insert(expected.end(), in.begin(), in.begin() + 500);
  expected.insert(expected.end(), in.begin(), in.end());
  EXPECT_EQ(expected, std::vector<unsigned char>(out.begin(), out.begin() + 1600));
  EXPECT_EQ(0, ByteRingLength(&ring));

  // A size that cannot be a ring is refused before anything is allocated.
  EXPECT_EQ(-1, ByteRingReserve(&ring, 0x7FFFFFFF));
  EXPECT_EQ(-1, ByteRingPut(&ring, in.data(), -1));
  ByteRingFree(&ring);
  EXPECT_EQ(nullptr, ring.Data);
}

// ---------------------------------------------------------------- Fixture

namespace {

const unsigned char Loopback[4] = {127, 0, 0, 1};

bool SplitFrames(const std::string& stream, std::vector<std::string>* bodies);

// A plain blocking socket standing in for a peer that is not an engine program.
struct RawPeer {
  int Fd = -1;
  ~RawPeer() { Close(); }
  bool Connect(int port) {
    Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  void Write(const std::string& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(Fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)); }
  // Reads exactly n bytes while the engine runs; shorter when the engine closed. Without
  // process, only the network thread runs the engine meanwhile.
  std::string Read(size_t n, bool process = true) {
    std::string out;
    for (int round = 0; round < 5000 && out.size() < n; ++round) {
      if (process) ProcessNetworkEvents(0);
      pollfd p = {Fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[65536];
      ssize_t got = recv(Fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  // Reads frames while the engine runs until their bodies come to n bytes; the bodies.
  std::vector<std::string> ReadFrames(size_t n) {
    std::string stream;
    std::vector<std::string> bodies;
    for (int round = 0; round < 5000; ++round) {
      bodies.clear();
      size_t total = 0;
      if (SplitFrames(stream, &bodies)) {
        for (const std::string& body : bodies) total += body.size();
        if (total >= n) break;
      }
      ProcessNetworkEvents(0);
      pollfd p = {Fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[65536];
      ssize_t got = recv(Fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      stream.append(buffer, static_cast<size_t>(got));
    }
    return bodies;
  }
  // 1 when the engine closed the connection (end of stream), checked while it runs.
  bool SeesClose() {
    for (int round = 0; round < 5000; ++round) {
      ProcessNetworkEvents(1);
      pollfd p = {Fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char c;
      ssize_t got = recv(Fd, &c, 1, 0);
      if (got <= 0) return true;
    }
    return false;
  }
  void Close() {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
};

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + body;
}

// The bodies of a byte stream of frames, in order; false when it does not end on a frame.
bool SplitFrames(const std::string& stream, std::vector<std::string>* bodies) {
  size_t at = 0;
  while (stream.size() - at >= 4) {
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(stream[at + i])) << (8 * i);
    at += 4;
    if (n > stream.size() - at) return false;
    bodies->push_back(stream.substr(at, n));
    at += n;
  }
  return at == stream.size();
}

// A test pattern that a reader can check at any offset without keeping what it sent.
char PatternByte(size_t i) { return static_cast<char>(i * 131 + (i >> 13)); }
std::string Pattern(size_t from, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = PatternByte(from + i);
  return out;
}

class NetworkTest : public EngineTest {
 protected:
  void TearDown() override {
    SetNetFraming(1);
    SetNetDeleteAfterLost(1);
    SetNetMaxFrameSize(NetDefaultMaxFrameSize);
    SetNetReceiveBufferLimit(NetDefaultReceiveLimit);
    SetNetConnectTimeout(0);
    HoldNetworkThread(0);
    EngineTest::TearDown();
  }
  // Runs the engine's processing until the condition holds (bounded).
  bool WaitUntil(const std::function<bool()>& condition) {
    return WaitFor(condition, DefaultWaitLimitMs, [] { PumpWindowMessages(); });
  }
  int Listen() {
    EXPECT_EQ(0, StartNetListen(0));
    int port = GetNetListenPort();
    EXPECT_GT(port, 0);
    return port;
  }
  // A field of a connection's record, read as the engine's own calls read it: under the
  // network lock (which the Network handle type shares), since the network thread writes it.
  template <typename Field>
  static int Read(int handle, Field field) {
    LockHandleType(HandleType::Network);
    const NetHandleData* rec = LookupNetHandle(handle);
    int value = rec != nullptr ? field(*rec) : -1;
    UnlockHandleType(HandleType::Network);
    return value;
  }
  static int InRemaining(int handle) {
    return Read(handle, [](const NetHandleData& r) { return r.InRemaining; });
  }
  static int InRingLength(int handle) {
    return Read(handle, [](const NetHandleData& r) { return r.InRing.Length; });
  }
  // The engine end of a raw peer's connection.
  int AcceptFrom(RawPeer* peer, int port) {
    EXPECT_TRUE(peer->Connect(port));
    int handle = -1;
    EXPECT_TRUE(WaitUntil([&] { return (handle = TakeNewNetConnection()) != -1; }));
    return handle;
  }
  std::string Receive(int handle, int n) {
    std::string out(static_cast<size_t>(n), '\0');
    EXPECT_EQ(0, NetWorkRecv(handle, out.data(), n));
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- Engine to engine

TEST_F(NetworkTest, ConnectAcceptAndFramesBothWays) {
  Start();
  int port = Listen();
  int client = OpenNetConnection(Loopback, port, 0);
  ASSERT_NE(-1, client);
  int server = -1;
  ASSERT_TRUE(WaitUntil([&] { return (server = TakeNewNetConnection()) != -1; }));
  EXPECT_NE(client, server);
  EXPECT_EQ(-1, TakeNewNetConnection()) << "each new connection once; the opened one never";
  EXPECT_EQ(1, GetNetWorkAcceptState(client));
  EXPECT_EQ(1, GetNetWorkAcceptState(server));
  unsigned char peer[4] = {};
  ASSERT_EQ(0, GetNetPeerAddress(server, peer));
  EXPECT_EQ(0, memcmp(peer, Loopback, 4));
  EXPECT_EQ(-1, GetNetPeerAddress6(server, peer));
  EXPECT_EQ(client, OpenNetConnection(Loopback, port, 0)) << "a standing connection is reused";

  ASSERT_EQ(0, NetWorkSend(client, "hello", 5));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(server) == 5; }));
  char small[8] = {};
  EXPECT_EQ(-1, NetWorkRecv(server, small, 6)) << "more than has arrived";
  ASSERT_EQ(0, PeekNetReceive(server, small, 5));
  EXPECT_EQ(5, GetNetWorkDataLength(server));
  EXPECT_EQ("hello", Receive(server, 5));
  EXPECT_EQ(0, GetNetWorkDataLength(server));

  // A block far larger than the socket buffers goes out over many write events.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 16));
  ASSERT_EQ(0, NetWorkSend(server, big.data(), static_cast<int>(big.size())));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(client) == static_cast<int>(big.size()); }));
  EXPECT_EQ(0, GetNetWorkSendDataLength(server));
  EXPECT_TRUE(Receive(client, static_cast<int>(big.size())) == big);

  EXPECT_EQ(0, CloseNetHandle(client));
  EXPECT_EQ(-1, GetNetWorkAcceptState(client));
  ASSERT_TRUE(WaitUntil([&] { return TakeLostNetConnection() == server; }));
  EXPECT_EQ(0, GetNetWorkAcceptState(server));
  EXPECT_EQ(-1, TakeLostNetConnection());
  PumpWindowMessages();  // lost and reported: deleted
  EXPECT_EQ(-1, GetNetWorkAcceptState(server));
}

TEST_F(NetworkTest, UnframedConnectionPassesBytesAsTheyCome) {
  SetNetFraming(0);
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  EXPECT_EQ(-1, GetNetWorkDataLength(handle));  // nothing yet
  peer.Write("abc");
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 1; }));
  char buffer[8] = {};
  EXPECT_EQ(3, NetWorkRecv(handle, buffer, 8));
  EXPECT_EQ(2, NetWorkSend(handle, "xy", 2));
  EXPECT_EQ("xy", peer.Read(2));
  EXPECT_EQ(0, GetNetWorkSendDataLength(handle));
}

TEST_F(NetworkTest, NetworkThreadProcessesWithoutThePump) {
  Start();
  int port = Listen();
  int client = OpenNetConnection(Loopback, port, 1);
  ASSERT_NE(-1, client);
  // No pump and no operation that processes events: only the network thread can accept.
  int server = -1;
  for (int i = 0; i < 5000 && (server = TakeNewNetConnection()) == -1; ++i) SleepMs(1);
  ASSERT_NE(-1, server);
  EXPECT_EQ(1, GetNetWorkAcceptState(client));
}

// The network thread accepts (network state, then a new handle) while this thread releases
// connections straight through the handle manager (the handle, then the type's callback on
// network state): one lock order for both, or the two threads can stop each other for good.
TEST_F(NetworkTest, ReleasedThroughTheHandleManagerWhileTheThreadAccepts) {
  Start();
  int port = Listen();
  for (int i = 0; i < 30; ++i) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    int server = -1;
    for (int wait = 0; wait < 5000 && (server = TakeNewNetConnection()) == -1; ++wait) SleepMs(1);
    ASSERT_NE(-1, server) << i;
    ASSERT_EQ(0, ReleaseHandle(server)) << i;
  }
  EXPECT_EQ(1, GetHandleCount(HandleType::Network));  // the listener
}

TEST_F(NetworkTest, Ipv6Loopback) {
  Start();
  const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (StartNetListen6(0) != 0) GTEST_SKIP() << "no IPv6 on this machine";
  int client = OpenNetConnection6(loopback6, GetNetListenPort(), 0);
  if (client == -1) GTEST_SKIP() << "no IPv6 loopback on this machine";
  int server = -1;
  ASSERT_TRUE(WaitUntil([&] { return (server = TakeNewNetConnection()) != -1; }));
  unsigned char address[16] = {};
  EXPECT_EQ(-1, GetNetPeerAddress(server, address));
  ASSERT_EQ(0, GetNetPeerAddress6(server, address));
  EXPECT_EQ(0, memcmp(address, loopback6, 16));
  ASSERT_EQ(0, NetWorkSend(client, "six", 3));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(server) == 3; }));
  EXPECT_EQ("six", Receive(server, 3));
}

TEST_F(NetworkTest, NameLookups) {
  Start();
  unsigned char address[16] = {};
  ASSERT_EQ(0, LookupHostIPv4("localhost", address));
  EXPECT_EQ(127, address[0]);
  EXPECT_EQ(-2, LookupHostIPv4("::1", address)) << "an IPv6 literal has no IPv4 address";
  EXPECT_EQ(-1, LookupHostIPv4(nullptr, address));
  EXPECT_EQ(0, GetOwnIPv4Address(address));

  // IPv6: literals give their 16 bytes in network order; an IPv4 literal has no IPv6 address.
  struct Case {
    const char* Name;
    unsigned char Bytes[16];
  };
  const Case cases[] = {
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::5", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"fe80::1:2:3", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 3}},
      {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    unsigned char six[16] = {};
    ASSERT_EQ(0, LookupHostIPv6(c.Name, six)) << c.Name;
    EXPECT_EQ(0, memcmp(six, c.Bytes, 16)) << c.Name;
  }
  EXPECT_EQ(-2, LookupHostIPv6("127.0.0.1", address));
  EXPECT_EQ(-1, LookupHostIPv6(nullptr, address));
  EXPECT_EQ(-1, LookupHostIPv6("::1", nullptr));
}

// The network can be stopped and started again while the engine runs: stopping closes every
// handle and the listening socket.
TEST_F(NetworkTest, StopNetworkClosesEverythingAndStartsAgain) {
  Start();
  EXPECT_EQ(0, StopNetwork());  // not started: nothing to do
  int port = Listen();
  int client = OpenNetConnection(Loopback, port, 0);
  ASSERT_NE(-1, client);
  int udp = CreateUdpSocket(0, 0);
  ASSERT_NE(-1, udp);
  EXPECT_EQ(0, StopNetwork());
  EXPECT_EQ(-1, GetNetWorkAcceptState(client));
  EXPECT_EQ(-1, IsUdpSendReady(udp));
  EXPECT_EQ(-1, GetNetListenPort());
  EXPECT_EQ(-1, FindInOrder(Log(), {"ネットワーク関連を初期化します", "ネットワーク関連の終了処理を行います",
                                    "ネットワーク関連の終了処理は完了しました"}));
  // A listening socket starts the network again, and connections work as before.
  port = Listen();
  client = OpenNetConnection(Loopback, port, 0);
  ASSERT_NE(-1, client);
  int server = -1;
  ASSERT_TRUE(WaitUntil([&] { return (server = TakeNewNetConnection()) != -1; }));
  ASSERT_EQ(0, NetWorkSend(client, "again", 5));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(server) == 5; }));
  EXPECT_EQ("again", Receive(server, 5));
  EXPECT_EQ(2u, CountOccurrences(Log(), "ネットワーク関連を初期化します"));
}

// The settings read back as they were set, and are those new connections get.
TEST_F(NetworkTest, SettingsReadBack) {
  EXPECT_EQ(2000, GetNetConnectTimeout());  // 0: the default
  SetNetConnectTimeout(350);
  EXPECT_EQ(350, GetNetConnectTimeout());
  SetNetConnectTimeout(-4);
  EXPECT_EQ(2000, GetNetConnectTimeout());
  EXPECT_EQ(1, GetNetFraming());
  SetNetFraming(0);
  EXPECT_EQ(0, GetNetFraming());
  SetNetFraming(9);
  EXPECT_EQ(1, GetNetFraming());
  EXPECT_EQ(1, GetNetDeleteAfterLost());
  SetNetDeleteAfterLost(0);
  EXPECT_EQ(0, GetNetDeleteAfterLost());
  EXPECT_EQ(NetDefaultMaxFrameSize, GetNetMaxFrameSize());
  EXPECT_EQ(0, SetNetMaxFrameSize(4096));
  EXPECT_EQ(4096, GetNetMaxFrameSize());
  EXPECT_EQ(-1, SetNetMaxFrameSize(-1));
  EXPECT_EQ(4096, GetNetMaxFrameSize());
  // A connection made unframed stays so when framing is switched on again.
  SetNetFraming(0);
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  SetNetFraming(1);
  peer.Write("raw");
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 1; }));
  char buffer[8] = {};
  EXPECT_EQ(3, NetWorkRecv(handle, buffer, 8));
}

// ---------------------------------------------------------------- Raw peer framing

TEST_F(NetworkTest, FramesFromARawPeer) {
  Start();
  int port = Listen();
  struct FrameCase {
    const char* Name;
    std::vector<std::string> Writes;  // each written and processed in turn
    std::vector<int> LengthAfter;     // GetNetWorkDataLength after each write
    std::string Data;                 // what then reads back
  };
  const std::string hello = Frame("hello");
  std::vector<std::string> bytewise;
  for (char c : hello) bytewise.push_back(std::string(1, c));
  std::vector<int> bytewiseLengths(bytewise.size(), 0);
  bytewiseLengths.back() = 5;
  const FrameCase cases[] = {
      {"one byte at a time", bytewise, bytewiseLengths, "hello"},
      {"several frames in one write", {Frame("ab") + Frame("") + Frame("cde") + Frame("f")}, {6}, "abcdef"},
      {"a frame and the start of the next", {Frame("ab") + Frame("cd").substr(0, 5), Frame("cd").substr(5)}, {2, 4}, "abcd"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RawPeer peer;
    int handle = AcceptFrom(&peer, port);
    for (size_t i = 0; i < c.Writes.size(); ++i) {
      peer.Write(c.Writes[i]);
      int expected = c.LengthAfter[i];
      EXPECT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == expected; })) << "after write " << i;
    }
    EXPECT_EQ(c.Data, Receive(handle, static_cast<int>(c.Data.size())));
    EXPECT_EQ(0, CloseNetHandle(handle));
  }
}

TEST_F(NetworkTest, PartOfAFrameIsNotHandedOut) {
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  std::string second = Frame("cdef");
  peer.Write(Frame("ab") + second.substr(0, 6));  // "cd" of the second frame has come
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 2; }));
  char buffer[8];
  EXPECT_EQ(-1, NetWorkRecv(handle, buffer, 3));
  EXPECT_EQ(-1, PeekNetReceive(handle, buffer, 4));
  EXPECT_EQ("ab", Receive(handle, 2));
  peer.Write(second.substr(6));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 4; }));
  EXPECT_EQ("cdef", Receive(handle, 4));
}

TEST_F(NetworkTest, SentDataArriveAsOneFramePerFlush) {
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  ASSERT_EQ(0, NetWorkSend(handle, "abc", 3));
  EXPECT_EQ(Frame("abc"), peer.Read(7));
  ASSERT_EQ(0, NetWorkSend(handle, "", 0));  // nothing to frame
  ASSERT_EQ(0, NetWorkSend(handle, "z", 1));
  EXPECT_EQ(Frame("z"), peer.Read(5));
}

TEST_F(NetworkTest, OversizedFrameClosesThatConnectionOnly) {
  SetNetMaxFrameSize(1024);
  Start();
  int port = Listen();
  const std::string headers[] = {std::string("\x01\x04\x00\x00", 4), std::string("\xFF\xFF\xFF\xFF", 4),
                                 std::string("\x00\x00\x00\x80", 4)};
  for (const std::string& header : headers) {
    RawPeer bad, good;
    int badHandle = AcceptFrom(&bad, port);
    int goodHandle = AcceptFrom(&good, port);
    bad.Write(header + "xxxx");
    EXPECT_TRUE(bad.SeesClose());
    EXPECT_EQ(-1, GetNetWorkAcceptState(badHandle));
    // The other connection carries on; a frame at the limit is fine.
    std::string body(1024, 'q');
    good.Write(Frame(body));
    EXPECT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(goodHandle) == 1024; }));
    EXPECT_EQ(body, Receive(goodHandle, 1024));
    CloseNetHandle(goodHandle);
  }
  EXPECT_NE(std::string::npos, Log().find("受信フレームのサイズ 4294967295 byte が上限の 1024 byte を超えています"));
}

TEST_F(NetworkTest, ClearingDropsAFrameStillArriving) {
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  std::string first = Frame("0123456789");
  peer.Write(Frame("done") + first.substr(0, 8));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 4; }));
  ASSERT_EQ(0, NetWorkRecvBufferClear(handle));
  EXPECT_EQ(0, GetNetWorkDataLength(handle));
  peer.Write(first.substr(8) + Frame("xy"));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 2; }));
  EXPECT_EQ("xy", Receive(handle, 2));
}

// ---------------------------------------------------------------- Loss

TEST_F(NetworkTest, LostConnectionIsReportedOnceAfterItsData) {
  struct LossCase {
    int DeleteAfterLoss;
  };
  for (LossCase c : {LossCase{1}, LossCase{0}}) {
    SCOPED_TRACE(c.DeleteAfterLoss);
    SetNetDeleteAfterLost(c.DeleteAfterLoss);
    Start();
    RawPeer peer;
    int handle = AcceptFrom(&peer, Listen());
    peer.Write(Frame("last words"));
    peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return GetNetWorkAcceptState(handle) == 0; }));
    EXPECT_EQ(10, GetNetWorkDataLength(handle)) << "what came before the close is kept";
    EXPECT_EQ("last words", Receive(handle, 10));
    EXPECT_EQ(-1, TakeLostNetConnection()) << "the state query reported the loss";
    PumpWindowMessages();
    EXPECT_EQ(c.DeleteAfterLoss ? -1 : 0, GetNetWorkAcceptState(handle));
    TerminateEngine();
  }
}

TEST_F(NetworkTest, RefusedNoWaitConnectStaysConnecting) {
  Start();
  // A port nobody listens on.
  int port = Listen();
  ASSERT_EQ(0, StopNetListen());
  int handle = OpenNetConnection(Loopback, port, 1);
  ASSERT_NE(-1, handle);
  for (int i = 0; i < 50; ++i) PumpWindowMessages();
  EXPECT_EQ(0, GetNetWorkAcceptState(handle));
  EXPECT_EQ(-1, TakeNewNetConnection());
  EXPECT_EQ(-1, TakeLostNetConnection());
  EXPECT_EQ(-1, NetWorkSend(handle, "x", 1));
  EXPECT_EQ(0, CloseNetHandle(handle));

  SetNetConnectTimeout(50);
  EXPECT_EQ(-1, OpenNetConnection(Loopback, port, 0));
  EXPECT_NE(std::string::npos, Log().find("127.0.0.1 への接続に失敗しました。"));
}

// ---------------------------------------------------------------- UDP

TEST_F(NetworkTest, UdpRoundTrip) {
  Start();
  int a = CreateUdpSocket(0, 0);
  int b = CreateUdpSocket(0, 0);
  ASSERT_NE(-1, a);
  ASSERT_NE(-1, b);
  int portA = GetNetLocalPort(a), portB = GetNetLocalPort(b);
  ASSERT_GT(portA, 0);
  unsigned char from[4] = {};
  int fromPort = 0;
  char buffer[64] = {};
  EXPECT_EQ(-3, ReceiveUdpPacket(b, from, &fromPort, buffer, sizeof(buffer), 0));
  EXPECT_EQ(0, IsUdpDataWaiting(b));
  EXPECT_EQ(1, IsUdpSendReady(a));

  ASSERT_EQ(5, SendUdpPacket(a, Loopback, portB, "ping!", 5));
  ASSERT_TRUE(WaitUntil([&] { return IsUdpDataWaiting(b) == 1; }));
  ASSERT_EQ(5, ReceiveUdpPacket(b, from, &fromPort, buffer, sizeof(buffer), 1));  // peeked: still there
  ASSERT_EQ(5, ReceiveUdpPacket(b, from, &fromPort, buffer, sizeof(buffer), 0));
  EXPECT_EQ("ping!", std::string(buffer, 5));
  EXPECT_EQ(portA, fromPort);
  EXPECT_EQ(0, memcmp(from, Loopback, 4));

  // A datagram longer than the buffer: -2. Port -1 sends to the socket's own port.
  ASSERT_EQ(20, SendUdpPacket(b, Loopback, -1, "01234567890123456789", 20));
  ASSERT_TRUE(WaitUntil([&] { return IsUdpDataWaiting(b) == 1; }));
  EXPECT_EQ(-2, ReceiveUdpPacket(b, from, &fromPort, buffer, 8, 0));
  EXPECT_EQ(-3, ReceiveUdpPacket(b, from, &fromPort, buffer, sizeof(buffer), 0));

  int unbound = CreateUdpSocket(0, -1);
  ASSERT_NE(-1, unbound);
  EXPECT_EQ(-1, SendUdpPacket(unbound, Loopback, -1, "x", 1)) << "no port given and none bound";
  EXPECT_EQ(-1, NetWorkSend(a, "x", 1)) << "not a stream";
  // A UDP socket never connects: each is handed out once as lost.
  std::vector<int> lost;
  for (int h; (h = TakeLostNetConnection()) != -1 && lost.size() < 4;) lost.push_back(h);
  std::sort(lost.begin(), lost.end());
  std::vector<int> all = {a, b, unbound};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, lost);
}

TEST_F(NetworkTest, UdpOverIpv6) {
  Start();
  const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  int a = CreateUdpSocket(1, 0);
  if (a == -1) GTEST_SKIP() << "no IPv6 on this machine";
  int b = CreateUdpSocket(1, 0);
  ASSERT_NE(-1, b);
  int portA = GetNetLocalPort(a), portB = GetNetLocalPort(b);
  ASSERT_GT(portA, 0);
  ASSERT_GT(portB, 0);
  ASSERT_EQ(6, SendUdpPacket(a, loopback6, portB, "ping:6", 6));
  ASSERT_TRUE(WaitUntil([&] { return IsUdpDataWaiting(b) == 1; }));
  unsigned char from[16] = {};
  int fromPort = 0;
  char buffer[64] = {};
  ASSERT_EQ(6, ReceiveUdpPacket(b, from, &fromPort, buffer, sizeof(buffer), 0));
  EXPECT_EQ("ping:6", std::string(buffer, 6));
  EXPECT_EQ(portA, fromPort);
  EXPECT_EQ(0, memcmp(from, loopback6, 16));
  // And back, to the address and port it came from.
  ASSERT_EQ(4, SendUdpPacket(b, from, fromPort, "pong", 4));
  ASSERT_TRUE(WaitUntil([&] { return IsUdpDataWaiting(a) == 1; }));
  ASSERT_EQ(4, ReceiveUdpPacket(a, from, &fromPort, buffer, sizeof(buffer), 0));
  EXPECT_EQ("pong", std::string(buffer, 4));
  EXPECT_EQ(portB, fromPort);
  EXPECT_EQ(-3, ReceiveUdpPacket(a, from, &fromPort, buffer, sizeof(buffer), 0));
}

// ---------------------------------------------------------------- Errors

TEST_F(NetworkTest, HandleErrors) {
  char buffer[4];
  // Before the network has started everything is refused.
  EXPECT_EQ(-1, NetWorkSend(0x28010000, "x", 1));
  EXPECT_EQ(-1, CloseNetHandle(1));
  EXPECT_EQ(-1, StopNetListen());
  Start();
  ASSERT_EQ(0, StartNetwork());
  int port = Listen();
  EXPECT_EQ(-1, StartNetListen(0)) << "one listening socket";
  EXPECT_EQ(-1, StartNetListen(70000));

  RawPeer peer;
  int handle = AcceptFrom(&peer, port);
  const int invalid[] = {-1, 0, handle + 1, handle ^ 0x00010000, 0x7FFFFFFF};
  for (int h : invalid) {
    EXPECT_EQ(-1, NetWorkSend(h, "x", 1)) << h;
    EXPECT_EQ(-1, NetWorkRecv(h, buffer, 1)) << h;
    EXPECT_EQ(-1, GetNetWorkDataLength(h)) << h;
    EXPECT_EQ(-1, GetNetWorkAcceptState(h)) << h;
    EXPECT_EQ(-1, CloseNetHandle(h)) << h;
    EXPECT_EQ(-1, SendUdpPacket(h, Loopback, 1, "x", 1)) << h;
  }
  EXPECT_EQ(-1, NetWorkSend(handle, "x", -1));
  EXPECT_EQ(-1, NetWorkRecv(handle, buffer, -1));
  EXPECT_EQ(-1, NetWorkSend(handle, nullptr, 1));
  EXPECT_EQ(-1, OpenNetConnection(Loopback, 65536, 1));

  // A handle of another kind is not released through the network.
  int file = OpenFileHandle("/dev/null", 0);
  ASSERT_NE(-1, file);
  EXPECT_EQ(-1, CloseNetHandle(file));
  EXPECT_EQ(0, CloseFileHandle(file));

  EXPECT_EQ(0, StopNetListen());
  EXPECT_EQ(-1, GetNetListenPort());
  EXPECT_EQ(0, CloseNetHandle(handle));
  EXPECT_EQ(-1, CloseNetHandle(handle));
}

TEST_F(NetworkTest, EngineShutDownClosesEverything) {
  Start();
  int port = Listen();
  int client = OpenNetConnection(Loopback, port, 0);
  ASSERT_NE(-1, client);
  ASSERT_EQ(0, NetWorkSend(client, "pending", 7));
  ASSERT_NE(-1, CreateUdpSocket(0, 0));
  ASSERT_TRUE(WaitUntil([&] { return TakeNewNetConnection() != -1; }));
  RawPeer peer;
  ASSERT_NE(-1, AcceptFrom(&peer, port));
  TerminateEngine();
  EXPECT_EQ(-1, FindInOrder(Log(), {"ネットワーク関連を初期化します", "初期化を完了しました",
                                    "ネットワーク関連の終了処理を行います", "ネットワーク関連の終了処理は完了しました"}));
  EXPECT_EQ(-1, GetNetWorkAcceptState(client));
  char c;
  EXPECT_EQ(0, recv(peer.Fd, &c, 1, 0)) << "the peer sees the close";
}

// ---------------------------------------------------------------- Slow and hostile peers

TEST_F(NetworkTest, QueuedDataDrainWithoutFurtherCalls) {
  // A peer that reads only after the send has returned: the socket fills, and the rest must
  // go out by itself, whether the program keeps processing or only the network thread runs.
  for (bool process : {true, false}) {
    SCOPED_TRACE(process ? "processing" : "network thread only");
    Start();
    RawPeer peer;
    int handle = AcceptFrom(&peer, Listen());
    const std::string data = Pattern(0, 8 << 20);
    ASSERT_EQ(0, NetWorkSend(handle, data.data(), static_cast<int>(data.size())));
    std::string got = peer.Read(data.size() + 4, process);
    ASSERT_EQ(data.size() + 4, got.size());
    EXPECT_TRUE(got == Frame(data));
    TerminateEngine();
  }
}

TEST_F(NetworkTest, FramesSentAreSplitAtTheFrameLimit) {
  constexpr int Limit = 64 * 1024;
  SetNetMaxFrameSize(Limit);
  Start();
  int port = Listen();
  struct SplitCase {
    const char* Name;
    int Sends;
    int Size;
  };
  const SplitCase cases[] = {
      {"one send far over the limit", 1, 1 << 20},
      {"many sends merged while the peer does not read", 32, 40 * 1024},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RawPeer peer;
    int handle = AcceptFrom(&peer, port);
    std::string sent;
    for (int i = 0; i < c.Sends; ++i) {
      std::string part = Pattern(sent.size(), static_cast<size_t>(c.Size));
      ASSERT_EQ(0, NetWorkSend(handle, part.data(), c.Size));
      sent += part;
    }
    std::vector<std::string> bodies = peer.ReadFrames(sent.size());
    std::string joined;
    for (const std::string& body : bodies) {
      EXPECT_LE(body.size(), static_cast<size_t>(Limit));
      joined += body;
    }
    EXPECT_TRUE(joined == sent);
    EXPECT_EQ(0, CloseNetHandle(handle));
  }

  // Engine to engine: the receiving end keeps the connection and gets every byte.
  int client = OpenNetConnection(Loopback, port, 0);
  ASSERT_NE(-1, client);
  int server = -1;
  ASSERT_TRUE(WaitUntil([&] { return (server = TakeNewNetConnection()) != -1; }));
  const std::string big = Pattern(0, 1 << 20);
  ASSERT_EQ(0, NetWorkSend(client, big.data(), static_cast<int>(big.size())));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(server) == static_cast<int>(big.size()); }));
  EXPECT_EQ(1, GetNetWorkAcceptState(server));
  EXPECT_TRUE(Receive(server, static_cast<int>(big.size())) == big);
}

TEST_F(NetworkTest, ReceiveBufferStopsAtItsLimitUntilTheProgramReads) {
  constexpr int Limit = 256 * 1024;
  constexpr size_t Body = 16 * 1024;
  constexpr size_t Total = 16 << 20;
  ASSERT_EQ(-1, SetNetReceiveBufferLimit(-1));
  ASSERT_EQ(0, SetNetReceiveBufferLimit(Limit));
  EXPECT_EQ(Limit, GetNetReceiveBufferLimit());
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  // The peer pushes far more than the limit as fast as the connection takes it.
  std::thread writer([&] {
    for (size_t at = 0; at < Total; at += Body)
      if (send(peer.Fd, Frame(Pattern(at, Body)).data(), Body + 4, MSG_NOSIGNAL) != static_cast<ssize_t>(Body + 4)) break;
  });
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) >= Limit; }));
  int64_t memory = GetTrackedAllocTotal64();
  // However long the engine runs without the program reading, it holds no more.
  for (int i = 0; i < 200; ++i) {
    PumpWindowMessages();
    GetNetWorkDataLength(handle);
    SleepMs(1);
  }
  ASSERT_NE(-1, InRingLength(handle));
  EXPECT_LE(InRingLength(handle), Limit + static_cast<int>(Body));
  EXPECT_LE(GetTrackedAllocTotal64() - memory, static_cast<int64_t>(Limit));

  // Reading lets the rest in, whole and in order.
  size_t received = 0;
  bool intact = true;
  std::string buffer;
  for (int round = 0; round < 100000 && received < Total; ++round) {
    int n = GetNetWorkDataLength(handle);
    if (n <= 0) {
      SleepMs(1);
      continue;
    }
    buffer.resize(static_cast<size_t>(n));
    ASSERT_EQ(0, NetWorkRecv(handle, buffer.data(), n));
    intact = intact && buffer == Pattern(received, buffer.size());
    received += buffer.size();
  }
  writer.join();
  EXPECT_EQ(Total, received);
  EXPECT_TRUE(intact);
}

TEST_F(NetworkTest, OneReceiveCallReturnsWhileDataKeepWaiting) {
  Start();
  RawPeer peer;
  int handle = AcceptFrom(&peer, Listen());
  HoldNetworkThread(1);  // only the calls below read
  // A socket buffer that holds several budgets' worth, so that one call could read on and on.
  int engineSocket = LookupNetHandle(handle)->Socket;
  int want = 32 << 20;
  if (setsockopt(engineSocket, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof(want)) != 0)
    setsockopt(engineSocket, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
  fcntl(peer.Fd, F_SETFL, fcntl(peer.Fd, F_GETFL) | O_NONBLOCK);
  constexpr size_t Body = 60 * 1024;
  size_t written = 0;  // bytes of frames the connection took
  for (size_t at = 0; at < size_t{8} * NetReceiveBudget; at += Body) {
    std::string frame = Frame(Pattern(at, Body));
    ssize_t sent = send(peer.Fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent > 0) written += static_cast<size_t>(sent);
    if (sent != static_cast<ssize_t>(frame.size())) break;
  }
  int waiting = 0;
  for (int i = 0; i < 2000; ++i) {  // until enough of it has reached the engine's socket
    ioctl(engineSocket, FIONREAD, &waiting);
    if (waiting >= 4 * NetReceiveBudget) break;
    SleepMs(1);
  }
  if (waiting < 4 * NetReceiveBudget) GTEST_SKIP() << "socket buffers too small here: " << waiting;

  GetNetWorkDataLength(handle);
  ioctl(engineSocket, FIONREAD, &waiting);
  EXPECT_GT(waiting, 0) << "one call read everything there was";
  EXPECT_LE(InRingLength(handle), 2 * NetReceiveBudget + static_cast<int>(Body));

  // Every whole frame the peer wrote then comes through, in order.
  const size_t expected = written / (Body + 4) * Body;
  size_t got = 0;
  bool intact = true;
  for (int round = 0; round < 100000 && got < expected; ++round) {
    int n = GetNetWorkDataLength(handle);
    if (n <= 0) continue;
    std::string part(static_cast<size_t>(n), '\0');
    ASSERT_EQ(0, NetWorkRecv(handle, part.data(), n));
    intact = intact && part == Pattern(got, part.size());
    got += part.size();
  }
  EXPECT_EQ(expected, got);
  EXPECT_TRUE(intact);
}

TEST_F(NetworkTest, AnnouncedFramesReserveOnlyWhatArrives) {
  constexpr int Announced = 8 << 20;
  SetNetMaxFrameSize(Announced);
  Start();
  int port = Listen();
  constexpr int Peers = 8;
  RawPeer peers[Peers];
  int handles[Peers];
  int64_t before = GetTrackedAllocTotal64();
  const std::string start = Frame(Pattern(0, Announced)).substr(0, 4 + 10);
  for (int i = 0; i < Peers; ++i) {
    handles[i] = AcceptFrom(&peers[i], port);
    peers[i].Write(start);
  }
  for (int i = 0; i < Peers; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return InRemaining(handles[i]) == Announced - 10; })) << i;
  }
  EXPECT_LT(GetTrackedAllocTotal64() - before, int64_t{Peers} * 256 * 1024) << "eight announced 8 MB frames";

  // The frame still completes as its bytes come.
  const std::string rest = Frame(Pattern(0, Announced)).substr(4 + 10);
  std::thread writer([&] { send(peers[0].Fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handles[0]) == Announced; }));
  writer.join();
  EXPECT_TRUE(Receive(handles[0], Announced) == Pattern(0, Announced));
}

TEST_F(NetworkTest, PerHandleQueriesDoNotPollEveryConnection) {
  Start();
  int port = Listen();
  constexpr int Idle = 100;
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < Idle; ++i) {
    idle.push_back(std::make_unique<RawPeer>());
    ASSERT_NE(-1, AcceptFrom(idle.back().get(), port));
  }
  RawPeer peer;
  int handle = AcceptFrom(&peer, port);
  int udp = CreateUdpSocket(0, 0);
  ASSERT_NE(-1, udp);
  peer.Write(Frame("abc"));
  ASSERT_TRUE(WaitUntil([&] { return GetNetWorkDataLength(handle) == 3; }));

  char buffer[8];
  unsigned char address[4];
  int fromPort;
  struct QueryCase {
    const char* Name;
    std::function<void()> Call;
  };
  const QueryCase cases[] = {
      {"GetNetWorkDataLength", [&] { GetNetWorkDataLength(handle); }},
      {"NetWorkSend", [&] { NetWorkSend(handle, "x", 1); }},
      {"PeekNetReceive", [&] { PeekNetReceive(handle, buffer, 3); }},
      {"ReceiveUdpPacket", [&] { ReceiveUdpPacket(udp, address, &fromPort, buffer, sizeof(buffer), 0); }},
      {"IsUdpDataWaiting", [&] { IsUdpDataWaiting(udp); }},
  };
  constexpr int Calls = 20;
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Counted on this thread: the network thread's own polls do not enter.
    int64_t before = PlatformNetPolledDescriptors();
    for (int i = 0; i < Calls; ++i) c.Call();
    EXPECT_LE(PlatformNetPolledDescriptors() - before, 2 * Calls);
  }
}

// A peer whose accept queue is full drops every new connection attempt unanswered, so a
// connect to it waits. Meanwhile the rest of the network stays usable from other threads:
// here the main thread gets the lock, and only then lets the peer take the connection. Had
// the waiting connect kept the lock, the main thread would get it only after the connect
// had given up.
TEST_F(NetworkTest, WaitingConnectLeavesTheNetworkToOtherThreads) {
  Start();
  ASSERT_EQ(0, StartNetwork());
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(listener, 0));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length));
  int port = ntohs(a.sin_port);
  RawPeer filler;  // the one connection a backlog of 0 holds
  ASSERT_TRUE(filler.Connect(port));

  SetNetConnectTimeout(20000);
  std::atomic<int> started{0};
  std::atomic<int> handle{-1};
  std::thread connector([&] {
    started.store(1);
    handle.store(OpenNetConnection(Loopback, port, 0));
  });
  while (started.load() == 0) SleepMs(1);
  SleepMs(100);  // well inside the connect's wait
  ProcessNetworkEvents(1);
  // The queue has room again: the connect's next attempt gets through.
  int accepted = accept(listener, nullptr, nullptr);
  connector.join();
  EXPECT_NE(-1, handle.load()) << "the main thread got the network only after the connect gave up";
  if (handle.load() != -1) {
    EXPECT_EQ(1, GetNetWorkAcceptState(handle.load()));
    EXPECT_EQ(0, CloseNetHandle(handle.load()));
  }
  if (accepted >= 0) close(accepted);
  close(listener);
}

TEST_F(NetworkTest, ShutDownDrainsEveryConnectionAgainstOneDeadline) {
  Start();
  int port = Listen();
  // Peers that stall in the middle of a frame: each would hold its own deletion. With a
  // second per connection instead of one for all, shut-down would take two minutes here.
  constexpr int Stalled = 120;
  RawPeer stalled[Stalled];
  for (RawPeer& peer : stalled) {
    int handle = AcceptFrom(&peer, port);
    peer.Write(Frame(std::string(100, 's')).substr(0, 14));
    ASSERT_TRUE(WaitUntil([&] { return InRemaining(handle) == 90; }));
  }
  // And a peer that reads what is still queued for it only while the engine shuts down.
  RawPeer reader;
  int handle = AcceptFrom(&reader, port);
  const std::string data = Pattern(0, 4 << 20);
  ASSERT_EQ(0, NetWorkSend(handle, data.data(), static_cast<int>(data.size())));
  std::string got;
  std::thread readerThread([&] {
    char buffer[65536];
    for (ssize_t n; (n = recv(reader.Fd, buffer, sizeof(buffer), 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  // Shut-down must end well inside a limit that one deadline per connection would pass;
  // a shut-down that does not is a failure with its message, not a hang.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    if (!WaitFor([&] { return ended.load(); }, 60000)) {
      fprintf(stderr, "TerminateEngine was still draining %d stalled connections after a minute\n", Stalled);
      std::abort();
    }
  });
  TerminateEngine();
  ended = true;
  watchdog.join();
  readerThread.join();
  EXPECT_TRUE(got == Frame(data)) << got.size() << " of " << Frame(data).size() << " bytes arrived";
}

// How many connections wait in the kernel's accept queue of the engine's listener on the
// port (a listening socket reports it as its unacknowledged count); -1 when none is found.
int AcceptQueueLength(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    sockaddr_in local = {};
    socklen_t localSize = sizeof(local);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 || ntohs(local.sin_port) != port) continue;
    tcp_info info = {};
    socklen_t infoSize = sizeof(info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
  }
  return -1;
}

// Peers that connected while nothing ran are all taken by the next pass, not one a pass:
// a client that connects and closes back to back is served at the rate it connects.
TEST_F(NetworkTest, OnePassAcceptsEveryWaitingConnection) {
  Start();
  int port = Listen();
  HoldNetworkThread(1);
  RawPeer peers[4];
  for (RawPeer& peer : peers) ASSERT_TRUE(peer.Connect(port));
  int waiting = 0;
  for (int i = 0; i < 5000 && (waiting = AcceptQueueLength(port)) < 4; ++i) SleepMs(1);
  ASSERT_EQ(4, waiting);
  ProcessNetworkEvents(0);
  EXPECT_EQ(0, AcceptQueueLength(port));
  int taken = 0;
  while (TakeNewNetConnection() != -1) ++taken;
  EXPECT_EQ(4, taken);
}

TEST_F(NetworkTest, ListenerKeepsAcceptingWhenTheHandleTableIsFull) {
  Start();
  int port = Listen();
  std::vector<int> fillers;
  while (GetHandleCount(HandleType::Network) < NetMaxHandles) {
    int filler = CreateHandle(HandleType::Network, -1);
    ASSERT_NE(-1, filler);
    fillers.push_back(filler);
  }
  const char* refused = "accept 用のハンドル作成に失敗しました";
  // A burst of peers while the table is full: each is turned away at once, logged once.
  for (int i = 0; i < 3; ++i) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    EXPECT_TRUE(peer.SeesClose()) << i;
  }
  EXPECT_EQ(1u, CountOccurrences(Log(), refused));
  EXPECT_EQ(0u, CountOccurrences(Log(), "ハンドルの数が限界数"));

  // Room again: the listener still hears.
  ASSERT_EQ(0, ReleaseHandle(fillers.back()));
  fillers.pop_back();
  RawPeer accepted;
  ASSERT_NE(-1, AcceptFrom(&accepted, port));
  // Full again: a new run of failures is logged again.
  RawPeer late;
  ASSERT_TRUE(late.Connect(port));
  EXPECT_TRUE(late.SeesClose());
  EXPECT_EQ(2u, CountOccurrences(Log(), refused));
}

TEST_F(NetworkTest, AcceptAtTheDescriptorLimitIsLoggedOncePerRun) {
  Start();
  int port = Listen();
  // The log file cannot be opened without a descriptor either: watch the debug copy.
  SetLogDebugOutput(1);
  WriteLogLine("ready\n");
  testing::internal::CaptureStderr();
  RawPeer peer;
  int peerFd = socket(AF_INET, SOCK_STREAM, 0);
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  int lowestFree = dup(0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no new descriptor from here on
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
  peer.Fd = peerFd;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(peer.Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  for (int i = 0; i < 50; ++i) ProcessNetworkEvents(0);  // each poll sees the waiting connection
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  // The listener was re-armed all along: the connection is taken once a descriptor is free.
  int handle = -1;
  ASSERT_TRUE(WaitUntil([&] { return (handle = TakeNewNetConnection()) != -1; }));
  SetLogDebugOutput(0);
  std::string debug = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, CountOccurrences(debug, reinterpret_cast<const char*>(u8"acceptに失敗しました"))) << debug;
}
