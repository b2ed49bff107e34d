// ----------------------------------------------------------------------------
// Platform interface: sockets and their event source.
//
// Sockets are non-blocking ints (-1 none). Ports are in host order; addresses are 4 (IPv4)
// or 16 (IPv6) bytes in network order. A watched socket reports read, write, accept,
// connect and close events when the engine polls: read and accept again only after the
// engine has received or accepted since the last report; write once after the connection
// stands and again only after a send would have blocked; connect and close once.
// ----------------------------------------------------------------------------
#pragma once

#include <cstdint>

enum PlatformNetEventBits {
  NetEvent_Read = 1,
  NetEvent_Write = 2,
  NetEvent_Accept = 4,
  NetEvent_Connect = 8,
  NetEvent_Close = 16,
};

// Results of the last failed call on this thread.
enum PlatformNetErrorKind {
  NetError_None = 0,
  NetError_WouldBlock = 1,
  NetError_MessageSize = 2,
  NetError_Other = 3,
};

struct PlatformNetEvent {
  int Socket;
  int Tag;    // as given to PlatformNetWatch
  int Event;  // one NetEvent_* bit
  int Error;  // 0, or the system's error number
};

int PlatformNetStart();
void PlatformNetEnd();

// A TCP (stream) or UDP (datagram) socket, non-blocking; -1 on failure.
int PlatformNetOpenTcp(int ipv6);
int PlatformNetOpenUdp(int ipv6);
int PlatformNetClose(int socket);
int PlatformNetShutdown(int socket);
// Binds to any address of the family and the port (0: any free port).
int PlatformNetBind(int socket, int ipv6, int port);
int PlatformNetListen(int socket, int backlog);
// The bound port in host order, -1 on failure.
int PlatformNetLocalPort(int socket);
// 0 when the connection is made or under way, -1 on failure.
int PlatformNetConnect(int socket, int ipv6, const uint8_t* address, int port);
// The accepted socket (non-blocking) or -1; the peer address (4 or 16 bytes) and port.
int PlatformNetAccept(int socket, int ipv6, uint8_t* address, int* port);
// Byte counts, or -1 with the kind in PlatformNetLastError. Receive: 0 when the peer closed.
int PlatformNetSend(int socket, const void* data, int length);
// Two blocks in one call (a length field and the start of a body); the count sent.
int PlatformNetSendPair(int socket, const void* first, int firstLength, const void* second, int secondLength);
int PlatformNetReceive(int socket, void* buffer, int length, int peek);
int PlatformNetSendTo(int socket, int ipv6, const uint8_t* address, int port, const void* data, int length);
// A datagram longer than the buffer gives -1 with NetError_MessageSize.
int PlatformNetReceiveFrom(int socket, int ipv6, uint8_t* address, int* port, void* buffer, int length, int peek);
int PlatformNetLastError();   // NetError_*
int PlatformNetLastErrno();   // the system's number, for the log

// Watching: events of interest (NetEvent_* bits); 0 stops watching. connecting: the socket
// has a connect under way. Accept interest means read is reported as accept.
int PlatformNetWatch(int socket, int events, int connecting, int tag);
// Collects pending events of all watched sockets without waiting; returns their number.
int PlatformNetPoll(PlatformNetEvent* out, int max);
// The same for one watched socket, at a cost that does not grow with the others.
int PlatformNetPollSocket(int socket, PlatformNetEvent* out, int max);
// Descriptors the calling thread has handed to the system's poll so far (for measuring).
int64_t PlatformNetPolledDescriptors();
// Waits up to milliseconds for one socket to become readable (or writable); 1 ready.
int PlatformNetWaitSocket(int socket, int forWrite, int milliseconds);
// Waiting for the watched sockets without holding the engine's lock, for one thread at a
// time: PrepareWait (under the lock) takes what could be reported now; Wait (without it)
// returns 1 as soon as one of those is ready or WakeWait is called, 0 at the time-out.
void PlatformNetPrepareWait();
int PlatformNetWait(int milliseconds);
void PlatformNetWakeWait();

// The first IPv4 address of this host, 0 or -1.
int PlatformNetOwnIPv4(uint8_t out[4]);
// 0 found, -2 the name has no address of that family, -1 failure.
int PlatformNetLookup(const char* name, int ipv6, uint8_t* out);
