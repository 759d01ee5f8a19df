// New connections held on the accept thread until their first bytes come.
#include "net/server/ArrivalHold.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "base/ScopeGuard.h"
#include "net/server/ServerClientWinSocket.h"
#include "net/stream/SocketError.h"

namespace korimo {
namespace {

constexpr uint64_t kListenerMark = UINT64_MAX;
constexpr int kReportsPerWait = 64;

}  // namespace

TArrivalHold::TArrivalHold(int listenFd, int holdMs, int maxHeld)
    : HoldFor(std::chrono::milliseconds(holdMs)), MaxHeld(maxHeld) {
  Epoll = epoll_create1(EPOLL_CLOEXEC);
  CheckSocketCall(Epoll, "epoll_create1");
  TScopeGuard closeSet([this] { close(Epoll); });
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kListenerMark;
  CheckSocketCall(epoll_ctl(Epoll, EPOLL_CTL_ADD, listenFd, &e), "epoll_ctl");
  const int flags = fcntl(listenFd, F_GETFL);
  CheckSocketCall(flags, "fcntl");
  CheckSocketCall(fcntl(listenFd, F_SETFL, flags | O_NONBLOCK), "fcntl");
  closeSet.Dismiss();
}

TArrivalHold::~TArrivalHold() {
  Queue.clear();  // closes the held connections first: their watches end with them
  close(Epoll);
}

bool TArrivalHold::Wait(std::vector<TClientSocketPtr>& due) {
  int timeoutMs = -1;
  if (!Queue.empty()) {
    // The front entry (always one still held) runs out first. Rounded up:
    // waking before its time would only wait again.
    const auto left = Queue.front().Until - TClock::now();
    timeoutMs = left <= TClock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  epoll_event reports[kReportsPerWait];
  const int n = epoll_wait(Epoll, reports, kReportsPerWait, timeoutMs);
  if (n < 0 && errno != EINTR) {
    // A set that cannot be waited on holds nothing: all goes in now.
    Broken = true;
    ReleaseAll(due);
    return true;
  }
  bool listener = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t seq = reports[i].data.u64;
    if (seq == kListenerMark) {
      listener = true;
      continue;
    }
    Release(seq, due);
  }
  ReleaseExpired(TClock::now(), due);
  return listener;
}

void TArrivalHold::Hold(TClientSocketPtr c, std::vector<TClientSocketPtr>& due) {
  if (!c) return;
  const int fd = c->SockHandle();
  const uint64_t seq = FrontSeq + Queue.size();
  epoll_event e{};
  // Bytes, the peer's end or an error: whichever comes, the worker sees it.
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  e.data.u64 = seq;
  if (Broken || fd < 0 || epoll_ctl(Epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
    due.push_back(std::move(c));  // not watched: let in at once, as without the hold
    return;
  }
  Queue.push_back({std::move(c), TClock::now() + HoldFor});
  ++Live;
  // The oldest gives way.
  while (Live > MaxHeld) Release(FrontSeq, due);
}

void TArrivalHold::Release(uint64_t seq, std::vector<TClientSocketPtr>& due) {
  if (seq < FrontSeq || seq - FrontSeq >= Queue.size()) return;
  THeld& h = Queue[seq - FrontSeq];
  if (!h.Socket) return;
  // The watch ends as the connection goes, spent or not: left in the set,
  // every later event of the socket (its answer's acknowledgements, its
  // end) would still pass through the set, and its close would wait on the
  // set's lock against this thread's waits. A failure leaves nothing
  // behind (the descriptor is gone).
  epoll_ctl(Epoll, EPOLL_CTL_DEL, h.Socket->SockHandle(), nullptr);
  due.push_back(std::move(h.Socket));
  --Live;
  // The front entry is always one still held.
  while (!Queue.empty() && !Queue.front().Socket) {
    Queue.pop_front();
    ++FrontSeq;
  }
}

void TArrivalHold::ReleaseExpired(TClock::time_point now, std::vector<TClientSocketPtr>& due) {
  // Held in order, so their times run out in order.
  while (!Queue.empty() && Queue.front().Until <= now) Release(FrontSeq, due);
}

void TArrivalHold::ReleaseAll(std::vector<TClientSocketPtr>& due) {
  while (!Queue.empty()) Release(FrontSeq, due);
}

}  // namespace korimo
