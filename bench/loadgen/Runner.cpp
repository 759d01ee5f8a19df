/*
 * Drives one load case over nonblocking sockets and one epoll set. Engine keeps connection slots
 * in a vector reused through a free list; each slot's generation goes into its epoll registration
 * and its timeout entry, so events and timeouts that outlive a slot are dropped. Run first opens
 * the idle connections within the set-up limit, then loops: expire timeouts, top up idle
 * connections, start requests by mode, and poll until the next thing is due, until the load window
 * and the drain are over. A request moves through Connecting, Writing and Reading and ends in
 * Complete or Fail, both of which release the slot and call AfterRequest so the closed loop or the
 * browser schedule can go on.
 */
#include "Runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <sstream>

#include "Response.h"
#include "Schedule.h"

namespace loadgen {

const char* ErrorName(ErrorKind k) {
  switch (k) {
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Reset: return "reset";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Short: return "short";
    case ErrorKind::Malformed: return "malformed";
    case ErrorKind::Status: return "status";
    case ErrorKind::Other: return "other";
  }
  return "?";
}

uint64_t Report::errorTotal() const {
  uint64_t t = 0;
  for (auto e : errors) t += e;
  return t;
}

long RaiseFileLimit() {
  rlimit rl{};
  // If the limit cannot be read, 1024 is assumed.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // An unlimited soft limit is reported as 1 << 20 so callers always get a finite count.
  return rl.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<long>(rl.rlim_cur);
}

// Binding port 0 lets the system choose; the port is only known to be free at that moment, since
// closing the socket gives it back.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

namespace {

constexpr int kIdleConnectBatch = 64;  // idle connects pending at once
// Idle connections are opened at a steady pace: a burst of connects would
// overflow a short listen queue, and every dropped SYN costs its client a
// retry after 1 s, 3 s, ... That would measure the queue, not the server.
constexpr int64_t kIdleConnectGap = kMs;
constexpr int64_t kRetryDelay = 10 * kMs;  // closed loop pause after a failed connect
constexpr int64_t kLateLimit = 50 * kMs;

// Sorts errno values from connect, send, read or shutdown into report categories; anything not
// listed becomes Other.
ErrorKind KindOfErrno(int e) {
  switch (e) {
    case ECONNREFUSED: return ErrorKind::Refused;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED: return ErrorKind::Reset;
    case ETIMEDOUT: return ErrorKind::Timeout;
    default: return ErrorKind::Other;
  }
}

// Ok has no error kind and falls through to Other; Complete only passes outcomes that are not Ok.
ErrorKind KindOfOutcome(Outcome o) {
  switch (o) {
    case Outcome::Short: return ErrorKind::Short;
    case Outcome::Malformed: return ErrorKind::Malformed;
    case Outcome::Status: return ErrorKind::Status;
    case Outcome::Ok: break;
  }
  return ErrorKind::Other;
}

class Engine {
 public:
  Engine(const Options& o, Report* r) : o_(o), r_(*r), connector_(o, &r->addrRetries) {
    connector_.LimitPorts(o.portLo, o.portHi);
  }
  ~Engine() {
    for (auto& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (ep_ >= 0) close(ep_);
  }
  bool Run(std::string* error);

 private:
  enum class St : uint8_t { Free, Connecting, Writing, Reading, IdleConnecting, IdleHeld };
  struct Conn {
    int fd = -1;
    // Bumped by Release, so a timeout entry or epoll event carrying the old value no longer
    // matches the slot.
    uint32_t gen = 0;
    St st = St::Free;
    // -1 for closed-loop requests and idle connections, which belong to no browser.
    int browser = -1;
    // Connect start time; both the connect and the whole-request latency samples are measured from
    // it.
    int64_t start = 0;
    size_t written = 0;
    uint64_t inWindow = 0;  // bytes read before the load ended
    ResponseCheck check;
  };
  struct Due {
    int64_t t;
    int idx;  // a connection slot
    uint32_t gen;
  };

  bool IsRequest(St s) const { return s == St::Connecting || s == St::Writing || s == St::Reading; }
  int Acquire();
  void Release(int idx);
  // add is true for the first registration of a new descriptor and false to change the events of
  // one already registered.
  bool Watch(int idx, uint32_t events, bool add) {
    return WatchSlot(ep_, conns_[idx].fd, idx, conns_[idx].gen, events, add);
  }
  void StartRequest(int browser, int64_t now);
  void StartIdle(int64_t now);
  void OnEvent(int idx, uint32_t events, int64_t now);
  void OnConnected(int idx, int64_t now);
  void WriteMore(int idx, int64_t now);
  void ReadMore(int idx, int64_t now);
  void Complete(int idx, int64_t now);
  void Fail(int idx, ErrorKind kind, int64_t now, bool connectFailure);
  void AfterRequest(int browser, int64_t now, bool backoff);
  void IdleGone(int idx, bool failed);
  void ProcessTimeouts(int64_t now);
  void StartDue(int64_t now);
  // Requests stop starting at the end of the load window or once maxRequests have been started,
  // failed starts included.
  bool MayStart() const {
    return !loadOver_ && (o_.maxRequests == 0 || static_cast<long long>(r_.started) < o_.maxRequests);
  }
  int64_t NextWake(int64_t now) const;
  void Poll(int64_t until);

  const Options& o_;
  Report& r_;
  Connector connector_;
  int ep_ = -1;
  std::string request_;
  std::vector<Conn> conns_;
  std::vector<int> free_;
  // Every entry gets the same timeout added to a non-decreasing clock, so the deque stays ordered
  // by t and only its front needs checking.
  std::deque<Due> timeouts_;
  std::vector<char> buf_ = std::vector<char>(kReadBuf);
  std::vector<uint32_t> latUs_, connUs_;

  // Counts slots in Connecting, Writing or Reading; idle connections are not included.
  int inflight_ = 0, inflightCap_ = 0;
  int idleUp_ = 0, idleConnecting_ = 0;
  bool idlePhase_ = true, loadOver_ = false;
  int64_t loadStart_ = 0, loadEnd_ = 0, hardEnd_ = 0, lastDone_ = 0;

  // closed loop
  std::deque<int64_t> retries_;  // times at which a failed slot may connect again
  // population
  PopulationSchedule population_;
};

// Takes the most recently freed slot, else grows the vector; a fresh slot starts at generation 0
// in state Free.
int Engine::Acquire() {
  if (!free_.empty()) {
    int idx = free_.back();
    free_.pop_back();
    return idx;
  }
  conns_.emplace_back();
  return static_cast<int>(conns_.size()) - 1;
}

void Engine::Release(int idx) {
  Conn& c = conns_[idx];
  if (c.fd >= 0) close(c.fd);
  if (IsRequest(c.st)) --inflight_;
  c.fd = -1;
  c.st = St::Free;
  c.browser = -1;
  // Any queued timeout or pending event for the old descriptor now carries a stale generation and
  // is ignored.
  ++c.gen;
  free_.push_back(idx);
}

void Engine::StartRequest(int browser, int64_t now) {
  // Counted before the connect, so a start that fails at once still counts as started, as an
  // error, and as a connect failure that backs off.
  ++r_.started;
  bool done = false;
  int fd = -1;
  if (int err = connector_.Start(&fd, &done); err != 0) {
    r_.errors[static_cast<size_t>(KindOfErrno(err))]++;
    AfterRequest(browser, now, true);
    return;
  }
  int idx = Acquire();
  Conn& c = conns_[idx];
  c.fd = fd;
  c.st = St::Connecting;
  c.browser = browser;
  c.start = now;
  c.written = 0;
  c.inWindow = 0;
  c.check.Reset();
  ++inflight_;
  r_.maxInflight = std::max(r_.maxInflight, inflight_);
  // The limit covers the whole request, from connect start to the server's close, not only the
  // connect.
  timeouts_.push_back({now + static_cast<int64_t>(o_.timeout * kSec), idx, c.gen});
  if (!Watch(idx, EPOLLOUT, true)) {
    Fail(idx, KindOfErrno(errno), now, true);
    return;
  }
  // When the connector reports the connect already finished, writing begins now instead of waiting
  // for EPOLLOUT.
  if (done) OnConnected(idx, now);
}

void Engine::StartIdle(int64_t now) {
  bool done = false;
  int fd = -1;
  // Idle connections use their own source address index; a failed start takes no slot and only
  // counts idleFailed.
  if (connector_.Start(&fd, &done, o_.idleSource) != 0) {
    ++r_.idleFailed;
    return;
  }
  int idx = Acquire();
  Conn& c = conns_[idx];
  c.fd = fd;
  c.st = St::IdleConnecting;
  c.start = now;
  ++idleConnecting_;
  // This entry only acts while the slot is still IdleConnecting; ProcessTimeouts leaves held idle
  // connections alone.
  timeouts_.push_back({now + static_cast<int64_t>(o_.timeout * kSec), idx, c.gen});
  if (!Watch(idx, EPOLLOUT, true)) {
    IdleGone(idx, true);
    return;
  }
  if (done) OnConnected(idx, now);
}

// failed marks a connect that never completed (idleFailed); otherwise the server closed a held
// connection (idleLost).
void Engine::IdleGone(int idx, bool failed) {
  Conn& c = conns_[idx];
  if (c.st == St::IdleConnecting) --idleConnecting_;
  if (c.st == St::IdleHeld) --idleUp_;
  if (failed) ++r_.idleFailed;
  else ++r_.idleLost;
  Release(idx);
}

void Engine::OnConnected(int idx, int64_t now) {
  Conn& c = conns_[idx];
  connUs_.push_back(SampleUs(c.start, now));
  if (c.st == St::IdleConnecting) {
    --idleConnecting_;
    ++idleUp_;
    c.st = St::IdleHeld;
    // A held idle connection is watched for input only to notice the server closing it.
    if (!Watch(idx, EPOLLIN, false)) IdleGone(idx, true);
    return;
  }
  c.st = St::Writing;
  WriteMore(idx, now);
}

void Engine::WriteMore(int idx, int64_t now) {
  Conn& c = conns_[idx];
  if (int err = SendMore(c.fd, request_, &c.written); err != 0) {
    // On EAGAIN the slot stays in Writing with EPOLLOUT watched, so the next event resumes from
    // c.written.
    if (err != EAGAIN) Fail(idx, KindOfErrno(err), now, false);  // EAGAIN: still watching EPOLLOUT
    return;
  }
  // Half-closing tells the server no more request bytes follow; ENOTCONN is let through so the
  // read that follows decides the outcome.
  if (o_.halfClose && shutdown(c.fd, SHUT_WR) != 0 && errno != ENOTCONN) {
    Fail(idx, KindOfErrno(errno), now, false);
    return;
  }
  c.st = St::Reading;
  if (!Watch(idx, EPOLLIN, false)) Fail(idx, KindOfErrno(errno), now, false);
}

void Engine::ReadMore(int idx, int64_t now) {
  Conn& c = conns_[idx];
  // At most one buffer is read per event.
  ssize_t n = read(c.fd, buf_.data(), buf_.size());
  if (n > 0) {
    c.check.Feed(buf_.data(), static_cast<size_t>(n));
    r_.bytes += static_cast<uint64_t>(n);
    // Bytes count toward the window only while the load runs; the per-connection count lets
    // Complete credit just those bytes of a good answer.
    if (now < loadEnd_) {
      r_.bytesInWindow += static_cast<uint64_t>(n);
      c.inWindow += static_cast<uint64_t>(n);
    }
    return;
  }
  // The request is HTTP/1.0, so the server's close marks the end of the answer.
  if (n == 0) {
    Complete(idx, now);
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  Fail(idx, KindOfErrno(errno), now, false);
}

void Engine::Complete(int idx, int64_t now) {
  Conn& c = conns_[idx];
  Outcome out = c.check.Finish(o_.expectBytes, o_.minBytes);
  // Set for good and bad endings alike; an early end measures its window up to this time.
  lastDone_ = now;
  if (out != Outcome::Ok) {
    Fail(idx, KindOfOutcome(out), now, false);
    return;
  }
  ++r_.ok;
  if (now <= loadEnd_) ++r_.okInWindow;
  // An answer finished after the window still adds only the bytes read inside it.
  r_.okBytesInWindow += c.inWindow;
  latUs_.push_back(SampleUs(c.start, now));
  long long body = c.check.bodyBytes();
  if (r_.bodyMin < 0 || body < r_.bodyMin) r_.bodyMin = body;
  r_.bodyMax = std::max(r_.bodyMax, body);
  int browser = c.browser;
  Release(idx);
  AfterRequest(browser, now, false);
}

// Idle slots are handed to IdleGone; for requests, connectFailure becomes the backoff flag of
// AfterRequest.
void Engine::Fail(int idx, ErrorKind kind, int64_t now, bool connectFailure) {
  Conn& c = conns_[idx];
  if (c.st == St::IdleConnecting || c.st == St::IdleHeld) {
    IdleGone(idx, c.st == St::IdleConnecting);
    return;
  }
  r_.errors[static_cast<size_t>(kind)]++;
  lastDone_ = now;
  int browser = c.browser;
  Release(idx);
  AfterRequest(browser, now, connectFailure);
}

// A population browser is always told its request ended so it can be scheduled again; in the
// closed loop only connect failures add a retry entry, which holds a connection's place in
// StartDue's count for kRetryDelay so repeated refusals do not spin.
void Engine::AfterRequest(int browser, int64_t now, bool backoff) {
  if (o_.mode == Mode::Population) {
    if (browser >= 0) population_.Ended(browser, now);
  } else if (backoff) {
    retries_.push_back(now + kRetryDelay);
  }
}

// Stops at the first entry not yet due; entries of released slots are skipped by generation, and a
// timeout while Connecting counts as a connect failure.
void Engine::ProcessTimeouts(int64_t now) {
  while (!timeouts_.empty() && timeouts_.front().t <= now) {
    Due d = timeouts_.front();
    timeouts_.pop_front();
    Conn& c = conns_[d.idx];
    if (c.gen != d.gen) continue;
    if (c.st == St::IdleConnecting) {
      IdleGone(d.idx, true);
    } else if (IsRequest(c.st)) {
      Fail(d.idx, ErrorKind::Timeout, now, c.st == St::Connecting);
    }
  }
}

void Engine::StartDue(int64_t now) {
  if (o_.mode == Mode::Idle) return;
  if (o_.mode != Mode::Population) {
    while (!retries_.empty() && retries_.front() <= now) retries_.pop_front();
    // With conns 10, 7 in flight and 2 retries pending, one request starts; expired retries were
    // dropped above, freeing their places.
    while (MayStart() && inflight_ + static_cast<int>(retries_.size()) < o_.conns && inflight_ < inflightCap_)
      StartRequest(-1, now);
    return;
  }
  PopulationSchedule::Start s;
  // At the in-flight cap the loop stops and due browsers wait; their lag then shows in late and
  // maxLagMs.
  while (MayStart() && inflight_ < inflightCap_ && population_.TakeDue(now, &s)) {
    int64_t lag = now - s.due;
    if (lag > kLateLimit) ++r_.late;
    // lag is in nanoseconds, so dividing by 1e6 gives milliseconds.
    r_.maxLagMs = std::max(r_.maxLagMs, lag / 1e6);
    StartRequest(s.browser, now);
  }
}

// Picks the earliest of the phase limit, the front timeout and, during the load, the next retry
// and the next due browser, never earlier than now.
int64_t Engine::NextWake(int64_t now) const {
  int64_t wake = hardEnd_;
  if (idlePhase_) wake = loadStart_;  // the idle set-up limit
  if (!loadOver_ && !idlePhase_) wake = std::min(wake, loadEnd_);
  if (!timeouts_.empty()) wake = std::min(wake, timeouts_.front().t);
  if (!loadOver_ && !idlePhase_) {
    if (!retries_.empty()) wake = std::min(wake, retries_.front());
    // At the cap a due browser cannot start anyway, so its time is not used to wake.
    if (o_.mode == Mode::Population && inflight_ < inflightCap_) wake = std::min(wake, population_.NextDue());
  }
  return std::max(wake, now);
}

void Engine::Poll(int64_t until) {
  PollSlots(ep_, until, [&](int idx, uint32_t gen, uint32_t events, int64_t now) {
    // Events for slots out of range or with a stale generation belong to descriptors already
    // released and are dropped.
    if (idx < 0 || static_cast<size_t>(idx) >= conns_.size() || conns_[idx].gen != gen) return;
    OnEvent(idx, events, now);
  });
}

void Engine::OnEvent(int idx, uint32_t events, int64_t now) {
  Conn& c = conns_[idx];
  switch (c.st) {
    case St::Connecting:
    case St::IdleConnecting: {
      // A pending socket error fails the connect even if EPOLLOUT is also set; for an idle slot
      // Fail counts it as a failed idle connect.
      if (int err = ConnectError(c.fd); err != 0) {
        Fail(idx, KindOfErrno(err), now, true);
      } else if (events & EPOLLOUT) {
        OnConnected(idx, now);
      }
      return;
    }
    case St::Writing: WriteMore(idx, now); return;
    case St::Reading: ReadMore(idx, now); return;
    case St::IdleHeld: {
      ssize_t n = read(c.fd, buf_.data(), buf_.size());
      // Data on a held idle connection is discarded; end of stream or another error means the
      // connection is lost.
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
      IdleGone(idx, false);
      return;
    }
    case St::Free: return;
  }
}

bool Engine::Run(std::string* error) {
  ep_ = OpenEpoll(error);
  if (ep_ < 0) return false;
  // No keep-alive is asked for, so the server's close is what ends each answer.
  request_ = "GET " + o_.path + " HTTP/1.0\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
             "\r\nUser-Agent: loadgen\r\nAccept: */*\r\n\r\n";

  long fdLimit = 0;
  if (!FileLimit(&fdLimit, error)) return false;
  // 32 descriptors are held back besides the idle ones; with a limit of 1024 and 100 idle
  // connections, room is 892.
  long room = fdLimit - 32 - o_.idle;
  if (room < 1) {
    *error = "RLIMIT_NOFILE (" + std::to_string(fdLimit) + ") too low for " + std::to_string(o_.idle) +
             " idle connections";
    return false;
  }
  inflightCap_ = static_cast<int>(std::min<long>(o_.maxInflight > 0 ? o_.maxInflight : room, room));
  // The closed loop needs all its connections in flight at once, so a cap below conns is an error;
  // a population only waits at the cap.
  if ((o_.mode == Mode::HalfClose || o_.mode == Mode::Open) && o_.conns > inflightCap_) {
    *error = "RLIMIT_NOFILE (" + std::to_string(fdLimit) + ") too low for " + std::to_string(o_.conns) + " connections";
    return false;
  }
  r_.inflightCap = inflightCap_;
  r_.idleWanted = o_.idle;
  if (o_.mode == Mode::Population) r_.nominalRate = o_.browsers / o_.interval;
  // The reservation is bounded at 65536 request slots plus the idle ones; more slots still grow
  // the vector when needed.
  conns_.reserve(static_cast<size_t>(std::min<long>(room, 1 << 16)) + o_.idle);

  // Idle connections first, a batch at a time, within the set-up limit.
  const int64_t t0 = NowNs();
  loadStart_ = t0 + static_cast<int64_t>(o_.idleSetup * kSec);
  hardEnd_ = loadStart_;
  int64_t nextIdle = t0;
  // During set-up loadStart_ is the set-up deadline; the loop ends once every idle connection is
  // held or that deadline passes.
  for (int64_t now = t0; idleUp_ < o_.idle && now < loadStart_; now = NowNs()) {
    ProcessTimeouts(now);
    // At most 64 connects pending, one started per millisecond; 1000 idle connections take about a
    // second at best.
    while (now >= nextIdle && idleConnecting_ < kIdleConnectBatch && idleUp_ + idleConnecting_ < o_.idle) {
      uint64_t failed = r_.idleFailed;
      StartIdle(now);
      nextIdle = now + kIdleConnectGap;
      if (r_.idleFailed != failed) break;  // no descriptor or address now: retry after a poll
    }
    // Waking at nextIdle keeps the 1 ms pace even when nothing else is due.
    Poll(std::min(NextWake(now), std::max(nextIdle, now)));
  }
  idlePhase_ = false;

  int64_t now = NowNs();
  r_.idleSetup = (now - t0) / 1e9;
  // The load window starts when set-up ends, not at t0.
  loadStart_ = now;
  loadEnd_ = now + static_cast<int64_t>(o_.duration * kSec);
  hardEnd_ = loadEnd_ + static_cast<int64_t>(o_.drain * kSec);
  lastDone_ = now;
  if (o_.mode == Mode::Population)
    population_ = PopulationSchedule(o_.browsers, static_cast<int64_t>(o_.interval * kSec), o_.seed, now);

  bool endedEarly = false;
  for (;;) {
    now = NowNs();
    ProcessTimeouts(now);
    if (!loadOver_ && now >= loadEnd_) {
      loadOver_ = true;
      // idleHeld is a snapshot of the idle connections still open at the end of the load.
      r_.idleHeld = idleUp_;
    }
    if (!loadOver_) {
      // Keep the idle connections up during the load.
      while (idleConnecting_ < kIdleConnectBatch && idleUp_ + idleConnecting_ < o_.idle) {
        uint64_t failed = r_.idleFailed;
        StartIdle(now);
        if (r_.idleFailed != failed) break;
      }
      StartDue(now);
      // With a request limit the run ends once the last started request has finished, without
      // waiting out the window.
      if (o_.maxRequests > 0 && !MayStart() && inflight_ == 0) {
        endedEarly = true;
        r_.idleHeld = idleUp_;
        break;
      }
    }
    if (loadOver_ && inflight_ == 0) break;
    // Requests still in flight at the end of the drain are cut and also counted as timeouts.
    if (now >= hardEnd_) {
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (!IsRequest(conns_[i].st)) continue;
        ++r_.cut;
        r_.errors[static_cast<size_t>(ErrorKind::Timeout)]++;
        Release(static_cast<int>(i));
      }
      break;
    }
    Poll(NextWake(now));
  }
  now = NowNs();
  // After an early end the window runs from load start to the last finished request, at least 1000
  // ns; otherwise it is the configured duration.
  r_.window = endedEarly ? std::max<int64_t>(lastDone_ - loadStart_, 1000) / 1e9 : o_.duration;
  r_.elapsed = (now - t0) / 1e9;
  r_.sources = connector_.sources();
  r_.latency = ComputePercentiles(latUs_);
  r_.connect = ComputePercentiles(connUs_);
  return true;
}

}  // namespace

bool Run(const Options& options, Report* report, std::string* error) {
  *report = Report{};
  report->options = options;
  Engine e(options, report);
  return e.Run(error);
}

// Builds the multi-line summary; the conns, population, body, idle and source lines appear only
// when they apply.
std::string FormatHuman(const Report& r) {
  const Options& o = r.options;
  std::ostringstream s;
  s << "loadgen " << ModeName(o.mode) << " " << o.host << ":" << o.port << o.path;
  if (o.mode == Mode::HalfClose || o.mode == Mode::Open) s << "  conns " << o.conns;
  if (o.mode == Mode::Population)
    s << "  browsers " << o.browsers << " every " << Fixed(o.interval, 1) << " s"
      << (o.halfClose ? " (half-close)" : " (sending side open)");
  s << "  load " << Fixed(r.window, 2) << " s\n";
  s << "  requests  " << r.started << " started, " << r.ok << " ok, " << r.errorTotal() << " errors (";
  for (size_t k = 0; k < kErrorKinds; ++k)
    s << (k ? ", " : "") << ErrorName(static_cast<ErrorKind>(k)) << " " << r.errors[k];
  s << ")";
  if (r.cut) s << ", " << r.cut << " cut at the drain limit";
  s << "\n";
  s << "  rate      " << Fixed(r.rate(), 1) << " req/s";
  if (o.mode == Mode::Population) s << " (nominal " << Fixed(r.nominalRate, 1) << ")";
  s << "   received " << Fixed(r.bytes / 1048576.0, 2) << " MiB (" << Fixed(r.mibPerSec(), 1)
    << " MiB/s, in whole answers " << Fixed(r.okMibPerSec(), 1) << " MiB/s)\n";
  s << "  latency   p50 " << Fixed(r.latency.p50, 2) << "  p90 " << Fixed(r.latency.p90, 2) << "  p99 "
    << Fixed(r.latency.p99, 2) << "  max " << Fixed(r.latency.max, 2) << " ms;  connect p99 " << Fixed(r.connect.p99, 2)
    << " ms, max " << Fixed(r.connect.max, 2) << " ms\n";
  if (r.bodyMax >= 0) s << "  body      " << r.bodyMin << ".." << r.bodyMax << " bytes\n";
  if (r.idleWanted)
    s << "  idle      " << r.idleHeld << " of " << r.idleWanted << " held (set-up " << Fixed(r.idleSetup, 2) << " s, "
      << r.idleLost << " closed by the server, " << r.idleFailed << " failed connects)\n";
  if (o.mode == Mode::Population)
    s << "  schedule  " << r.late << " requests started late (>50 ms), max lag " << Fixed(r.maxLagMs, 1)
      << " ms; at most " << r.maxInflight << " in flight (cap " << r.inflightCap << ")\n";
  if (r.addrRetries)
    s << "  sources   " << r.addrRetries << " EADDRNOTAVAIL retries, spread over " << r.sources
      << " source addresses\n";
  return s.str();
}

// One line of key=value pairs with every key always present; conns and browsers print 0 in modes
// that do not use them.
std::string FormatResult(const Report& r) {
  const Options& o = r.options;
  std::ostringstream s;
  s << "RESULT mode=" << ModeName(o.mode) << " port=" << o.port << " path=" << o.path
    << " conns=" << (o.mode == Mode::HalfClose || o.mode == Mode::Open ? o.conns : 0)
    << " browsers=" << (o.mode == Mode::Population ? o.browsers : 0) << " interval=" << Fixed(o.interval, 3)
    << " idle=" << o.idle << " window=" << Fixed(r.window, 3) << " elapsed=" << Fixed(r.elapsed, 3)
    << " started=" << r.started << " ok=" << r.ok << " errors=" << r.errorTotal();
  for (size_t k = 0; k < kErrorKinds; ++k) s << " err_" << ErrorName(static_cast<ErrorKind>(k)) << "=" << r.errors[k];
  s << " cut=" << r.cut << " rate=" << Fixed(r.rate(), 2) << " nominal=" << Fixed(r.nominalRate, 2)
    << " bytes=" << r.bytes << " mibps=" << Fixed(r.mibPerSec(), 2) << " ok_mibps=" << Fixed(r.okMibPerSec(), 2)
    << " p50_ms=" << Fixed(r.latency.p50, 3) << " p90_ms=" << Fixed(r.latency.p90, 3)
    << " p99_ms=" << Fixed(r.latency.p99, 3) << " max_ms=" << Fixed(r.latency.max, 3)
    << " connect_p99_ms=" << Fixed(r.connect.p99, 3) << " connect_max_ms=" << Fixed(r.connect.max, 3)
    << " body_min=" << r.bodyMin << " body_max=" << r.bodyMax << " idle_held=" << r.idleHeld
    << " idle_lost=" << r.idleLost << " idle_failed=" << r.idleFailed << " idle_setup_s=" << Fixed(r.idleSetup, 3)
    << " late=" << r.late << " max_lag_ms=" << Fixed(r.maxLagMs, 1) << " max_inflight=" << r.maxInflight
    << " addr_retries=" << r.addrRetries << " sources=" << r.sources;
  return s.str();
}

}  // namespace loadgen
