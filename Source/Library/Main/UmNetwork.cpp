// ----------------------------------------------------------------------------
// UmNetwork - Network handles: TCP connections, one listening socket, UDP sockets.
// Depends on: the platform network layer, UmHandle, UmRingBuffer, UmMemory, UmLog,
// UmBaseFunc (lock, thread), UmStream (frame lengths), UmSystem (clock), UmWindow (inactive wait, quit).
//
// Trust boundary: everything a peer sends is untrusted. A frame is a 32-bit little-endian
// length and that many bytes; the length is checked against the frame limit, and a
// connection that announces more is closed. Room for a frame grows with the bytes that
// really arrive, never with what a length field announces. What a connection holds for the
// program is bounded by the receive-buffer limit: past it the engine stops reading that
// socket and TCP holds the peer back. One receive pass takes at most NetReceiveBudget bytes,
// so a peer that keeps sending cannot keep a call from returning.
//
// Locks: the Network handle type shares the network lock, so that creating or releasing a
// handle, whoever calls it, takes the one lock that the type's callbacks take too.
// ----------------------------------------------------------------------------
#include "UmNetwork.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "PlatformNetwork.h"
#include "UmBaseFunc.h"
#include "UmLog.h"
#include "UmMemory.h"
#include "UmStream.h"
#include "UmSystem.h"
#include "UmWindow.h"

namespace {

constexpr int EventBatch = 64;
constexpr int EventRounds = 8;
constexpr int DeleteDrainMs = 1000;
constexpr int NetworkThreadPeriodMs = 8;
// Connections taken off the listener per accept event: all that wait, so that peers that
// connect back to back are not served one per pass, but a bounded number, so that a flood
// of them cannot hold one pass.
constexpr int AcceptsPerEvent = 64;
// The receive ring grows by at least this much at a time while a frame arrives.
constexpr int ReceiveStep = 64 * 1024;

struct NetworkSettings {
  int ConnectTimeout = 0;  // 0 reads as 2000 ms
  int Framing = 1;
  int DeleteAfterLoss = 1;
  int MaxFrameSize = NetDefaultMaxFrameSize;
  int ReceiveLimit = NetDefaultReceiveLimit;
};

struct NetworkState {
  NetworkSettings Settings;  // kept when the network stops
  TracedLock Lock;           // over all network state
  int Started;
  int ListenHandle;  // 0 when none
  EngineThread Thread;
  int ThreadCreated;
  std::atomic<int> ThreadStop;
  std::atomic<int> ThreadHeld;
  unsigned char OwnIPv4[4];
  int Receiving;  // re-entry guards of the two stream pumps
  int Sending;
  int AcceptFailureLogged;  // a failing accept is logged once until one succeeds
  int DrainShared;          // deletions drain against DrainStart instead of their own start
  int DrainStart;
  PlatformNetEvent Events[EventBatch];
};

NetworkState Net;

// ---------------------------------------------------------------- Helpers

// A socket-level failure: the text and the system's error number.
int NetLog(const char* text) { return WriteLogFormat("ネットワークログ。%s[%d]", text, PlatformNetLastErrno()); }

void WaitIfInactive() {
  if (!GetWindowActiveFlag()) WaitWhileInactive();
}

int HostToNetPort(int port) { return static_cast<int>(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)); }

// The largest frame this side sends: the frame limit, and never more than a peer with the
// default limit accepts, so that no single send makes a peer drop the connection.
int OutgoingFrameLimit() {
  int limit = Net.Settings.MaxFrameSize < NetDefaultMaxFrameSize ? Net.Settings.MaxFrameSize : NetDefaultMaxFrameSize;
  return limit > 0 ? limit : 1;
}

int HandleCreated(HandleHeader* header) {
  NetHandleData* rec = reinterpret_cast<NetHandleData*>(header);
  rec->Socket = -1;
  return 0;
}

// The peer broke the framing: stop reading, let the peer see the close, and leave the
// handle for deletion by the next message processing.
void FailConnection(NetHandleData* rec) {
  rec->ErrorOccurred = 1;
  rec->Connected = 0;
  rec->Connecting = 0;
  if (rec->Socket >= 0) {
    PlatformNetWatch(rec->Socket, 0, 0, 0);
    PlatformNetShutdown(rec->Socket);
  }
}

// ---------------------------------------------------------------- The framed stream

// A frame has begun to arrive (its header, its body, or a refused frame being skipped).
bool ReceivePending(const NetHandleData* rec) {
  return rec->InRemaining > 0 || rec->InDiscard > 0 || rec->InHeaderGot > 0;
}
// Something waits to go out.
bool SendPending(const NetHandleData* rec) {
  return rec->OutRing.Length > 0 || rec->OutHeaderLeft > 0 || rec->OutRemaining > 0;
}

