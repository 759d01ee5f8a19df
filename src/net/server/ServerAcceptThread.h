// The listener's accept thread.
#pragma once

#include "net/server/Thread.h"

namespace korimo {

class TServerWinSocket;

class TServerAcceptThread : public TThread {
 public:
  // Runs on the listener's park. Owner's thread (Open).
  explicit TServerAcceptThread(TServerWinSocket* listener);
  // Owner's thread (the close sequence): stops the thread and joins it.
  ~TServerAcceptThread() override;

 protected:
  void RunThread() override;
  const char* ThreadName() const override { return "korimo-accept"; }

 private:
  TServerWinSocket* const Listener;
};

}  // namespace korimo
