// What a listener is opened with: one value, given to TServerWinSocket::Open
// and kept unchanged until it closes.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "net/server/WorkerCap.h"

namespace korimo {

class THandOffQueue;
class TServerWinSocket;
class TServerClientThread;
class TServerClientWinSocket;

// An accepted connection, owned by whoever holds it: the accept thread,
// then its worker (through the listener's record of the worker).
using TClientSocketPtr = std::unique_ptr<TServerClientWinSocket>;

// Asked for a worker for `clientSocket`: a worker constructed for it takes
// it over (moves it out); one left behind stays the listener's, which
// closes it when no worker results. Runs on the accept thread.
using TGetThreadEvent =
    std::function<void(TServerWinSocket& sender, TClientSocketPtr& clientSocket, TServerClientThread*& socketThread)>;
// Told on the worker's thread of an error that escaped the serving of a
// connection (never an EAbort); the worker ends when it returns.
using TWorkerErrorEvent = std::function<void(std::exception_ptr error)>;

struct TListenerSettings {
  int Port = 0;
  std::string Service;  // when not empty, its port instead of Port
  // An accept thread hands each connection to a worker. Off only where
  // the owner accepts by itself (AcceptConnection).
  bool AcceptThread = true;
  TServerLimits Limits;
  // Connections that carry one answer and then close: corked, an answer
  // goes out with the close in as few segments as it fits. Accepted
  // connections inherit it from the listening socket.
  bool CorkConnections = false;
  // Asked when a privileged port is refused (BindHelper.h); empty: none.
  std::string BindHelper;
  // The main thread's queue its workers hand off to (the chat host's), also
  // served while the close sequence waits for a worker; null only when no
  // worker hands off.
  THandOffQueue* HandOff = nullptr;
  TGetThreadEvent OnGetThread;
  TWorkerErrorEvent OnWorkerError;
};

}  // namespace korimo