// Fills the receive side with what has arrived, up to the receive budget. -1 when the
// connection failed.
int RecvSocket(NetHandleData* rec) {
  if (!rec->Framing || Net.Receiving || rec->Socket < 0 || rec->ErrorOccurred || rec->InDrained) return 0;
  Net.Receiving = 1;
  int result = 0;
  int drained = 0;  // a receive came short: the socket is empty until the next read event
  int budget = NetReceiveBudget;
  while (budget > 0) {
    if (rec->InDiscard > 0) {
      unsigned char scrap[4096];
      int want = rec->InDiscard < static_cast<int>(sizeof(scrap)) ? rec->InDiscard : static_cast<int>(sizeof(scrap));
      if (want > budget) want = budget;
      int got = PlatformNetReceive(rec->Socket, scrap, want, 0);
      if (got <= 0) {
        drained = 1;
        break;
      }
      rec->InDiscard -= got;
      budget -= got;
      if (got < want) {
        drained = 1;
        break;
      }
      continue;
    }
    if (rec->InRemaining == 0) {
      // Between frames, with as much unread as the limit allows: the rest stays with the
      // socket until the program reads. Nothing unread means the next frame is always taken,
      // so a frame larger than the limit still gets through.
      if (rec->InHeaderGot == 0 && rec->InComplete > 0 && rec->InComplete >= Net.Settings.ReceiveLimit) break;
      int want = 4 - rec->InHeaderGot;
      int got = PlatformNetReceive(rec->Socket, rec->InHeader + rec->InHeaderGot, want, 0);
      if (got <= 0) {
        drained = 1;
        break;
      }
      rec->InHeaderGot += got;
      budget -= got;
      if (rec->InHeaderGot < 4) {
        drained = 1;
        break;
      }
      rec->InHeaderGot = 0;
      uint32_t size = Le32(rec->InHeader);
      if (size > static_cast<uint32_t>(Net.Settings.MaxFrameSize)) {
        WriteLogFormat("受信フレームのサイズ %u byte が上限の %d byte を超えています、接続を切断します", size,
                       Net.Settings.MaxFrameSize);
        FailConnection(rec);
        result = -1;
        break;
      }
      rec->InRemaining = rec->InFrameSize = static_cast<int>(size);
      if (size == 0) continue;
    }
    // Room grows with the bytes as they come, not with what the length announced.
    ByteRing& ring = rec->InRing;
    int step = rec->InRemaining < ReceiveStep ? rec->InRemaining : ReceiveStep;
    if (ByteRingReserve(&ring, step) != 0) {
      WriteLogFormat("受信データを保存するリングバッファのリサイズに失敗しました(データサイズ %d byte)", rec->InFrameSize);
      rec->ErrorOccurred = 1;
      result = -1;
      break;
    }
    // The free run at the write position (the ring is not full: room was made above, and
    // the reserve left the positions normalised).
    int piece = ring.WritePos >= ring.ReadPos ? ring.Capacity - ring.WritePos : ring.ReadPos - ring.WritePos;
    if (piece > rec->InRemaining) piece = rec->InRemaining;
    if (piece > budget) piece = budget;
    int got = PlatformNetReceive(rec->Socket, ring.Data + ring.WritePos, piece, 0);
    if (got <= 0) {
      drained = 1;
      break;
    }
    ByteRingCommitWrite(&ring, got);
    rec->InRemaining -= got;
    budget -= got;
    if (rec->InRemaining == 0) {
      rec->InComplete += rec->InFrameSize;
      rec->InFrameSize = 0;
    }
    if (got < piece) {
      drained = 1;
      break;
    }
  }
  if (drained) rec->InDrained = 1;
  Net.Receiving = 0;
  return result;
}

// Sends what waits on the send side, in frames of at most the outgoing frame limit, until
// everything is out or the socket would block (which is what brings the next write event).
// -1 when the socket failed.
int SendSocket(NetHandleData* rec) {
  if (!rec->Framing || Net.Sending || rec->Socket < 0 || !rec->Connected) return 0;
  if (!SendPending(rec)) return 0;
  Net.Sending = 1;
  ByteRing& ring = rec->OutRing;
  int sent = 0;
  for (;;) {
    if (rec->OutHeaderLeft > 0) {
      sent = PlatformNetSend(rec->Socket, rec->OutHeader + 4 - rec->OutHeaderLeft, rec->OutHeaderLeft);
      if (sent <= 0) break;
      rec->OutHeaderLeft -= sent;
      continue;
    }
    ByteRingLength(&ring);  // normalises the read position
    if (rec->OutRemaining == 0) {
      if (ring.Length == 0) break;
      int frame = ring.Length < OutgoingFrameLimit() ? ring.Length : OutgoingFrameLimit();
      PutLe32(rec->OutHeader, static_cast<uint32_t>(frame));
      // The length and the first run of the body go out in one call.
      int piece = ring.Capacity - ring.ReadPos;
      if (piece > frame) piece = frame;
      sent = PlatformNetSendPair(rec->Socket, rec->OutHeader, 4, ring.Data + ring.ReadPos, piece);
      if (sent <= 0) break;
      rec->OutRemaining = frame;
      if (sent < 4) {
        rec->OutHeaderLeft = 4 - sent;
        continue;
      }
      ByteRingCommitRead(&ring, sent - 4);
      rec->OutRemaining -= sent - 4;
      continue;
    }
    int piece = ring.Capacity - ring.ReadPos;
    if (piece > rec->OutRemaining) piece = rec->OutRemaining;
    sent = PlatformNetSend(rec->Socket, ring.Data + ring.ReadPos, piece);
    if (sent <= 0) break;
    ByteRingCommitRead(&ring, sent);
    rec->OutRemaining -= sent;
  }
  Net.Sending = 0;
  return sent < 0 && PlatformNetLastError() != NetError_WouldBlock ? -1 : 0;
}

// ---------------------------------------------------------------- Events

