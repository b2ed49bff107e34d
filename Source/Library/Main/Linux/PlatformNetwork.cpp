// ----------------------------------------------------------------------------
// Sockets over POSIX: non-blocking sockets and a poll()-based event source. Each watched
// socket keeps which events may be reported next, so that a read, accept or write event is
// reported once and again only after the engine has acted on it, as with notification by
// message. Watches are found by descriptor through a table indexed by it.
// Depends on: UmMemory (the descriptor table).
// ----------------------------------------------------------------------------
#include "../PlatformNetwork.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "../UmMemory.h"

namespace {

// Sizes the static arrays below, so the watch table itself never grows; PlatformNetWatch answers
// an error for a new socket once this many are watched.
constexpr int MaxWatched = 8256;

// One watched socket. Interest says which events the caller wants; ReadArmed and WriteArmed say
// which may be reported now. Reporting an event clears its flag. A receive or accept call sets
// ReadArmed again, while WriteArmed returns only when a send would block.
struct Watch {
  int Socket;
  int Tag;
  int Interest;
  int Datagram;
  // While this is set, poll() is asked for writability alone, which is how a non-blocking connect
  // shows that it has ended, well or badly.
  int Connecting;
  int ReadArmed;
  int WriteArmed;
  int Finished;  // closed or failed to connect: nothing more to report
};

// Watches[0] to Watches[Count - 1] are in use without gaps, and SlotOfFd must agree with them at
// all times. Fds and FdWatch are scratch space for one pass of PlatformNetPoll.
struct NetPlatformState {
  Watch Watches[MaxWatched];
  int Count;
  pollfd Fds[MaxWatched];
  int FdWatch[MaxWatched];
  int* SlotOfFd;  // descriptor -> index in Watches + 1; 0: not watched
  int SlotOfFdSize;
  // The waiting thread's own copy of what to wait for (taken under the engine's lock, waited
  // on without it), and the descriptor that wakes it early.
  pollfd WaitFds[MaxWatched + 1];
  int WaitCount;
  // An eventfd, or -1 while there is none. When present it takes the first place in WaitFds, hence
  // the one extra entry there.
  int WakeFd = -1;
};

NetPlatformState Net;
// The error kind and errno belong to the thread whose call failed. A later success does not clear
// them, so they mean something only right after a failure.
thread_local int LastKind;
thread_local int LastErrno;
thread_local int64_t PolledDescriptors;

// Copies errno before anything else can change it. Callers that find an error themselves must set
// errno first if it is to be meaningful.
int Fail(int kind) {
  LastErrno = errno;
  LastKind = kind;
  return -1;
}

int FailFromErrno() {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return Fail(NetError_WouldBlock);
  if (errno == EMSGSIZE) return Fail(NetError_MessageSize);
  return Fail(NetError_Other);
}

// The pointer holds only until a watch is removed, because removal moves the last watch into the
// freed place.
Watch* FindWatch(int socket) {
  if (socket < 0 || socket >= Net.SlotOfFdSize || Net.SlotOfFd[socket] == 0) return nullptr;
  return &Net.Watches[Net.SlotOfFd[socket] - 1];
}

// Makes the descriptor table cover the socket.
int CoverDescriptor(int socket) {
  // Sizes double from 256: socket 700 takes the table through 512 to 1024 entries. Above 2^29
  // doubling could overflow an int, so the size becomes just socket + 1.
  if (socket < Net.SlotOfFdSize) return 0;
  int size = Net.SlotOfFdSize > 0 ? Net.SlotOfFdSize : 256;
  while (size <= socket) size = size > (1 << 29) ? socket + 1 : size * 2;
  int* table = static_cast<int*>(UM_REALLOC(Net.SlotOfFd, static_cast<size_t>(size) * sizeof(int)));
  if (table == nullptr) return -1;
  // New entries must be zero, since zero is what FindWatch reads as not watched.
  memset(table + Net.SlotOfFdSize, 0, static_cast<size_t>(size - Net.SlotOfFdSize) * sizeof(int));
  Net.SlotOfFd = table;
  Net.SlotOfFdSize = size;
  return 0;
}

int OpenSocket(int ipv6, int type, int protocol) {
  // Both flags are set as the socket is made, so there is no moment at which it could block or be
  // inherited by a program started from another thread.
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return FailFromErrno();
  return fd;
}

// The port comes in host order and is swapped here; the address bytes are already in network order
// and are copied as they are. A null address means every local interface. The result is the length
// for the family, which bind, connect and sendto need.
socklen_t FillAddress(sockaddr_storage* out, int ipv6, const uint8_t* address, int port) {
  memset(out, 0, sizeof(*out));
  if (ipv6) {
    sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (address != nullptr) memcpy(&a->sin6_addr, address, 16);
    else a->sin6_addr = in6addr_any;
    return sizeof(sockaddr_in6);
  }
  sockaddr_in* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  if (address != nullptr) memcpy(&a->sin_addr, address, 4);
  else a->sin_addr.s_addr = htonl(INADDR_ANY);
  return sizeof(sockaddr_in);
}

// The family stored in the address decides how much is written: 16 bytes for IPv6, otherwise 4.
// Either output may be null when it is not wanted.
void ReadAddress(const sockaddr_storage& in, uint8_t* address, int* port) {
  if (in.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&in);
    if (address != nullptr) memcpy(address, &a->sin6_addr, 16);
    if (port != nullptr) *port = ntohs(a->sin6_port);
  } else {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&in);
    if (address != nullptr) memcpy(address, &a->sin_addr, 4);
    if (port != nullptr) *port = ntohs(a->sin_port);
  }
}

