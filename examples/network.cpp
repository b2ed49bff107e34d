// ----------------------------------------------------------------------------
// Example: two ends of a framed TCP connection in one program, and a UDP datagram.
//
// Initialise: start the engine, listen on a free port, connect to it. Update: each frame
// one end sends a numbered message and the other answers it, until ten have gone round;
// the pump handles the socket events. Shut down: close the connection, see the loss
// reported on the other end, end the engine (Log.txt lists no block).
// ----------------------------------------------------------------------------
#include <cstdio>
#include <cstring>

#include "Ulmox.h"

int main() {
  // Initialise
  ChangeWindowMode(1);
  SetAlwaysRunFlag(1);
  if (InitializeEngine() != 0) return 1;
  const unsigned char loopback[4] = {127, 0, 0, 1};
  if (StartNetListen(0) != 0) return 1;
  int port = GetNetListenPort();
  int client = OpenNetConnection(loopback, port, 0);
  int server = -1;
  while (client != -1 && server == -1 && PumpWindowMessages() == 0) server = TakeNewNetConnection();
  if (server == -1) return 1;
  printf("connected on port %d\n", port);

  // Update
  int answered = 0;
  NetWorkSend(client, "message 0", 9);
  while (answered < 10 && PumpWindowMessages() == 0) {
    char text[32] = {};
    int length = GetNetWorkDataLength(server);
    if (length > 0 && length < static_cast<int>(sizeof(text)) && NetWorkRecv(server, text, length) == 0) {
      printf("server got \"%s\"\n", text);
      NetWorkSend(server, text, length);  // echo
    }
    length = GetNetWorkDataLength(client);
    if (length > 0 && length < static_cast<int>(sizeof(text)) && NetWorkRecv(client, text, length) == 0) {
      ++answered;
      snprintf(text, sizeof(text), "message %d", answered);
      if (answered < 10) NetWorkSend(client, text, static_cast<int>(strlen(text)));
    }
  }
  int udp = CreateUdpSocket(0, 0);
  SendUdpPacket(udp, loopback, GetNetLocalPort(udp), "datagram", 8);
  while (IsUdpDataWaiting(udp) != 1 && PumpWindowMessages() == 0) {
  }
  char datagram[16] = {};
  printf("udp got %d bytes\n", ReceiveUdpPacket(udp, nullptr, nullptr, datagram, sizeof(datagram), 0));

  // Shut down
  CloseNetHandle(client);
  // A UDP socket never connects, so it is handed out once as lost too.
  int lost = -1;
  while (lost != server && PumpWindowMessages() == 0) lost = TakeLostNetConnection();
  printf("the other end %s the loss\n", lost == server ? "saw" : "did not see");
  TerminateEngine();
  return 0;
}
