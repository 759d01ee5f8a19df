// The control server: the program's side of korimo ctl. A thread of its
// own (korimo-control) accepts on the control socket, at most
// kMaxControlClients at once (dropping one idle for `idleMs`), judges each peer by its credentials
// (JudgePeer over SO_PEERCRED and SO_PEERGROUPS), reads its lines (at most
// kMaxControlLineBytes each) and answers each (ControlAccess.h: the wire).
// Every command runs on the main thread through the model's hand-off
// queue, in the one runner the console uses (RunCommandLine), so one
// decision per rule holds whichever front end asked; what a command prints
// is its answer alone (no chat line printed meanwhile goes into it).
//
// Thread contract: made and destroyed on the main thread, before the model
// goes (the model's hand-off queue must outlive it). The control thread
// owns the listening socket's accepts and every client; it shares with the
// main thread only the stop descriptor (an eventfd) and the Ended flag (an
// atomic), and hands commands over through THandOffQueue::RunOnMainThread,
// which orders the command's result before its answer is sent. No lock.
// The destructor stops the thread and waits for it while serving
// hand-offs (WaitServing), so that a command in flight (a /quit) is
// answered and the thread ends.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app/control/ControlAccess.h"
#include "app/control/ControlSocket.h"
#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"
#include "base/Limits.h"
#include "base/ThreadCheck.h"

namespace korimo {

class TControlServer {
 public:
  // Serves `socket` for `form`. `groupName` names --control-group in a
  // refusal. A client that neither sends a complete line nor takes any of
  // its answer for `idleMs` is dropped. Raises Exception naming the call
  // when the thread or its stop descriptor cannot be made. Main thread.
  TControlServer(TFormTest& form, std::unique_ptr<TControlSocket> socket, TControlAccess access, std::string groupName,
                 TJoinHostSource joinHosts = MachineJoinHosts, int idleMs = kControlIdleMs);
  // Main thread: stops the thread, serving hand-offs until it has ended;
  // then the socket file goes.
  ~TControlServer();
  TControlServer(const TControlServer&) = delete;
  TControlServer& operator=(const TControlServer&) = delete;

  const std::string& Path() const { return Socket->Path(); }

  // One command line for a peer of `standing`, on the main thread: the
  // standing's refusal, or what RunCommandLine answers.
  TCommandResult Run(const std::string& line, TPeerStanding standing, bool terminal) KORIMO_MAIN_THREAD_ONLY;

 private:
  class TLoop;
  static void* ThreadMain(void* self);

  TFormTest& Form;
  const std::unique_ptr<TControlSocket> Socket;
  const TControlAccess Access;
  const std::string GroupName;
  const TJoinHostSource JoinHosts;
  const int IdleMs;
  const int StopFd;
  bool Closing = false;  // main thread: commands still queued are refused
  std::atomic<bool> Ended{false};
  pthread_t Thread{};
};

// The control server as `control` places it, for `form`, its path said in
// one line on `err`; null when it has no path (said already by
// SettleControlPlace, or --control off) or cannot be made, said in one
// line on `err` ("korimo runs without a control socket: ..."). Main thread.
std::unique_ptr<TControlServer> StartControlServer(TFormTest& form, const TControlSettings& control, FILE* err);

}  // namespace korimo
