// The listener's accept thread: takes connections from the listen queue,
// holds each for its first bytes (ArrivalHold.h), then lets it in.
#pragma once

#include <optional>

#include "net/server/ArrivalHold.h"
#include "net/server/Thread.h"

namespace korimo {

class TServerWinSocket;

class TServerAcceptThread : public TThread {
 public:
  // Runs on the listener's park; makes the hold of new connections (with
  // the listener's limits; none where the platform refuses one). Owner's
  // thread (Open), the listener listening.
  explicit TServerAcceptThread(TServerWinSocket* listener);
  // Owner's thread (the close sequence): stops the thread and joins it;
  // connections still held close unanswered.
  ~TServerAcceptThread() override;

 protected:
  void RunThread() override;
  const char* ThreadName() const override { return "korimo-accept"; }

 private:
  bool Stopping() const;
  // One connection let in at once, for a listener without the hold.
  void AcceptWithoutHold();
  TServerWinSocket* const Listener;
  // Made before the thread starts and ended after it is joined; in
  // between, the thread's own.
  std::optional<TArrivalHold> Hold;
};

}  // namespace korimo