void Report(PlatformNetEvent* out, int max, int* count, const Watch& w, int event, int error) {
  // An event that does not fit is dropped, although its armed flag may already be cleared. The
  // callers therefore make sure of room for two events before they collect.
  if (*count >= max) return;
  out[*count] = PlatformNetEvent{w.Socket, w.Tag, event, error};
  ++*count;
}

// What the watch asks poll() for right now; 0 when nothing may be reported.
short PollInterest(const Watch& w) {
  if (w.Finished) return 0;
  if (w.Connecting) return POLLOUT;
  short events = 0;
  if ((w.Interest & (NetEvent_Read | NetEvent_Accept)) && w.ReadArmed) events |= POLLIN;
  // A stream keeps asking for the peer's hang-up even while reads are disarmed, so the close is
  // still found after a read event has gone unanswered.
  if ((w.Interest & NetEvent_Close) && !w.Datagram) events |= POLLRDHUP;
  if ((w.Interest & NetEvent_Write) && w.WriteArmed) events |= POLLOUT;
  return events;
}

// Turns what poll() found for one watch into events.
void CollectEvents(Watch& w, short revents, PlatformNetEvent* out, int max, int* count) {
  if (w.Connecting) {
    int error = 0;
    socklen_t size = sizeof(error);
    // SO_ERROR gives the outcome of the connect: 0 when it succeeded, otherwise the errno value,
    // which goes out with the connect event.
    if (getsockopt(w.Socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    w.Connecting = 0;
    Report(out, max, count, w, NetEvent_Connect, error);
    if (error != 0) {
      w.Finished = 1;  // a refused connect reports nothing more
      return;
    }
    // A new connection is writable at once, so the write event follows the connect event in the
    // same pass. Clearing the flag first keeps the next poll from reporting it again.
    w.WriteArmed = 0;
    if (w.Interest & NetEvent_Write) Report(out, max, count, w, NetEvent_Write, 0);
    return;
  }
  if (w.Interest & NetEvent_Accept) {
    if ((revents & POLLIN) && w.ReadArmed) {
      w.ReadArmed = 0;
      Report(out, max, count, w, NetEvent_Accept, 0);
    }
    // A listening socket has no data or close to report, so the stream handling below must not
    // probe it.
    return;
  }
  if (w.Datagram) {
    if ((revents & POLLIN) && w.ReadArmed) {
      w.ReadArmed = 0;
      Report(out, max, count, w, NetEvent_Read, 0);
    }
  } else if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 && (revents & POLLIN)) {
    if (w.ReadArmed) {
      w.ReadArmed = 0;
      Report(out, max, count, w, NetEvent_Read, 0);
    }
  } else if (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
    // Data first; the close is reported once everything before it has been read.
    char probe;
    // The peek leaves the byte in place. For example, if the peer sends 10 bytes and closes, this
    // finds data and only a read is reported; once those bytes are taken, it returns 0 and the
    // close goes out.
    ssize_t got = recv(w.Socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) {
      if (w.ReadArmed) {
        w.ReadArmed = 0;
        Report(out, max, count, w, NetEvent_Read, 0);
      }
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      // Set even when the caller did not ask for close events. The hang-up stays visible to poll()
      // for good, and would otherwise be handled on every pass.
      w.Finished = 1;
      if (w.Interest & NetEvent_Close) Report(out, max, count, w, NetEvent_Close, got == 0 ? 0 : errno);
      return;
    }
  }
  if ((revents & POLLOUT) && w.WriteArmed) {
    w.WriteArmed = 0;
    Report(out, max, count, w, NetEvent_Write, 0);
  }
}

}  // namespace

