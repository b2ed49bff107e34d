// Network handles over loopback: connect and accept with the new-connection report,
// framed data both ways, frames cut up or packed together by a raw peer, the frame limit,
// the lost-connection report, UDP, and the handle errors. The ring buffer under it first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "UmBaseFunc.h"
#include "UmFile.h"
#include "UmMemory.h"
#include "UmNetwork.h"
#include "UmRingBuffer.h"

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
  // Reads exactly n bytes while the engine runs; shorter when the engine closed.
  std::string Read(size_t n) {
    std::string out;
    for (int round = 0; round < 5000 && out.size() < n; ++round) {
      ProcessNetworkEvents(0);
      pollfd p = {Fd, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) continue;
      char buffer[65536];
      ssize_t got = recv(Fd, buffer, std::min(sizeof(buffer), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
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

class NetworkTest : public EngineTest {
 protected:
  void TearDown() override {
    SetNetFraming(1);
    SetNetDeleteAfterLost(1);
    SetNetMaxFrameSize(NetDefaultMaxFrameSize);
    SetNetConnectTimeout(0);
    EngineTest::TearDown();
  }
  // Runs the engine's processing until the condition holds (bounded).
  bool WaitUntil(const std::function<bool()>& condition) {
    for (int round = 0; round < 5000; ++round) {
      if (condition()) return true;
      PumpWindowMessages();
      SleepMs(1);
    }
    return condition();
  }
  int Listen() {
    EXPECT_EQ(0, StartNetListen(0));
    int port = GetNetListenPort();
    EXPECT_GT(port, 0);
    return port;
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
