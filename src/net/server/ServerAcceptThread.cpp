// The accept thread: takes each connection in turn.
#include "net/server/ServerAcceptThread.h"

#include "net/server/ServerWinSocket.h"

namespace korimo {

TServerAcceptThread::TServerAcceptThread(TServerWinSocket* listener) : Listener(listener) {
  RunsOn(&listener->ThreadPark());
}

TServerAcceptThread::~TServerAcceptThread() {
  StopRequested = true;
  WaitFor();
}

void TServerAcceptThread::RunThread() {
  while (!StopRequested.load(std::memory_order_acquire)) Listener->AcceptOne();
}

}  // namespace korimo
