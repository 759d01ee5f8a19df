// New connections held on the accept thread until their first bytes come.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "net/server/ListenerSettings.h"

namespace korimo {

// Connections just accepted, held for their first bytes so that a worker
// is woken once there is something to read: a client that connects and
// sends a moment later would otherwise wake its worker twice, for the
// connection and again for the bytes. The accept thread holds only what it
// takes from the listen queue several at once (TServerAcceptThread): the
// bytes of a busy server's arrivals come in with its waits for the next
// ones, while a lone arrival's would cost it a wake-up of its own. One epoll set watches the listening
// socket and the held connections. A connection is held `holdMs` at most,
// `maxHeld` at once (the oldest goes first when more come); what is let go
// is handed back in the order it became due, its bytes there, its peer
// gone, or its time up.
// Thread contract: made and destroyed by the listener's owner while the
// accept thread does not run (TServerAcceptThread); in between, used by
// the accept thread only. Nothing else touches a held connection: it is
// not let in yet (its stage is the one of a connection waiting for room).
class TArrivalHold {
 public:
  using TClock = std::chrono::steady_clock;

  // Watches `listenFd` (made non-blocking: the accept thread takes what is
  // queued until nothing is left). Raises ESocketError naming the call
  // that failed (epoll_create1, epoll_ctl, fcntl).
  TArrivalHold(int listenFd, int holdMs, int maxHeld);
  // Held connections are closed: the listener is closing.
  ~TArrivalHold();
  TArrivalHold(const TArrivalHold&) = delete;
  TArrivalHold& operator=(const TArrivalHold&) = delete;

  // Waits until the listener has a connection or is shut down, a held
  // connection is readable or its hold runs out. Appends the connections to
  // let in now to `due`; true when the listener is ready. After a failed
  // wait (Failed()), every held connection is in `due`.
  bool Wait(std::vector<TClientSocketPtr>& due);
  // Holds `c`; where it cannot be watched, or more than maxHeld would be
  // held, a connection (it, or the oldest) is appended to `due` instead.
  void Hold(TClientSocketPtr c, std::vector<TClientSocketPtr>& due);
  // The set could not be waited on: hold nothing more.
  bool Failed() const { return Broken; }
  int HeldCount() const { return Live; }

 private:
  struct THeld {
    TClientSocketPtr Socket;  // null once let go
    TClock::time_point Until;
  };
  // Lets entry `seq` go, ending its watch.
  void Release(uint64_t seq, std::vector<TClientSocketPtr>& due);
  void ReleaseExpired(TClock::time_point now, std::vector<TClientSocketPtr>& due);
  void ReleaseAll(std::vector<TClientSocketPtr>& due);

  const TClock::duration HoldFor;
  const int MaxHeld;
  int Epoll = -1;
  // In the order held, so in the order their time runs out; the entry of
  // sequence number s is Queue[s - FrontSeq]. Let-go entries stay until
  // they reach the front.
  std::deque<THeld> Queue;
  uint64_t FrontSeq = 0;
  int Live = 0;
  bool Broken = false;
};

}  // namespace korimo
