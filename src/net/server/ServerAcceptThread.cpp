// The accept thread: takes each connection in turn.
#include "net/server/ServerAcceptThread.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "base/ThreadCheck.h"
#include "net/server/Progress.h"
#include "net/server/ServerWinSocket.h"

namespace korimo {

using namespace progress;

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
