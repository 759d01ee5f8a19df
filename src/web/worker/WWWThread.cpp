/*
 * Serves each connection handed to the worker by running TChatService over a TSocketConnection
 * that wraps the client socket.
 */
#include "web/worker/WWWThread.h"

#include "web/request/ChatService.h"
#include "web/worker/SocketConnection.h"

namespace korimo {

TWWWThread::TWWWThread(bool createSuspended, TClientSocketPtr clientSocket, const TServing& serving)
    : TServerClientThread(createSuspended, std::move(clientSocket)), Serving(serving) {
  StartUnlessSuspended();
}

void TWWWThread::ServeConnection() {
  TServerClientWinSocket* socket = ClientSocket();
  // Nothing is served without a socket, after a stop request, or once the peer is gone.
  if (!socket || StopRequested.load(std::memory_order_acquire) || !socket->IsConnected()) return;
  TSocketConnection connection(*socket);
  TChatService(Serving, connection, Command, StopRequested).Serve();
}

}  // namespace korimo