int PlatformNetStart() {
  Net.Count = 0;
  Net.WaitCount = 0;
  // A wake descriptor left from an earlier start is kept, so repeated starts do not leak one.
  if (Net.WakeFd < 0) Net.WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return 0;
}

// Forgets the watches but does not close their sockets; those remain the caller's to close.
void PlatformNetEnd() {
  Net.Count = 0;
  Net.WaitCount = 0;
  if (Net.WakeFd >= 0) close(Net.WakeFd);
  Net.WakeFd = -1;
  if (Net.SlotOfFd != nullptr) UM_FREE(Net.SlotOfFd);
  Net.SlotOfFd = nullptr;
  Net.SlotOfFdSize = 0;
}

int PlatformNetOpenTcp(int ipv6) {
  int fd = OpenSocket(ipv6, SOCK_STREAM, IPPROTO_TCP);
  if (fd >= 0) {
    // Frames are written as a length and a body: do not hold the second write back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Keeps the IPv6 socket from taking IPv4 traffic too, so that an IPv4 socket can be bound to
    // the same port beside it.
    if (ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  return fd;
}

int PlatformNetOpenUdp(int ipv6) { return OpenSocket(ipv6, SOCK_DGRAM, IPPROTO_UDP); }

int PlatformNetClose(int socket) {
  if (socket < 0) return -1;
  // The watch must go before the descriptor does: the system soon gives the same number to a new
  // socket, which would then be found under the old tag and flags.
  PlatformNetWatch(socket, 0, 0, 0);
  return close(socket) == 0 ? 0 : FailFromErrno();
}

int PlatformNetShutdown(int socket) { return shutdown(socket, SHUT_RDWR) == 0 ? 0 : FailFromErrno(); }

int PlatformNetBind(int socket, int ipv6, int port) {
  int one = 1;
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage address;
  socklen_t size = FillAddress(&address, ipv6, nullptr, port);
  return bind(socket, reinterpret_cast<sockaddr*>(&address), size) == 0 ? 0 : FailFromErrno();
}

int PlatformNetListen(int socket, int backlog) { return listen(socket, backlog) == 0 ? 0 : FailFromErrno(); }

// Tells which port the system chose after a bind to port 0.
int PlatformNetLocalPort(int socket) {
  sockaddr_storage address;
  socklen_t size = sizeof(address);
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return FailFromErrno();
  int port = -1;
  ReadAddress(address, nullptr, &port);
  return port;
}

// A result of 0 means connected or still under way. The outcome arrives as a connect event if the
// socket is watched with connecting set.
int PlatformNetConnect(int socket, int ipv6, const uint8_t* address, int port) {
  sockaddr_storage target;
  socklen_t size = FillAddress(&target, ipv6, address, port);
  if (connect(socket, reinterpret_cast<sockaddr*>(&target), size) == 0) return 0;
  if (errno == EINPROGRESS) return 0;
  return FailFromErrno();
}

int PlatformNetAccept(int socket, int ipv6, uint8_t* address, int* port) {
  // Armed before the call, so that even a failed accept lets the next waiting connection be
  // reported.
  if (Watch* w = FindWatch(socket)) w->ReadArmed = 1;
  sockaddr_storage peer;
  socklen_t size = sizeof(peer);
  int fd = accept4(socket, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return FailFromErrno();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ReadAddress(peer, address, port);
  return fd;
}

// May send less than asked: 1000 of 4000 bytes returns 1000 and does not arm the write event. The
// caller has to go on sending until the call would block to be told of new room. MSG_NOSIGNAL
// turns a broken connection into an error instead of a SIGPIPE that ends the process.
int PlatformNetSend(int socket, const void* data, int length) {
  if (length < 0) return Fail(NetError_Other);
  ssize_t sent = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      if (Watch* w = FindWatch(socket)) w->WriteArmed = 1;
    return FailFromErrno();
  }
  return static_cast<int>(sent);
}

// Sends both parts with one system call and no joining copy. The result counts across them: with
// parts of 4 and 100 bytes, 60 means the first part and 56 bytes of the second.
int PlatformNetSendPair(int socket, const void* first, int firstLength, const void* second, int secondLength) {
  if (firstLength < 0 || secondLength < 0) return Fail(NetError_Other);
  iovec parts[2] = {{const_cast<void*>(first), static_cast<size_t>(firstLength)},
                    {const_cast<void*>(second), static_cast<size_t>(secondLength)}};
  msghdr message = {};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      if (Watch* w = FindWatch(socket)) w->WriteArmed = 1;
    return FailFromErrno();
  }
  return static_cast<int>(sent);
}

int PlatformNetReceive(int socket, void* buffer, int length, int peek) {
  if (length < 0) return Fail(NetError_Other);
  // Even a peek arms the read event again, so data left in the socket are reported once more by
  // the next poll.
  if (Watch* w = FindWatch(socket)) w->ReadArmed = 1;
  ssize_t got = recv(socket, buffer, static_cast<size_t>(length), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
  if (got < 0) return FailFromErrno();
  return static_cast<int>(got);
}

int PlatformNetSendTo(int socket, int ipv6, const uint8_t* address, int port, const void* data, int length) {
  if (length < 0) return Fail(NetError_Other);
  sockaddr_storage target;
  socklen_t size = FillAddress(&target, ipv6, address, port);
  ssize_t sent = sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&target), size);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      if (Watch* w = FindWatch(socket)) w->WriteArmed = 1;
    return FailFromErrno();
  }
  return static_cast<int>(sent);
}

