// The accept thread: takes each connection in turn.
#include "net/server/ServerAcceptThread.h"

#include <poll.h>

#include <vector>

#include "net/server/ArrivalHold.h"
#include "net/server/ServerWinSocket.h"

namespace korimo {

TServerAcceptThread::TServerAcceptThread(TServerWinSocket* listener) : Listener(listener) {
  RunsOn(&listener->ThreadPark());
  const TServerLimits& limits = listener->Settings().Limits;
  if (limits.ArrivalHoldMs > 0 && limits.MaxHeldArrivals > 0) {
    try {
      Hold.emplace(listener->SockHandle(), limits.ArrivalHoldMs, limits.MaxHeldArrivals);
    } catch (...) {  // no hold: each connection is let in as it comes, which is never wrong
    }
  }
}

TServerAcceptThread::~TServerAcceptThread() {
  StopRequested = true;
  WaitFor();
}

bool TServerAcceptThread::Stopping() const { return StopRequested.load(std::memory_order_acquire); }

void TServerAcceptThread::RunThread() {
  std::vector<TClientSocketPtr> due;
  std::vector<TClientSocketPtr> fresh;
  auto admitDue = [&] {
    for (TClientSocketPtr& c : due) {
      if (Stopping()) break;
      Listener->Admit(std::move(c));
    }
    due.clear();  // after a stop: closed unanswered, as the listen queue is
  };
  while (!Stopping()) {
    if (!Hold || Hold->Failed()) {
      admitDue();  // what a hold that failed gave back last
      AcceptWithoutHold();
      continue;
    }
    const bool incoming = Hold->Wait(due);
    admitDue();
    // What the listen queue holds, a batch at a time, so that the held
    // connections are looked at again between batches.
    for (int i = 0; incoming && i < kAcceptBatch && !Stopping(); ++i) {
      TClientSocketPtr c;
      if (!Listener->AcceptConnection(c)) break;
      if (c) fresh.push_back(std::move(c));
    }
    if (fresh.size() == 1) {
      // It came alone: the server is not busy and its bytes are on their
      // way. Held, it would cost this thread a wake-up for them alone,
      // which is what its worker's own wake-up covers: it goes in at once.
      Listener->Admit(std::move(fresh.front()));
    } else {
      // Several at once: the server is busy, and the bytes of all of them
      // come in with this thread's next waits.
      for (TClientSocketPtr& c : fresh) Hold->Hold(std::move(c), due);
    }
    fresh.clear();
  }
}

void TServerAcceptThread::AcceptWithoutHold() {
  TClientSocketPtr c;
  if (Listener->AcceptConnection(c)) {
    Listener->Admit(std::move(c));
    return;
  }
  // None waiting (the listening socket may be non-blocking) or a failed
  // accept: wait for the next, or for the shutdown that ends the thread.
  pollfd p{Listener->SockHandle(), POLLIN, 0};
  if (p.fd >= 0 && !Stopping()) poll(&p, 1, -1);
}

}  // namespace korimo
