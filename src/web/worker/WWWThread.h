// The chat service's worker: serves each connection handed to it with the
// request path of TChatService, over the socket, for its host and with its
// opener of live streams.
//
// Thread contract: a TWWWThread runs on its own thread. Command is written
// and read by that thread only: a post crosses to the main thread as a
// value of its own (TPostRequest, ChatHost.h).
#pragma once

#include "net/server/ServerSocket.h"
#include "web/request/ChatService.h"
#include "web/request/Command.h"
#include "web/request/LiveStreamOpener.h"

namespace korimo {

class TWWWThread : public TServerClientThread {
 public:
  // Starts at once unless createSuspended.
  // `host` and `streams` outlive the worker.
  TWWWThread(bool createSuspended, TClientSocketPtr clientSocket, TChatHost& host, TLiveStreamOpener& streams);

  // The request last parsed on this worker.
  TCommand Command;

 protected:
  void ServeConnection() override;

 private:
  TChatHost& Host;
  TLiveStreamOpener& Streams;
};

}  // namespace korimo