int AcceptWaitingConnections();

void HandleSocketEvent(const PlatformNetEvent& event) {
  NetHandleData* rec = LookupNetHandle(event.Tag);
  if (rec == nullptr || rec->Socket != event.Socket) {
    WriteLogLine("通信エラー No.1\n");
    return;
  }
  if (rec->IsUdp) {
    if (event.Event == NetEvent_Read) rec->UdpDataWaiting = 1;
    if (event.Event == NetEvent_Write) rec->UdpSendReady = 1;
    return;
  }
  switch (event.Event) {
    case NetEvent_Read:
      rec->InDrained = 0;
      RecvSocket(rec);
      break;
    case NetEvent_Write:
      SendSocket(rec);
      break;
    case NetEvent_Accept:
      AcceptWaitingConnections();
      break;
    case NetEvent_Connect:
      if (event.Error == 0) {
        rec->Connected = 1;
        rec->Connecting = 0;
        SendSocket(rec);
      }
      break;
    case NetEvent_Close:
      rec->Connected = 0;
      rec->LossReported = 0;
      break;
    default:
      break;
  }
}

// The pending events of one handle's socket, at a cost that does not grow with the number
// of connections: what a per-handle operation processes.
void ProcessHandleEvents(NetHandleData* rec) {
  if (rec->Socket < 0) return;
  PlatformNetEvent events[4];
  int count = PlatformNetPollSocket(rec->Socket, events, 4);
  for (int i = 0; i < count; ++i) HandleSocketEvent(events[i]);
}

// The events of all sockets; answers how many were handled.
int DispatchEvents() {
  int handled = 0;
  for (int round = 0; round < EventRounds; ++round) {
    int count = PlatformNetPoll(Net.Events, EventBatch);
    for (int i = 0; i < count; ++i) HandleSocketEvent(Net.Events[i]);
    handled += count;
    // Another round only when the batch was full (a watch that would not have fit whole is
    // left for the next poll): a second poll per call costs as much as the data it would find.
    if (count < EventBatch - 1) break;
  }
  return handled;
}

// Handles that are done with: in error, or lost, reported and to be deleted after loss.
void DeleteFinishedHandles() {
  HandleListNode* head = GetHandleListHead(HandleType::Network);
  if (head == nullptr) return;
  HandleListNode* node = head->Next;
  while (node != nullptr && node->Record != nullptr) {
    HandleListNode* next = node->Next;
    NetHandleData* rec = static_cast<NetHandleData*>(node->Record);
    if (rec->InUse && !rec->IsUdp && rec->Header.Handle != Net.ListenHandle &&
        (rec->ErrorOccurred || (!rec->Connected && !rec->Connecting && rec->LossReported && rec->DeleteAfterLoss)))
      ReleaseHandle(rec->Header.Handle);
    node = next;
  }
}

// ---------------------------------------------------------------- Deletion

// One round, without waiting, of the last chance a closing connection gets: the rest of a
// frame the peer has begun to send, and what waits to go out. 1 while something is left
// that may still get through.
int DrainRound(NetHandleData* rec) {
  if (rec->Socket < 0 || !rec->Connected || rec->ErrorOccurred || !rec->Framing) return 0;
  int left = 0;
  if (ReceivePending(rec)) {
    unsigned char probe;
    int got = PlatformNetReceive(rec->Socket, &probe, 1, 1);
    if (got > 0) {
      rec->InDrained = 0;
      RecvSocket(rec);
    }
    // Closed or failed: nothing more will come.
    int open = got > 0 || (got < 0 && PlatformNetLastError() == NetError_WouldBlock);
    if (open && !rec->ErrorOccurred && ReceivePending(rec)) left = 1;
  }
  if (SendSocket(rec) == 0 && SendPending(rec)) left = 1;
  return left;
}

// The drains of every connection together, against one deadline (engine shut-down).
void DrainAllConnections() {
  HandleListNode* head = GetHandleListHead(HandleType::Network);
  if (head == nullptr) return;
  for (;;) {
    int left = 0;
    for (HandleListNode* node = head->Next; node != nullptr && node->Record != nullptr; node = node->Next) {
      NetHandleData* rec = static_cast<NetHandleData*>(node->Record);
      if (rec->InUse && !rec->IsUdp && rec->Header.Handle != Net.ListenHandle) left |= DrainRound(rec);
    }
    if (!left || GetMillisecondCount() - Net.DrainStart >= DeleteDrainMs) break;
    SleepMs(1);
  }
}

int HandleDeleted(HandleHeader* header) {
  NetHandleData* rec = reinterpret_cast<NetHandleData*>(header);
  UM_LOCK(&Net.Lock);
  if (rec->IsUdp) {
    if (rec->Socket >= 0) PlatformNetClose(rec->Socket);
    rec->Socket = -1;
  } else if (rec->Header.Handle == Net.ListenHandle) {
    if (rec->Socket >= 0) {
      PlatformNetWatch(rec->Socket, 0, 0, 0);
      PlatformNetShutdown(rec->Socket);
      PlatformNetClose(rec->Socket);
    }
    rec->Socket = -1;
    rec->InUse = 0;
    Net.ListenHandle = 0;
  } else if (rec->InUse) {
    // Receiving and sending share one deadline; when the whole network stops, every
    // connection shares the one its drains began with.
    int start = Net.DrainShared ? Net.DrainStart : GetMillisecondCount();
    while (DrainRound(rec) && GetMillisecondCount() - start < DeleteDrainMs)
      PlatformNetWaitSocket(rec->Socket, !ReceivePending(rec), 1);
    if (rec->Socket >= 0) PlatformNetClose(rec->Socket);
    rec->Socket = -1;
    rec->InUse = 0;
    rec->Connected = 0;
    rec->LossReported = 1;
    rec->NewReported = 0;
  } else if (rec->Socket >= 0) {
    PlatformNetClose(rec->Socket);
    rec->Socket = -1;
  }
  ByteRingFree(&rec->InRing);
  ByteRingFree(&rec->OutRing);
  UM_UNLOCK(&Net.Lock);
  return 0;
}

