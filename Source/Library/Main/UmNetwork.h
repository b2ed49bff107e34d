// ----------------------------------------------------------------------------
// UmNetwork - TCP connections, one listening socket and UDP sockets as Network handles,
// with the engine's length-framed stream. Socket events are collected by polling and
// handled during message processing (the pump, the network thread, the operations).
// ----------------------------------------------------------------------------
#pragma once

#include "../Ulmox.h"
#include "UmHandle.h"
#include "UmRingBuffer.h"

constexpr int NetDefaultPort = 10001;
constexpr int NetMaxHandles = 8192;
constexpr int NetDefaultMaxFrameSize = 16 * 1024 * 1024;
constexpr int NetDefaultReceiveLimit = 64 * 1024 * 1024;
// Bytes one receive pass takes from a socket before it lets other work run.
constexpr int NetReceiveBudget = 1024 * 1024;

struct NetHandleData {
  HandleHeader Header;
  int IsUdp;
  int InUse;
  int IsIPv6;
  int ErrorOccurred;
  int Connecting;
  int Connected;
  int LossReported;
  int NewReported;
  int Accepted;
  int Framing;
  int DeleteAfterLoss;
  int Socket;         // -1 for none
  int InRemaining;    // bytes still missing of the incoming frame; 0: a length comes next
  ByteRing InRing;
  int InFrameSize;
  int InComplete;     // bytes of complete frames not yet read
  ByteRing OutRing;
  int OutRemaining;   // bytes of the current outgoing frame's body still to send
  int OutHeaderLeft;  // bytes of its length field not yet sent
  unsigned char PeerIPv4[4];
  unsigned char PeerIPv6[16];
  int Port;           // network byte order as in socket addresses; -1: UDP without a port
  int UdpDataWaiting;
  int UdpSendReady;
  unsigned char OutHeader[4];  // the length field being sent
  int InDiscard;               // bytes of a cleared frame still to be read and dropped
  unsigned char InHeader[4];   // the length field being received
  int InHeaderGot;
  int InDrained;               // the socket had nothing more; set until the next read event
};

// The network system's record of a handle (null for other handles).
NetHandleData* LookupNetHandle(int handle);
// 1 keeps the network thread from processing events (for tests that must see what one
// operation does on its own); returns the previous value.
int HoldNetworkThread(int hold);
