// The chat service's worker: serves each connection handed to it with the
// request path of TChatService, over the socket.
//
// Thread contract: a TWWWThread runs on its own thread. Command is written
// and read by that thread only: a post crosses to the main thread as a
// value of its own (TPostRequest, ChatHost.h).
#pragma once

#include "net/server/ServerSocket.h"
#include "web/request/ChatService.h"
#include "web/request/Command.h"

namespace korimo {

class TWWWThread : public TServerClientThread {
 public:
  // Starts at once unless createSuspended.
  TWWWThread(bool createSuspended, TClientSocketPtr clientSocket, TChatHost& host);

  // The request last parsed on this worker.
  TCommand Command;

 protected:
  void ServeConnection() override;

 private:
  TChatHost& Host;
};

}  // namespace korimo