// ---------------------------------------------------------------- Thread

// A pass every 8 ms, and at once when a socket has something for one: the thread waits on
// the sockets (without the lock) instead of sleeping, so that a peer is served as soon as
// it connects or sends, not up to a period later (connections waiting in a full backlog
// make their peers retry only a second later).
void NetworkThreadMain(EngineThread*, void*) {
  int wokeEarly = 0;
  while (!Net.ThreadStop.load()) {
    int wait;
    {
      // The hold is looked at under the lock, so that a hold taken while a pass runs
      // waits for that pass (HoldNetworkThread takes the lock once).
      UM_LOCK_SCOPE(&Net.Lock);
      int handled = Net.ThreadHeld.load() || !Net.Started ? 0 : DispatchEvents();
      // The plain period while held, while accepts fail (the connection that waits would
      // wake the thread at once), and after a wake that gave nothing to do.
      wait = !Net.ThreadHeld.load() && !Net.AcceptFailureLogged && !(wokeEarly && handled == 0);
      if (wait) PlatformNetPrepareWait();
    }
    if (wait) {
      wokeEarly = PlatformNetWait(NetworkThreadPeriodMs);
    } else {
      SleepMs(NetworkThreadPeriodMs);
      wokeEarly = 0;
    }
  }
}

// ---------------------------------------------------------------- Accept

// A failing accept is logged once per run of failures: at the descriptor limit the
// listener reports the waiting connection on every poll.
int AcceptFailed(const char* text, int socketLevel) {
  if (Net.AcceptFailureLogged) return -1;
  Net.AcceptFailureLogged = 1;
  return socketLevel ? NetLog(text) : WriteLogLine(text);
}