int PlatformNetReceiveFrom(int socket, int ipv6, uint8_t* address, int* port, void* buffer, int length, int peek) {
  if (length < 0) return Fail(NetError_Other);
  if (Watch* w = FindWatch(socket)) w->ReadArmed = 1;
  sockaddr_storage peer;
  socklen_t size = sizeof(peer);
  // MSG_TRUNC answers the datagram's whole length, so that a short buffer can be told.
  ssize_t got = recvfrom(socket, buffer, static_cast<size_t>(length), MSG_DONTWAIT | MSG_TRUNC | (peek ? MSG_PEEK : 0),
                         reinterpret_cast<sockaddr*>(&peer), &size);
  if (got < 0) return FailFromErrno();
  ReadAddress(peer, address, port);
  if (got > length) {
    // A 1500-byte datagram read into 512 bytes ends here: the buffer holds the first 512 bytes,
    // the sender is filled in, and without peek the rest is lost. errno is set by hand because
    // recvfrom succeeded and Fail copies errno.
    errno = EMSGSIZE;
    return Fail(NetError_MessageSize);
  }
  return static_cast<int>(got);
}

int PlatformNetLastError() { return LastKind; }
int PlatformNetLastErrno() { return LastErrno; }

// ---------------------------------------------------------------- Event source

int PlatformNetWatch(int socket, int events, int connecting, int tag) {
  Watch* w = FindWatch(socket);
  if (events == 0) {
    if (w != nullptr) {
      // The last watch takes the freed place.
      int slot = static_cast<int>(w - Net.Watches);
      Net.SlotOfFd[socket] = 0;
      // With five watches and slot 1 removed, Watches[4] moves to slot 1 and its table entry
      // becomes 2. When the removed watch is the last one, nothing moves.
      if (--Net.Count != slot) {
        *w = Net.Watches[Net.Count];
        Net.SlotOfFd[w->Socket] = slot + 1;
      }
    }
    return 0;
  }
  if (w == nullptr) {
    if (socket < 0 || Net.Count == MaxWatched || CoverDescriptor(socket) != 0) return Fail(NetError_Other);
    w = &Net.Watches[Net.Count++];
    // Count has just been raised, so it equals the index plus one, the form the table stores.
    Net.SlotOfFd[socket] = Net.Count;
    memset(w, 0, sizeof(*w));
    w->Socket = socket;
    int type = 0;
    socklen_t size = sizeof(type);
    getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &size);
    w->Datagram = type == SOCK_DGRAM;
    w->ReadArmed = 1;
    // During a connect, writability means the connect has ended, so the write event is left to the
    // connect handling.
    w->WriteArmed = connecting ? 0 : 1;
  }
  w->Tag = tag;
  w->Interest = events;
  w->Connecting = connecting;
  return 0;
}

