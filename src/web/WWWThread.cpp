/*
 * Runs one accepted client's connection on its own thread. The constructor starts the thread
 * unless asked to wait, and ServeConnection wraps the socket in a connection and hands it to the
 * chat service.
 */
#include "web/WWWThread.h"

#include <optional>

#include "web/ChatService.h"
#include "web/SocketConnection.h"

namespace korimo {

TWWWThread::TWWWThread(bool createSuspended, TClientSocketPtr clientSocket, TChatHost& host)
    : TServerClientThread(createSuspended, std::move(clientSocket)), Host(host) {
  StartUnlessSuspended();
}

void TWWWThread::ServeConnection() {
  TServerClientWinSocket* socket = ClientSocket();
  if (!socket || StopRequested.load(std::memory_order_acquire) || !socket->IsConnected()) return;
  std::optional<TSocketConnection> connection;
  try {
    connection.emplace(*socket);
  } catch (...) {
    return;  // no socket stream: nothing is read, nothing is sent
  }
  TChatService(Host, *connection, Command, StopRequested).Serve();
}

}  // namespace korimo