// One waiting connection as a new handle. *taken says whether one came off the listener's
// queue (also when it could not be kept), so that the caller knows whether to try again.
int AcceptNetWorkLocked(int* taken) {
  *taken = 0;
  NetHandleData* listener = LookupNetHandle(Net.ListenHandle);
  if (listener == nullptr || listener->Socket < 0) return -1;
  // The connection is taken first, whatever follows: taking it is what lets the listener
  // report the next one.
  int port = 0;
  unsigned char address[16] = {};
  int socket = PlatformNetAccept(listener->Socket, listener->IsIPv6, address, &port);
  if (socket >= 0) *taken = 1;
  if (socket < 0) {
    // Nothing to take after all (the peer gave up): no failure worth a line.
    if (PlatformNetLastError() == NetError_WouldBlock) return -1;
    return AcceptFailed("acceptに失敗しました", 1);
  }
  int handle = GetHandleCount(HandleType::Network) < NetMaxHandles ? CreateHandle(HandleType::Network, -1) : -1;
  if (handle == -1) {
    // No handle for it: the peer learns at once instead of waiting in the backlog.
    PlatformNetClose(socket);
    return AcceptFailed("accept 用のハンドル作成に失敗しました \n", 0);
  }
  Net.AcceptFailureLogged = 0;
  NetHandleData* rec = LookupNetHandle(handle);
  rec->InUse = 1;
  rec->Connected = 1;
  rec->Accepted = 1;
  rec->IsIPv6 = listener->IsIPv6;
  rec->Framing = Net.Settings.Framing;
  rec->DeleteAfterLoss = Net.Settings.DeleteAfterLoss;
  rec->Socket = socket;
  if (rec->IsIPv6) memcpy(rec->PeerIPv6, address, 16);
  else memcpy(rec->PeerIPv4, address, 4);
  rec->Port = HostToNetPort(port);
  if (PlatformNetWatch(rec->Socket, NetEvent_Read | NetEvent_Write | NetEvent_Close, 0, handle) != 0) {
    NetLog("WSAAsyncSelectのエラー in AcceptNetWork");
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

// Takes connections until none waits (or a failure, or the bound).
int AcceptWaitingConnections() {
  int accepted = 0;
  for (int i = 0; i < AcceptsPerEvent; ++i) {
    int taken = 0;
    if (AcceptNetWorkLocked(&taken) >= 0) ++accepted;
    if (!taken) break;
  }
  return accepted;
}

// ---------------------------------------------------------------- Opening

int OpenConnection(int ipv6, const unsigned char* address, int port, int noWait) {
  if (address == nullptr) return -1;
  WaitIfInactive();
  if (!Net.Started && (IsWindowQuit() || StartNetwork() != 0)) return -1;
  if (port == -1) port = NetDefaultPort;
  if (port < 0 || port > 65535) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  ProcessNetworkEvents(0);

  int netPort = HostToNetPort(port);
  HandleListNode* head = GetHandleListHead(HandleType::Network);
  for (HandleListNode* node = head->Next; node != nullptr && node->Record != nullptr; node = node->Next) {
    NetHandleData* rec = static_cast<NetHandleData*>(node->Record);
    if (rec->IsUdp || !rec->Connected || rec->IsIPv6 != ipv6 || rec->Port != netPort) continue;
    if (ipv6 ? memcmp(rec->PeerIPv6, address, 16) == 0 : memcmp(rec->PeerIPv4, address, 4) == 0)
      return rec->Header.Handle;
  }

  int handle = CreateHandle(HandleType::Network, -1);
  if (handle == -1) return -1;
  NetHandleData* rec = LookupNetHandle(handle);
  rec->InUse = 1;
  rec->Connecting = 1;
  rec->NewReported = 1;  // opened here: never handed out as new
  rec->IsIPv6 = ipv6;
  rec->Framing = Net.Settings.Framing;
  rec->DeleteAfterLoss = Net.Settings.DeleteAfterLoss;
  if (ipv6) memcpy(rec->PeerIPv6, address, 16);
  else memcpy(rec->PeerIPv4, address, 4);
  rec->Port = netPort;

  int ok = 0;
  rec->Socket = PlatformNetOpenTcp(ipv6);
  if (rec->Socket < 0) {
    NetLog("ws2_32.dll が動作していません、ソケットの作成に失敗しました_2");
  } else if (PlatformNetWatch(rec->Socket, NetEvent_Read | NetEvent_Write | NetEvent_Connect | NetEvent_Close, 1,
                              handle) != 0) {
    NetLog("WSAAsyncSelectでエラーが発生しました");
  } else if (PlatformNetConnect(rec->Socket, ipv6, address, port) == 0) {
    ok = 1;
  }
  if (ok && noWait) return handle;
  if (ok) {
    int timeout = Net.Settings.ConnectTimeout > 0 ? Net.Settings.ConnectTimeout : 2000;
    int start = GetMillisecondCount();
    ok = 0;
    while (GetMillisecondCount() - start < timeout) {
      rec = LookupNetHandle(handle);
      if (rec == nullptr) break;
      if (!rec->Connected) ProcessHandleEvents(rec);
      if (rec->Connected) {
        ok = 1;
        break;
      }
      // A peer that never answers must not stop the network for everybody else: the lock is
      // free while this thread waits, so the pump, the network thread and other threads'
      // calls go on. The record is looked up again afterwards; it may have gone meanwhile.
      UM_UNLOCK(&Net.Lock);
      SleepMs(1);
      UM_LOCK(&Net.Lock);
    }
    if (ok) return handle;
  }
  ReleaseHandle(handle);
  if (ipv6) {
    int w[8];
    for (int i = 0; i < 8; ++i) w[i] = address[2 * i] << 8 | address[2 * i + 1];
    return WriteLogFormatRaw("%x:%x:%x:%x:%x:%x:%x:%x への接続に失敗しました。\n", w[0], w[1], w[2], w[3], w[4], w[5], w[6],
                          w[7]);
  }
  return WriteLogFormatRaw("%d.%d.%d.%d への接続に失敗しました。\n", address[0], address[1], address[2], address[3]);
}

int StartListen(int port, int ipv6) {
  if (!Net.Started && (IsWindowQuit() || StartNetwork() != 0)) return -1;
  if (port == -1) port = NetDefaultPort;
  if (port < 0 || port > 65535) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  if (Net.ListenHandle != 0 && LookupNetHandle(Net.ListenHandle) != nullptr) return -1;
  int handle = CreateHandle(HandleType::Network, -1);
  if (handle == -1) return WriteLogLine("接続待ち用ネットハンドルの作成に失敗しました\n");
  Net.ListenHandle = handle;
  NetHandleData* rec = LookupNetHandle(handle);
  rec->InUse = 1;
  rec->IsIPv6 = ipv6;
  int ok = 0;
  rec->Socket = PlatformNetOpenTcp(ipv6);
  if (rec->Socket < 0) {
    NetLog("ソケットの作成に失敗しました。ws2_32.dllが作動していません");
  } else if (PlatformNetWatch(rec->Socket, NetEvent_Read | NetEvent_Write | NetEvent_Accept | NetEvent_Close, 0,
                              handle) != 0) {
    NetLog("WSAsyncSelectでエラーが発生しました");
  } else if (PlatformNetBind(rec->Socket, ipv6, port) != 0) {
    NetLog("bind出来ません");
  } else if (PlatformNetListen(rec->Socket, 5) != 0) {
    NetLog("listenを失敗しました");
  } else {
    rec->Port = HostToNetPort(PlatformNetLocalPort(rec->Socket));
    ok = 1;
  }
  if (!ok) {
    ReleaseHandle(handle);
    return -1;
  }
  return 0;
}

// The record of a connection for the stream operations, or null after the operation's
// message. Sending processes the handle's events first; receiving reads what has come anyway.
NetHandleData* StreamRecord(int handle, const char* operation, int processEvents) {
  NetHandleData* rec = LookupNetHandle(handle);
  if (rec == nullptr) return nullptr;
  if (processEvents) ProcessHandleEvents(rec);
  if (!rec->InUse || rec->IsUdp) {
    WriteLogFormatRaw("有効なネットワークハンドルではありません in %s\n", operation);
    return nullptr;
  }
  if (rec->ErrorOccurred) {
    WriteLogFormatRaw("このネットワークハンドルにはエラーが発生しています in %s\n", operation);
    return nullptr;
  }
  return rec;
}

int Receive(int handle, void* buffer, int length, int peek) {
  if (length < 0 || (buffer == nullptr && length > 0)) return -1;
  WaitIfInactive();
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = StreamRecord(handle, "NetWorkRecv", 0);
  if (rec == nullptr) return -1;
  RecvSocket(rec);
  if (!rec->Framing) {
    int got = PlatformNetReceive(rec->Socket, buffer, length, peek);
    return got < 0 ? -1 : got;
  }
  // Only bytes of complete frames are handed out: the ring also holds the part of a frame
  // that is still arriving, and taking from it would leave the count of complete bytes
  // ahead of what the ring holds.
  if (rec->InComplete < length || ByteRingLength(&rec->InRing) < length) return -1;
  ByteRingTake(&rec->InRing, buffer, length, peek);
  if (!peek) rec->InComplete -= length;
  RecvSocket(rec);
  return 0;
}

int PeerAddress(int handle, int ipv6, unsigned char* out) {
  if (out == nullptr || !Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = LookupNetHandle(handle);
  if (rec == nullptr || rec->IsUdp || rec->IsIPv6 != ipv6) return -1;
  memcpy(out, ipv6 ? rec->PeerIPv6 : rec->PeerIPv4, ipv6 ? 16 : 4);
  return 0;
}

NetHandleData* UdpRecord(int handle) {
  NetHandleData* rec = LookupNetHandle(handle);
  return rec != nullptr && rec->IsUdp && rec->InUse && rec->Socket >= 0 ? rec : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- Start and stop

NetHandleData* LookupNetHandle(int handle) { return LookupRecord<NetHandleData>(handle, HandleType::Network); }

int StartNetwork() {
  UM_LOCK_SCOPE(&Net.Lock);
  if (Net.Started) return 0;
  WriteLogLine("ネットワーク関連を初期化します\n");
  LogIndentIn();
  if (RegisterHandleType(HandleType::Network, sizeof(NetHandleData), NetMaxHandles, HandleCreated, HandleDeleted,
                         "ネットワーク") != 0) {
    LogIndentOut();
    return WriteLogLine("ネットワークハンドルの登録に失敗しました\n");
  }
  ShareHandleTypeLock(HandleType::Network, &Net.Lock);
  PlatformNetStart();
  if (PlatformNetOwnIPv4(Net.OwnIPv4) != 0) memset(Net.OwnIPv4, 0, sizeof(Net.OwnIPv4));
  Net.Started = 1;
  Net.ListenHandle = 0;
  Net.ThreadStop.store(0);
  if (CreateEngineThread(&Net.Thread, NetworkThreadMain, nullptr) == 0) {
    Net.ThreadCreated = 1;
    ResumeEngineThread(&Net.Thread);
  }
  LogIndentOut();
  WriteLogLine("初期化を完了しました \n");
  return 0;
}

int StopNetwork() {
  if (!Net.Started) return 0;
  WriteLogLine("ネットワーク関連の終了処理を行います \n");
  if (Net.ThreadCreated) {
    Net.ThreadStop.store(1);
    PlatformNetWakeWait();
    CloseEngineThread(&Net.Thread);
    Net.ThreadCreated = 0;
  }
  {
    UM_LOCK_SCOPE(&Net.Lock);
    // What connections still have in flight gets one deadline for all of them together;
    // the deletions that follow share it.
    Net.DrainStart = GetMillisecondCount();
    Net.DrainShared = 1;
    DrainAllConnections();
    UnregisterHandleType(HandleType::Network);
    Net.DrainShared = 0;
    Net.AcceptFailureLogged = 0;
    Net.ListenHandle = 0;
    PlatformNetEnd();
    Net.Started = 0;
    Net.Receiving = Net.Sending = 0;
    memset(Net.OwnIPv4, 0, sizeof(Net.OwnIPv4));
  }
  WriteLogLine("ネットワーク関連の終了処理は完了しました\n");
  return 0;
}

int ProcessNetworkEvents(int deleteFinished) {
  if (!Net.Started) return 0;
  UM_LOCK_SCOPE(&Net.Lock);
  if (!Net.Started) return 0;
  if (deleteFinished == 1) DeleteFinishedHandles();
  DispatchEvents();
  return 0;
}

// ---------------------------------------------------------------- Connections

int OpenNetConnection(const unsigned char* address, int port, int noWait) { return OpenConnection(0, address, port, noWait); }
int OpenNetConnection6(const unsigned char* address, int port, int noWait) { return OpenConnection(1, address, port, noWait); }
int StartNetListen(int port) { return StartListen(port, 0); }
int StartNetListen6(int port) { return StartListen(port, 1); }

int StopNetListen() {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  return ReleaseHandle(Net.ListenHandle);
}

int GetNetListenPort() {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = LookupNetHandle(Net.ListenHandle);
  return rec != nullptr ? HostToNetPort(rec->Port) : -1;
}

int CloseNetHandle(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  // Only Network handles: any other handle number is refused, not released.
  if (LookupNetHandle(handle) == nullptr) return -1;
  return ReleaseHandle(handle);
}

int GetNetWorkAcceptState(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = LookupNetHandle(handle);
  if (rec == nullptr || rec->ErrorOccurred) return -1;
  if (!rec->Connecting && !rec->Connected && !rec->LossReported) rec->LossReported = 1;
  return rec->Connected ? 1 : 0;
}

int TakeNewNetConnection() {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  HandleListNode* head = GetHandleListHead(HandleType::Network);
  for (HandleListNode* node = head->Next; node != nullptr && node->Record != nullptr; node = node->Next) {
    NetHandleData* rec = static_cast<NetHandleData*>(node->Record);
    if (rec->InUse && !rec->IsUdp && rec->Connected && !rec->NewReported) {
      rec->NewReported = 1;
      return rec->Header.Handle;
    }
  }
  return -1;
}

int TakeLostNetConnection() {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  HandleListNode* head = GetHandleListHead(HandleType::Network);
  for (HandleListNode* node = head->Next; node != nullptr && node->Record != nullptr; node = node->Next) {
    NetHandleData* rec = static_cast<NetHandleData*>(node->Record);
    if (rec->Header.Handle == Net.ListenHandle) continue;
    if (rec->InUse && !rec->Connecting && !rec->Connected && !rec->LossReported) {
      rec->LossReported = 1;
      return rec->Header.Handle;
    }
  }
  return -1;
}

int GetNetWorkDataLength(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = LookupNetHandle(handle);
  if (rec == nullptr) return -1;
  ProcessHandleEvents(rec);
  if (!rec->InUse || rec->IsUdp || rec->ErrorOccurred) return -1;
  RecvSocket(rec);
  SendSocket(rec);
  if (rec->ErrorOccurred) return -1;
  if (rec->Framing) return rec->InComplete;
  unsigned char probe;
  int got = PlatformNetReceive(rec->Socket, &probe, 1, 1);
  return got > 0 ? 1 : got;
}

int GetNetWorkSendDataLength(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = LookupNetHandle(handle);
  if (rec == nullptr || !rec->InUse || rec->IsUdp || rec->ErrorOccurred) return -1;
  return rec->Framing ? ByteRingLength(&rec->OutRing) : 0;
}

int NetWorkRecv(int handle, void* buffer, int length) { return Receive(handle, buffer, length, 0); }
int PeekNetReceive(int handle, void* buffer, int length) { return Receive(handle, buffer, length, 1); }

int NetWorkRecvBufferClear(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = StreamRecord(handle, "NetWorkRecvBufferClear", 0);
  if (rec == nullptr) return -1;
  if (rec->Framing) {
    ByteRingFree(&rec->InRing);
    rec->InFrameSize = 0;
    rec->InComplete = 0;
    // A frame that was still arriving is dropped whole: its rest is read and discarded,
    // so that it cannot pass for the start of the next one.
    rec->InDiscard += rec->InRemaining;
    rec->InRemaining = 0;
    rec->InDrained = 0;
    RecvSocket(rec);
    return 0;
  }
  static unsigned char Discard[262144];
  while (PlatformNetReceive(rec->Socket, Discard, sizeof(Discard), 0) == static_cast<int>(sizeof(Discard))) {
  }
  return 0;
}

int NetWorkSend(int handle, const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  WaitIfInactive();
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = StreamRecord(handle, "NetWorkSend", 1);
  if (rec == nullptr || !rec->Connected) return -1;
  SendSocket(rec);
  if (!rec->Framing) {
    int sent = PlatformNetSend(rec->Socket, data, length);
    return sent < 0 ? -1 : sent;
  }
  if (ByteRingPut(&rec->OutRing, data, length) != 0)
    return WriteLogFormat("送信データ %d byte の追加に失敗しました in NewWorkSend", length);
  SendSocket(rec);
  return 0;
}

int GetNetPeerAddress(int handle, unsigned char* out) { return PeerAddress(handle, 0, out); }
int GetNetPeerAddress6(int handle, unsigned char* out) { return PeerAddress(handle, 1, out); }

int GetOwnIPv4Address(unsigned char* out) {
  if (out == nullptr) return -1;
  if (!Net.Started && (IsWindowQuit() || StartNetwork() != 0)) return -1;
  memcpy(out, Net.OwnIPv4, 4);
  return 0;
}

int LookupHostIPv4(const char* name, unsigned char* out) {
  if (name == nullptr || out == nullptr) return -1;
  if (!Net.Started && (IsWindowQuit() || StartNetwork() != 0)) return -1;
  return PlatformNetLookup(name, 0, out);
}

int LookupHostIPv6(const char* name, unsigned char* out) {
  if (name == nullptr || out == nullptr) return -1;
  if (!Net.Started && (IsWindowQuit() || StartNetwork() != 0)) return -1;
  return PlatformNetLookup(name, 1, out);
}

// ---------------------------------------------------------------- Settings

int SetNetConnectTimeout(int milliseconds) {
  UM_LOCK_SCOPE(&Net.Lock);
  Net.Settings.ConnectTimeout = milliseconds < 0 ? 0 : milliseconds;
  return 0;
}
int GetNetConnectTimeout() { return Net.Settings.ConnectTimeout > 0 ? Net.Settings.ConnectTimeout : 2000; }
int SetNetFraming(int flag) {
  UM_LOCK_SCOPE(&Net.Lock);
  Net.Settings.Framing = flag != 0;
  return 0;
}
int GetNetFraming() { return Net.Settings.Framing; }
int SetNetDeleteAfterLost(int flag) {
  UM_LOCK_SCOPE(&Net.Lock);
  Net.Settings.DeleteAfterLoss = flag != 0;
  return 0;
}
int GetNetDeleteAfterLost() { return Net.Settings.DeleteAfterLoss; }
int SetNetMaxFrameSize(int bytes) {
  if (bytes < 0) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  Net.Settings.MaxFrameSize = bytes;
  return 0;
}
int GetNetMaxFrameSize() { return Net.Settings.MaxFrameSize; }
int SetNetReceiveBufferLimit(int bytes) {
  if (bytes < 0) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  Net.Settings.ReceiveLimit = bytes;
  return 0;
}
int GetNetReceiveBufferLimit() { return Net.Settings.ReceiveLimit; }

int HoldNetworkThread(int hold) {
  int was = Net.ThreadHeld.exchange(hold != 0);
  // A pass of the thread that began before the hold has ended when this returns.
  UM_LOCK(&Net.Lock);
  UM_UNLOCK(&Net.Lock);
  return was;
}

// ---------------------------------------------------------------- UDP

int CreateUdpSocket(int ipv6, int port) {
  if (port < -1 || port > 65535) return -1;
  if (!Net.Started && (IsWindowQuit() || StartNetwork() != 0)) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  int handle = CreateHandle(HandleType::Network, -1);
  if (handle == -1) return -1;
  NetHandleData* rec = LookupNetHandle(handle);
  rec->IsUdp = 1;
  rec->InUse = 1;
  rec->IsIPv6 = ipv6 != 0;
  rec->Port = port == -1 ? -1 : HostToNetPort(port);
  rec->UdpDataWaiting = 0;
  rec->UdpSendReady = 1;
  int ok = 0;
  rec->Socket = PlatformNetOpenUdp(rec->IsIPv6);
  if (rec->Socket < 0) {
    NetLog("ws2_32.dllが動作していません、ソケットの作成に失敗しました_1");
  } else if (port != -1 && PlatformNetBind(rec->Socket, rec->IsIPv6, port) != 0) {
    NetLog("bind出来ません");
  } else if (PlatformNetWatch(rec->Socket, NetEvent_Read | NetEvent_Write, 0, handle) != 0) {
    NetLog("WSAAsyncSelectでエラーが発生しました");
  } else {
    if (port != -1) rec->Port = HostToNetPort(PlatformNetLocalPort(rec->Socket));
    ok = 1;
  }
  if (!ok) {
    ReleaseHandle(handle);
    return -1;
  }
  return handle;
}

int GetNetLocalPort(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = LookupNetHandle(handle);
  if (rec == nullptr || rec->Socket < 0) return -1;
  return PlatformNetLocalPort(rec->Socket);
}

int SendUdpPacket(int handle, const unsigned char* address, int port, const void* data, int length) {
  if (address == nullptr || length < 0 || (data == nullptr && length > 0) || port < -1 || port > 65535) return -1;
  WaitIfInactive();
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = UdpRecord(handle);
  if (rec == nullptr) return -1;
  if (port == -1) {
    if (rec->Port == -1) return -1;
    port = HostToNetPort(rec->Port);
  }
  int sent = PlatformNetSendTo(rec->Socket, rec->IsIPv6, address, port, data, length);
  if (sent >= 0) {
    rec->UdpSendReady = 0;
    return sent;
  }
  if (PlatformNetLastError() == NetError_WouldBlock) {
    ProcessHandleEvents(rec);
    return -3;
  }
  return PlatformNetLastError() == NetError_MessageSize ? -2 : -1;
}

int ReceiveUdpPacket(int handle, unsigned char* address, int* port, void* buffer, int length, int peek) {
  if (length < 0 || (buffer == nullptr && length > 0)) return -1;
  WaitIfInactive();
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = UdpRecord(handle);
  if (rec == nullptr) return -1;
  rec->UdpDataWaiting = 0;
  unsigned char from[16] = {};
  int fromPort = 0;
  int got = PlatformNetReceiveFrom(rec->Socket, rec->IsIPv6, from, &fromPort, buffer, length, peek);
  if (got < 0 && PlatformNetLastError() == NetError_WouldBlock) {
    ProcessHandleEvents(rec);
    return -3;
  }
  if (got < 0 && PlatformNetLastError() != NetError_MessageSize) return -1;
  if (address != nullptr) memcpy(address, from, rec->IsIPv6 ? 16 : 4);
  if (port != nullptr) *port = fromPort;
  return got < 0 ? -2 : got;
}

int IsUdpSendReady(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = UdpRecord(handle);
  return rec != nullptr ? rec->UdpSendReady : -1;
}

int IsUdpDataWaiting(int handle) {
  if (!Net.Started) return -1;
  UM_LOCK_SCOPE(&Net.Lock);
  NetHandleData* rec = UdpRecord(handle);
  if (rec == nullptr) return -1;
  if (rec->UdpDataWaiting) {
    rec->UdpDataWaiting = 0;
    return 1;
  }
  unsigned char probe[16];
  int got = PlatformNetReceiveFrom(rec->Socket, rec->IsIPv6, nullptr, nullptr, probe, sizeof(probe), 1);
  if (got >= 0 || PlatformNetLastError() == NetError_MessageSize) return 1;
  ProcessHandleEvents(rec);
  return 0;
}
