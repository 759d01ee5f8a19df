#include "web/worker/WWWThread.h"

#include "web/request/ChatService.h"
#include "web/worker/SocketConnection.h"

namespace korimo {

TWWWThread::TWWWThread(bool createSuspended, TClientSocketPtr clientSocket, TChatHost& host, TLiveStreamOpener& streams)
    : TServerClientThread(createSuspended, std::move(clientSocket)), Host(host), Streams(streams) {
  StartUnlessSuspended();
}

void TWWWThread::ServeConnection() {
  TServerClientWinSocket* socket = ClientSocket();
  if (!socket || StopRequested.load(std::memory_order_acquire) || !socket->IsConnected()) return;
  TSocketConnection connection(*socket);
  TChatService(Host, Streams, connection, Command, StopRequested).Serve();
}

}  // namespace korimo
