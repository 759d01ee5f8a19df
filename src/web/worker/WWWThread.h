// The chat service's worker: serves each connection handed to it with the
// request path of TChatService, over the socket, for what it serves
// (TServing: the host, the live streams, the post desk).
//
// Thread contract: a TWWWThread runs on its own thread. Command is written
// and read by that thread only: a post crosses to the main thread as a
// value of its own (TPostRequest, PostDesk.h).
#pragma once

#include "net/server/ServerSocket.h"
#include "web/request/ChatService.h"
#include "web/request/Command.h"

namespace korimo {

class TWWWThread : public TServerClientThread {
 public:
  // Starts at once unless createSuspended.
  // What `serving` names outlives the worker.
  TWWWThread(bool createSuspended, TClientSocketPtr clientSocket, const TServing& serving);

  // The request last parsed on this worker.
  TCommand Command;

 protected:
  void ServeConnection() override;

 private:
  const TServing Serving;
};

}  // namespace korimo