int PlatformNetPoll(PlatformNetEvent* out, int max) {
  int fds = 0;
  for (int i = 0; i < Net.Count; ++i) {
    short events = PollInterest(Net.Watches[i]);
    if (events == 0) continue;
    Net.Fds[fds] = pollfd{Net.Watches[i].Socket, events, 0};
    // Silent watches are skipped, so positions differ: if watch 1 of three asks for nothing,
    // Fds[1] belongs to watch 2.
    Net.FdWatch[fds] = i;
    ++fds;
  }
  if (fds == 0) return 0;
  PolledDescriptors += fds;
  if (poll(Net.Fds, static_cast<nfds_t>(fds), 0) <= 0) return 0;

  // A watch reports at most two events at once; one that would not fit waits for the next
  // poll, since reporting clears what may be reported again.
  int count = 0;
  // With max below 2 nothing is ever reported. Watches left over keep their flags and are found
  // again by the next call.
  for (int f = 0; f < fds && count + 2 <= max; ++f) {
    short revents = Net.Fds[f].revents;
    if (revents != 0) CollectEvents(Net.Watches[Net.FdWatch[f]], revents, out, max, &count);
  }
  return count;
}

// The same pass for a single socket, without going through the other watches.
int PlatformNetPollSocket(int socket, PlatformNetEvent* out, int max) {
  Watch* w = FindWatch(socket);
  if (w == nullptr) return 0;
  pollfd fd = {socket, PollInterest(*w), 0};
  if (fd.events == 0) return 0;
  PolledDescriptors += 1;
  if (max < 2 || poll(&fd, 1, 0) <= 0 || fd.revents == 0) return 0;
  int count = 0;
  CollectEvents(*w, fd.revents, out, max, &count);
  return count;
}

int64_t PlatformNetPolledDescriptors() { return PolledDescriptors; }

// Must run under the engine's lock before each PlatformNetWait. Watches changed afterwards are not
// seen by that wait, unless PlatformNetWakeWait ends it.
void PlatformNetPrepareWait() {
  int n = 0;
  if (Net.WakeFd >= 0) Net.WaitFds[n++] = pollfd{Net.WakeFd, POLLIN, 0};
  for (int i = 0; i < Net.Count; ++i) {
    const Watch& w = Net.Watches[i];
    // What a pass would report now, less the close of a socket whose data are not taken
    // yet: that waits for the program's read (and the next pass finds it in any case).
    short events = PollInterest(w);
    // Once a read is reported but not yet taken, a hang-up would keep poll() ready and make each
    // wait return at once, spinning the thread.
    if (!w.ReadArmed) events = static_cast<short>(events & ~POLLRDHUP);
    if (events != 0) Net.WaitFds[n++] = pollfd{w.Socket, events, 0};
  }
  Net.WaitCount = n;
}

// Returns 1 for a ready socket and for a wake alike, and 0 for a timeout or a failed poll. It
// collects no events; that is left to PlatformNetPoll.
int PlatformNetWait(int milliseconds) {
  int ready = poll(Net.WaitFds, static_cast<nfds_t>(Net.WaitCount), milliseconds);
  if (ready > 0 && Net.WakeFd >= 0 && Net.WaitFds[0].fd == Net.WakeFd && (Net.WaitFds[0].revents & POLLIN)) {
    uint64_t count;
    // One read resets the counter however many wakes were added, so the next wait can sleep again.
    if (read(Net.WakeFd, &count, sizeof(count)) < 0) {
    }
  }
  return ready > 0 ? 1 : 0;
}

// The eventfd stays readable until it is read, so a wake sent just before the other thread enters
// poll() is not lost.
void PlatformNetWakeWait() {
  uint64_t one = 1;
  if (Net.WakeFd >= 0 && write(Net.WakeFd, &one, sizeof(one)) < 0) {
  }
}

int PlatformNetWaitSocket(int socket, int forWrite, int milliseconds) {
  pollfd fd = {socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  return poll(&fd, 1, milliseconds) > 0 ? 1 : 0;
}

// ---------------------------------------------------------------- Names

int PlatformNetOwnIPv4(uint8_t out[4]) {
  char host[256];
  if (gethostname(host, sizeof(host)) != 0) return -1;
  // gethostname may leave a cut-off name without its terminator.
  host[sizeof(host) - 1] = '\0';
  return PlatformNetLookup(host, 0, out) == 0 ? 0 : -1;
}

// Takes the first address found and writes 4 or 16 bytes to out. Returns -2 when the name has no
// such address and -1 for other failures. getaddrinfo can block for as long as the resolver takes.
int PlatformNetLookup(const char* name, int ipv6, uint8_t* out) {
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result == EAI_NONAME || result == EAI_NODATA || result == EAI_ADDRFAMILY) return -2;
  if (result != 0 || found == nullptr) return -1;
  sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  memcpy(&address, found->ai_addr, found->ai_addrlen < sizeof(address) ? found->ai_addrlen : sizeof(address));
  ReadAddress(address, out, nullptr);
  freeaddrinfo(found);
  return 0;
}
