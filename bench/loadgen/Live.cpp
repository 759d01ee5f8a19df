/*
 * The live mode of the load generator opens many event streams to a server, posts lines at a fixed
 * rate from a second thread, and counts how many copies of each answered post reach each stream
 * and how long after the answer. LiveEngine::Run opens the streams in batches, lets the server
 * settle, then starts a poster LiveEngine on its own thread. The poster pushes each post's end (id
 * and answer time) into Handoff and wakes the streams' epoll through an eventfd. Copies read
 * before their answer is known wait in early_ until TakeEnded times them. Slots bump a generation
 * on each Close, so epoll events and deadlines for a reused slot are ignored.
 */
#include "Live.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "Events.h"

namespace loadgen {

// The bucket is ns / kStepNs, with everything at or beyond kSteps steps in the last bucket;
// negative times count as 0. For example, 2.5 steps lands in bucket 2.
void LatencyHistogram::Add(int64_t ns) {
  ns = std::max<int64_t>(ns, 0);
  size_t step = static_cast<size_t>(std::min<int64_t>(ns / kStepNs, static_cast<int64_t>(kSteps)));
  ++buckets_[step];
  ++n_;
  maxNs_ = std::max(maxNs_, ns);
}

// Each rank walks the buckets from the start and reports the upper edge of the bucket holding the
// k-th sample, capped at the maximum seen. A sample in bucket 2 reads as 3 * kStepNs; the overflow
// bucket reads as the maximum.
Percentiles LatencyHistogram::Compute() const {
  Percentiles p = NearestRanks(n_, [&](uint64_t k) {
    uint64_t seen = 0;
    for (size_t i = 0; i <= kSteps; ++i) {
      seen += buckets_[i];
      if (seen > k) return i == kSteps ? maxNs_ / 1e6 : std::min<double>((i + 1) * kStepNs, maxNs_) / 1e6;
    }
    return maxNs_ / 1e6;
  });
  p.max = maxNs_ / 1e6;
  return p;
}

// Returns ok = false when pid is not positive or /proc cannot be read.
ServerSample SampleServer(int pid) {
  ServerSample s;
  if (pid <= 0) return s;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return s;
  // Uses the last ')' because the command name in parentheses may itself hold spaces or
  // parentheses. ") " is followed by the state, field 3.
  auto paren = line.rfind(')');
  if (paren == std::string::npos) return s;
  std::istringstream fields(line.substr(paren + 2));
  std::string f;
  uint64_t utime = 0, stime = 0;
  // From the state (field 3): utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  s.cpuTicks = utime + stime;
  std::ifstream status(base + "/status");
  while (std::getline(status, line)) {
    // VmRSS is in kB.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  // ok only when a positive Threads count was read.
  s.ok = s.threads > 0;
  return s;
}

// CPU from the opened sample to the after one, ticks turned into microseconds: 250 ticks at 100
// per second give 2.5e6 us.
double LiveReport::serverCpuUs() const {
  if (!opened.ok || !after.ok) return 0;
  return static_cast<double>(after.cpuTicks - opened.cpuTicks) * 1e6 / static_cast<double>(clkTck);
}
// The CPU spent between the before and opened samples, shared out over the streams that opened.
double LiveReport::cpuUsPerOpening() const {
  if (!before.ok || !opened.ok || streamsOpen == 0) return 0;
  return static_cast<double>(opened.cpuTicks - before.cpuTicks) * 1e6 / static_cast<double>(clkTck) / streamsOpen;
}
double LiveReport::cpuUsPerCopy() const { return copies ? serverCpuUs() / static_cast<double>(copies) : 0; }
// RSS growth from no streams to all open, in kB per stream.
double LiveReport::kibPerStream() const {
  if (!before.ok || !opened.ok || streamsOpen == 0) return 0;
  return static_cast<double>(opened.rssKb - before.rssKb) / streamsOpen;
}
// For example, 0.5 s of CPU over a 2 s window is 25.
double LiveReport::cpuPctOfCore() const { return window > 0 ? serverCpuUs() / (window * 1e6) * 100 : 0; }

namespace {

// Caps opening_, the streams started but not yet open.
constexpr int kOpenBatch = 128;    // streams connecting or awaiting their head at once
// A stream whose head has not ended within this is refused. A post's answer is kept to this plus
// one byte, and PostDone counts anything over it as failed.
constexpr size_t kHeadCap = 8192;  // a stream's head or a post's whole answer

// The head of an answer: status code, whether it is an event stream, its
// Content-Length (-1 without one) and where its body starts (npos while the
// head has not ended).
struct Head {
  int status = -1;
  bool eventStream = false;
  long long contentLength = -1;
  size_t bodyAt = std::string::npos;
};

// The head ends at the first "\r\n\r\n" or "\n\n", whichever comes first. Headers are matched
// lowercased; a CRLF head leaves '\r' at line ends, which the prefix tests ignore.
Head ParseHead(const std::string& in) {
  Head h;
  size_t end = in.find("\r\n\r\n");
  size_t lf = in.find("\n\n");
  if (end != std::string::npos && (lf == std::string::npos || end < lf)) {
    h.bodyAt = end + 4;
  } else if (lf != std::string::npos) {
    h.bodyAt = lf + 2;
  } else {
    return h;
  }
  std::string head = in.substr(0, h.bodyAt);
  // The status is set only for "HTTP/1.0 " or "HTTP/1.1 " followed by three digits. Otherwise it
  // stays -1, which every caller treats as not 200.
  if ((head.rfind("HTTP/1.0 ", 0) == 0 || head.rfind("HTTP/1.1 ", 0) == 0) && head.size() >= 12 &&
      std::isdigit(static_cast<unsigned char>(head[9])) && std::isdigit(static_cast<unsigned char>(head[10])) &&
      std::isdigit(static_cast<unsigned char>(head[11])))
    h.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Starts after the first newline, so the status line is never taken for a header.
  for (size_t at = lower.find('\n'); at != std::string::npos; at = lower.find('\n', at + 1)) {
    std::string_view line(lower.data() + at + 1, lower.size() - at - 1);
    line = line.substr(0, line.find('\n'));
    if (line.rfind("content-type:", 0) == 0) h.eventStream = line.find("text/event-stream") != std::string_view::npos;
    if (line.rfind("content-length:", 0) == 0) h.contentLength = std::strtoll(line.data() + 15, nullptr, 10);
  }
  return h;
}

// How the posts ended, from the poster's thread to the streams' one.
// Thread contract: Push from the poster's thread, Take from the streams'
// thread; everything under mu. wakeFd (an eventfd in the streams' epoll)
// wakes the streams' thread.
struct Handoff {
  struct End {
    int64_t id;  // the line's id, -1 for a post not answered with one
    int64_t t;   // when its answer was read
  };
  std::mutex mu;
  std::vector<End> ended;
  int wakeFd = -1;

  // The lock covers only the push, and the eventfd write comes after it, adding 1 to the counter.
  // A failed write is ignored: the streams' loop calls TakeEnded on every pass anyway.
  void Push(End e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ended.push_back(e);
    }
    uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }
  // Clears out first so a caller's previous batch is not handled twice, then swaps to keep the
  // lock brief.
  void Take(std::vector<End>* out) {
    out->clear();
    std::lock_guard<std::mutex> lock(mu);
    out->swap(ended);
  }
};

// One epoll loop: the streams' engine (Run) on the calling thread, or the
// poster's (RunPoster) on a thread of its own, so that a post's answer is
// timed when it comes however busy the streams keep their reader.
// Thread contract: each instance is used by one thread; the two meet only in
// the Handoff.
class LiveEngine {
 public:
  // Connect retries are counted straight into this report's addrRetries.
  LiveEngine(const Options& o, LiveReport* r, Handoff* h)
      : o_(o), r_(*r), handoff_(*h), connector_(o, &r->addrRetries) {}
  ~LiveEngine() {
    for (auto& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (ep_ >= 0) close(ep_);
  }
  bool Run(std::string* error);
  // Sends the posts from start on, until each has ended.
  bool RunPoster(int64_t start, std::string* error);

 private:
  // Free, Connecting, Writing, then Head for a stream (Open once its head is good) or Answer for a
  // post.
  enum class St : uint8_t { Free, Connecting, Writing, Head, Open, Answer };
  struct Conn {
    int fd = -1;
    uint32_t gen = 0;
    bool stream = true;
    St st = St::Free;
    int64_t start = 0;
    size_t written = 0;
    std::string in;  // a stream's head, a post's answer
    EventParser parser;
    // The highest line id this stream has read; a line not above it is a duplicate.
    int64_t lastId = -1;
    uint64_t got = 0;    // posted lines received
    bool again = false;  // opened again after a churn's close
  };
  struct Deadline {
    int64_t t;
    int idx;
    uint32_t gen;
  };
  struct Receipt {
    int idx;
    int64_t t;
  };

  bool Watch(int idx, uint32_t events, bool add) {
    return WatchSlot(ep_, conns_[idx].fd, idx, conns_[idx].gen, events, add);
  }
  void Close(int idx);
  void StartStream(int64_t now) { StartStreamAt(nextStream_++, now); }
  void StartStreamAt(int idx, int64_t now);
  // Closes the next open stream and opens it again (--churn).
  void Churn(int64_t now);
  void StartPost(int64_t now);
  void OnEvent(int idx, uint32_t events, int64_t now);
  void Send(int idx, int64_t now);
  void ReadStream(int idx, int64_t now);
  void ReadAnswer(int idx, int64_t now);
  void StreamGone(int idx, bool lost);
  // A stream or a post fails before its answer (connect, write, time limit).
  void Fail(int idx, int64_t now);
  void PostDone(int idx, int64_t now, bool closed);
  void OnLine(int idx, const Event& e, int64_t now);
  void Count(int idx, int64_t latencyNs);
  void ProcessDeadlines(int64_t now);
  void Poll(int64_t until);
  bool Setup(std::string* error);
  void TakeEnded();
  bool AllDelivered() const {
    // Done when every post has ended and each open stream holds one copy of every answered post:
    // 100 open streams and 50 answered posts need 5000.
    return postsEnded_ == static_cast<uint64_t>(o_.posts) && aliveGot_ == static_cast<uint64_t>(openNow_) * postsOk_;
  }

  // The eventfd's key; its generation bits are 0, and no slot index reaches it.
  static constexpr int kWakeIdx = 0x7fffffff;

  const Options& o_;
  LiveReport& r_;
  Handoff& handoff_;
  std::vector<Handoff::End> ended_;
  Connector connector_;
  int ep_ = -1;
  std::string streamRequest_;
  std::deque<Conn> conns_;  // streams first, then post slots; a deque keeps references
  std::vector<int> freePosts_;
  std::deque<Deadline> deadlines_;
  std::vector<char> buf_ = std::vector<char>(kReadBuf);
  std::unordered_map<int64_t, int64_t> answered_;            // line id -> time of the post's answer
  std::unordered_map<int64_t, std::vector<Receipt>> early_;  // received before any answer named it
  std::vector<uint32_t> postUs_;
  LatencyHistogram delivery_;

  int nextStream_ = 0, opening_ = 0, openNow_ = 0;
  int churnAt_ = 0;  // where Churn looks for the next open stream
  int64_t lastOpened_ = 0;
  bool posting_ = false;
  uint64_t postsEnded_ = 0, postsOk_ = 0;  // the streams' engine: as the handoff told
  uint64_t aliveGot_ = 0;                  // posted lines received by the streams still open
};

// Bumping gen retires the slot's epoll events and deadlines. Post slots go back to freePosts_;
// stream slots stay at their index to be opened again. No counter is touched here.
void LiveEngine::Close(int idx) {
  Conn& c = conns_[idx];
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.st = St::Free;
  ++c.gen;
  c.in.clear();
  c.in.shrink_to_fit();
  if (!c.stream) freePosts_.push_back(idx);
}

// Looks at up to o_.streams slots, round-robin from churnAt_, for one open stream. It closes that
// stream without counting it lost and reopens the same slot with a fresh parser. With no stream
// open, nothing happens.
void LiveEngine::Churn(int64_t now) {
  for (int tries = 0; tries < o_.streams; ++tries) {
    const int idx = churnAt_;
    churnAt_ = (churnAt_ + 1) % o_.streams;
    if (conns_[idx].st != St::Open) continue;
    StreamGone(idx, false);
    ++r_.churned;
    Conn& c = conns_[idx];
    c.again = true;
    c.parser = EventParser();  // a new page: its opening tells the lines again
    c.lastId = -1;
    c.got = 0;
    StartStreamAt(idx, now);
    return;
  }
}

// A connect that will not start counts as failed without ever entering opening_.
void LiveEngine::StartStreamAt(int idx, int64_t now) {
  Conn& c = conns_[idx];
  bool done = false;
  if (connector_.Start(&c.fd, &done) != 0) {
    ++r_.streamsFailed;
    return;
  }
  c.st = St::Connecting;
  c.start = now;
  c.written = 0;
  ++opening_;
  // Every deadline adds the same timeout to a time that does not go back, so deadlines_ stays in
  // time order for ProcessDeadlines' front checks.
  deadlines_.push_back({now + static_cast<int64_t>(o_.timeout * kSec), idx, c.gen});
  // If epoll refuses the socket, StreamGone sees Connecting, takes it back out of opening_ and
  // counts a failure.
  if (!Watch(idx, EPOLLOUT, true)) {
    StreamGone(idx, false);
    return;
  }
  // A connect that finished at once goes straight to writing.
  if (done) {
    c.st = St::Writing;
    Send(idx, now);
  }
}

void LiveEngine::StartPost(int64_t now) {
  // Counted before anything else, since RunPoster schedules post k by r_.posts and the body is
  // numbered by it.
  ++r_.posts;
  int idx;
  if (!freePosts_.empty()) {
    idx = freePosts_.back();
    freePosts_.pop_back();
  } else {
    conns_.emplace_back();
    idx = static_cast<int>(conns_.size()) - 1;
  }
  Conn& c = conns_[idx];
  c.stream = false;
  bool done = false;
  // A connect that will not start ends the post at once: failed, ended, and its slot back on the
  // free list.
  if (connector_.Start(&c.fd, &done) != 0) {
    c.fd = -1;
    ++r_.postsFailed;
    ++postsEnded_;
    freePosts_.push_back(idx);
    return;
  }
  c.st = St::Connecting;
  c.start = now;
  c.written = 0;
  deadlines_.push_back({now + static_cast<int64_t>(o_.timeout * kSec), idx, c.gen});
  std::string body = "handle=loadgen&text=line+" + std::to_string(r_.posts) + "+of+the+live+bench&color=Black";
  // The request waits in in until Send has written it all.
  c.in = "POST " + o_.postPath + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
         "\r\nUser-Agent: loadgen\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!Watch(idx, EPOLLOUT, true)) {
    PostDone(idx, now, false);
    return;
  }
  if (done) {
    c.st = St::Writing;
    Send(idx, now);
  }
}

// Writes the request (a stream's is shared, a post's waits in `in`).
void LiveEngine::Send(int idx, int64_t now) {
  // On EAGAIN the slot stays in Writing, still watched for EPOLLOUT. After a full send it watches
  // EPOLLIN only.
  Conn& c = conns_[idx];
  if (int err = SendMore(c.fd, c.stream ? streamRequest_ : c.in, &c.written); err != 0) {
    if (err != EAGAIN) Fail(idx, now);
    return;
  }
  c.in.clear();
  c.st = c.stream ? St::Head : St::Answer;
  if (!Watch(idx, EPOLLIN, false)) Fail(idx, now);
}

void LiveEngine::Fail(int idx, int64_t now) {
  if (conns_[idx].stream) StreamGone(idx, false);
  else PostDone(idx, now, false);
}

// A stream ends: before its head (failed or refused) or after (lost).
void LiveEngine::StreamGone(int idx, bool lost) {
  // Undoes the counters of the state it ends. An open stream takes its copies out of aliveGot_, so
  // AllDelivered and misses count only streams still open, and it is counted lost only when lost
  // is true. A stream still opening counts as failed.
  Conn& c = conns_[idx];
  if (c.st == St::Open) {
    --openNow_;
    aliveGot_ -= c.got;
    if (lost) ++r_.streamsLost;
  } else if (c.st != St::Free) {
    --opening_;
    ++r_.streamsFailed;
  }
  Close(idx);
}

// Reads until EAGAIN. In Head, bytes gather until ParseHead finds the end of the head; then the
// stream opens and the rest goes to the parser.
void LiveEngine::ReadStream(int idx, int64_t now) {
  Conn& c = conns_[idx];
  for (;;) {
    ssize_t n = read(c.fd, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      StreamGone(idx, true);
      return;
    }
    const char* p = buf_.data();
    size_t len = static_cast<size_t>(n);
    if (c.st == St::Head) {
      c.in.append(p, len);
      Head h = ParseHead(c.in);
      if (h.bodyAt == std::string::npos) {
        // A head longer than kHeadCap is refused. opening_ is lowered here because Close does not
        // touch it.
        if (c.in.size() > kHeadCap) {
          ++r_.streamsRefused;
          --opening_;
          Close(idx);
          return;
        }
        continue;
      }
      --opening_;
      if (h.status != 200 || !h.eventStream) {
        ++r_.streamsRefused;
        if (h.status == 503) ++r_.streams503;
        Close(idx);
        return;
      }
      c.st = St::Open;
      if (c.again) ++r_.reopened;
      else ++r_.streamsOpen;
      ++openNow_;
      // The last open time sets openSeconds.
      lastOpened_ = now;
      std::string rest = c.in.substr(h.bodyAt);  // the first events may come with the head
      c.in.clear();
      c.in.shrink_to_fit();
      // Events that came with the head are parsed now and stamped with this read's time.
      if (!rest.empty() && !c.parser.Feed(rest.data(), rest.size(), [&](const Event& e) { OnLine(idx, e, now); })) {
        StreamGone(idx, true);
        return;
      }
      // A page that never reads: no longer watched, its bytes stay with the server.
      if (o_.silent) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
      }
      continue;
    }
    if (!c.parser.Feed(p, len, [&](const Event& e) { OnLine(idx, e, now); })) {
      StreamGone(idx, true);
      return;
    }
    // A short read means the buffer took all the socket had, so it stops without a read that would
    // only return EAGAIN.
    if (static_cast<size_t>(n) < buf_.size()) return;
  }
}

// A copy counts toward aliveGot_ only while its stream is open; an early receipt for a stream
// closed since counts only in copies.
void LiveEngine::Count(int idx, int64_t latencyNs) {
  delivery_.Add(latencyNs);
  ++r_.copies;
  Conn& c = conns_[idx];
  ++c.got;
  if (c.st == St::Open) ++aliveGot_;
}

// Takes only line events with an id. Ids must rise on each stream, and one not above the last is a
// duplicate. Before posting_, lines such as the kept ones in an opening only move lastId.
void LiveEngine::OnLine(int idx, const Event& e, int64_t now) {
  if (e.name != "line") return;
  auto id = LineId(e);
  if (!id) return;
  Conn& c = conns_[idx];
  if (*id <= c.lastId) {
    ++r_.duplicates;
    return;
  }
  c.lastId = *id;
  if (!posting_) return;  // the lines kept from before
  // With the answer's time known, the copy is timed now; otherwise it waits in early_ under its
  // id.
  if (auto it = answered_.find(*id); it != answered_.end()) {
    Count(idx, now - it->second);
  } else {
    early_[*id].push_back({idx, now});
  }
}

// Keeps at most kHeadCap + 1 bytes: with 8000 held and 500 read, 193 are kept, making 8193. The
// answer is done past the cap or once Content-Length bytes of body are in; without a length, it
// waits for the close.
void LiveEngine::ReadAnswer(int idx, int64_t now) {
  Conn& c = conns_[idx];
  for (;;) {
    ssize_t n = read(c.fd, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      PostDone(idx, now, false);
      return;
    }
    if (n == 0) {
      PostDone(idx, now, true);
      return;
    }
    c.in.append(buf_.data(), std::min(static_cast<size_t>(n), kHeadCap + 1 - std::min(c.in.size(), kHeadCap + 1)));
    Head h = ParseHead(c.in);
    if (c.in.size() > kHeadCap || (h.bodyAt != std::string::npos && h.contentLength >= 0 &&
                                   c.in.size() - h.bodyAt >= static_cast<size_t>(h.contentLength))) {
      PostDone(idx, now, true);
      return;
    }
  }
}

// A post ends: answered (whole, or closed by the server) or failed.
void LiveEngine::PostDone(int idx, int64_t now, bool answered) {
  // ok takes a 200 whose body, cut to Content-Length, has a numeric id. An id of null counts as
  // rejected, anything else as failed. Only ok posts give an answer-time sample, and every post
  // that reaches here is pushed to the handoff, with -1 unless ok.
  Conn& c = conns_[idx];
  ++postsEnded_;
  bool ok = false, rejected = false;
  int64_t id = -1;
  if (answered) {
    Head h = ParseHead(c.in);
    if (h.status == 200 && h.bodyAt != std::string::npos && c.in.size() <= kHeadCap) {
      std::string_view body(c.in);
      body.remove_prefix(h.bodyAt);
      if (h.contentLength >= 0) body = body.substr(0, static_cast<size_t>(h.contentLength));
      bool isNull = false;
      if (auto v = JsonId(body, &isNull)) {
        ok = true;
        id = *v;
      } else {
        rejected = isNull;
      }
    }
  }
  if (ok) {
    ++r_.postsOk;
    postUs_.push_back(SampleUs(c.start, now));
  } else if (rejected) {
    ++r_.postsRejected;
  } else {
    ++r_.postsFailed;
  }
  Close(idx);
  handoff_.Push({ok ? id : -1, now});
}

// The streams' engine learns how the posts ended: a copy read before its
// answer was known is counted now, timed from when the answer came.
void LiveEngine::TakeEnded() {
  // postsEnded_ counts every end, but postsOk_ counts an id only the first time, since emplace
  // fails for a repeated id. An early copy's time rc.t - e.t is negative when it came before the
  // answer, and the histogram counts that as 0.
  handoff_.Take(&ended_);
  for (const Handoff::End& e : ended_) {
    ++postsEnded_;
    if (e.id < 0 || !answered_.emplace(e.id, e.t).second) continue;
    ++postsOk_;
    if (auto it = early_.find(e.id); it != early_.end()) {
      for (const Receipt& rc : it->second) Count(rc.idx, rc.t - e.t);
      early_.erase(it);
    }
  }
}

void LiveEngine::OnEvent(int idx, uint32_t events, int64_t now) {
  Conn& c = conns_[idx];
  switch (c.st) {
    case St::Connecting: {
      // The connect error is checked first, so a failed connect is reported even when EPOLLOUT
      // comes with the error.
      if (ConnectError(c.fd) != 0) {
        Fail(idx, now);
      } else if (events & EPOLLOUT) {
        c.st = St::Writing;
        Send(idx, now);
      }
      return;
    }
    case St::Writing: Send(idx, now); return;
    case St::Head:
    case St::Open: ReadStream(idx, now); return;
    case St::Answer: ReadAnswer(idx, now); return;
    case St::Free: return;
  }
}

// Pops deadlines in time order. One for a reused slot (other gen), a free slot or an open stream
// is dropped; any other state past its limit fails.
void LiveEngine::ProcessDeadlines(int64_t now) {
  while (!deadlines_.empty() && deadlines_.front().t <= now) {
    Deadline d = deadlines_.front();
    deadlines_.pop_front();
    Conn& c = conns_[d.idx];
    if (c.gen != d.gen || c.st == St::Free || c.st == St::Open) continue;
    Fail(d.idx, now);
  }
}

void LiveEngine::Poll(int64_t until) {
  PollSlots(ep_, until, [&](int idx, uint32_t gen, uint32_t events, int64_t now) {
    if (idx == kWakeIdx) {
      // Reading the eventfd resets its counter, so the level-triggered event stops firing.
      uint64_t count;
      (void)!read(handoff_.wakeFd, &count, sizeof count);
      return;
    }
    // Drops events for slots out of range or closed since the event's generation.
    if (idx < 0 || static_cast<size_t>(idx) >= conns_.size() || conns_[idx].gen != gen) return;
    OnEvent(idx, events, now);
  });
}

bool LiveEngine::Setup(std::string* error) {
  ep_ = OpenEpoll(error);
  return ep_ >= 0;
}

bool LiveEngine::RunPoster(int64_t start, std::string* error) {
  if (!Setup(error)) return false;
  // Post k (from 0) is due at start + k * gap: at 200 posts/s the gap is 5 ms, so post 10 is due
  // at start + 50 ms. Overdue posts all start at once.
  const int64_t gap = static_cast<int64_t>(kSec / o_.postRate);
  for (int64_t now = NowNs(); postsEnded_ < static_cast<uint64_t>(o_.posts); now = NowNs()) {
    ProcessDeadlines(now);
    while (r_.posts < static_cast<uint64_t>(o_.posts) && now >= start + static_cast<int64_t>(r_.posts) * gap)
      StartPost(now);
    int64_t wake = now + kSec;
    if (r_.posts < static_cast<uint64_t>(o_.posts)) wake = std::min(wake, start + static_cast<int64_t>(r_.posts) * gap);
    if (!deadlines_.empty()) wake = std::min(wake, deadlines_.front().t);
    // Polls only while posts are still outstanding.
    if (postsEnded_ < static_cast<uint64_t>(o_.posts)) Poll(wake);
  }
  r_.postLatency = ComputePercentiles(postUs_);
  return true;
}

bool LiveEngine::Run(std::string* error) {
  if (!Setup(error)) return false;
  {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(kWakeIdx);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, handoff_.wakeFd, &ev) != 0) {
      *error = std::string("epoll_ctl: ") + std::strerror(errno);
      return false;
    }
  }
  long fdLimit = 0;
  if (!FileLimit(&fdLimit, error)) return false;
  // Keeps 64 descriptors beyond the streams for posts, epoll and the rest.
  if (o_.streams + 64L > fdLimit) {
    *error = "RLIMIT_NOFILE (" + std::to_string(fdLimit) + ") too low for " + std::to_string(o_.streams) +
             " streams (raise it with ulimit -n)";
    return false;
  }
  streamRequest_ = "GET " + o_.path + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
                   "\r\nUser-Agent: loadgen\r\nAccept: text/event-stream\r\n\r\n";
  // Falls back to 100 ticks per second when sysconf gives none.
  r_.clkTck = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  // The stream slots are indices 0 to streams - 1.
  conns_.resize(static_cast<size_t>(o_.streams));

  const int64_t t0 = NowNs();
  r_.before = SampleServer(o_.serverPid);

  // Open the streams, a batch pending at a time: a burst would overflow the
  // listen queue and cost each dropped SYN a retry after a second.
  const int64_t openEnd = t0 + static_cast<int64_t>(o_.openLimit * kSec);
  int64_t now = t0;
  // Runs until the open limit, or until every stream has started and none is still opening.
  while (now < openEnd && (nextStream_ < o_.streams || opening_ > 0)) {
    ProcessDeadlines(now);
    while (nextStream_ < o_.streams && opening_ < kOpenBatch) StartStream(now);
    int64_t wake = openEnd;
    if (!deadlines_.empty()) wake = std::min(wake, deadlines_.front().t);
    Poll(wake);
    now = NowNs();
  }
  // Streams still opening at the limit are closed and counted failed.
  for (int i = 0; i < o_.streams; ++i)
    if (conns_[i].st != St::Open && conns_[i].st != St::Free) StreamGone(i, false);
  r_.streamsFailed += o_.streams - nextStream_;  // never started within the limit
  // Measured to the last stream opened, or to the loop's end when none opened.
  r_.openSeconds = ((lastOpened_ ? lastOpened_ : now) - t0) / 1e9;

  // Let the opening's work end (kept lines, settings) before measuring.
  const int64_t settleEnd = NowNs() + static_cast<int64_t>(o_.settle * kSec);
  // Polling keeps the streams read while the server settles.
  for (now = NowNs(); now < settleEnd; now = NowNs()) Poll(settleEnd);
  r_.opened = SampleServer(o_.serverPid);
  r_.threadsMax = r_.opened.threads;

  const int64_t postStart = NowNs();
  // Set before the poster starts, so every line read earlier counts as kept.
  posting_ = true;
  // The posts go out from a thread of their own, with its own connections.
  LiveReport posterReport;
  // The poster gets its own report and connections and shares only the Handoff.
  LiveEngine poster(o_, &posterReport, &handoff_);
  std::string posterError;
  bool posterOk = true;
  std::thread posterThread;
  // No poster runs without posts or without an open stream.
  if (o_.posts > 0 && openNow_ > 0)
    posterThread = std::thread([&] { posterOk = poster.RunPoster(postStart, &posterError); });
  int64_t nextSample = postStart + kSec;
  // For example, a churn of 10 per second closes and reopens a stream every 100 ms.
  const int64_t churnGap = o_.churn > 0 ? static_cast<int64_t>(kSec / o_.churn) : 0;
  int64_t nextChurn = churnGap > 0 ? postStart + churnGap : INT64_MAX;
  int64_t windowEnd = 0;
  const int64_t holdEnd = postStart + static_cast<int64_t>(o_.duration * kSec);
  int64_t drainEnd = INT64_MAX;
  for (now = postStart;; now = NowNs()) {
    TakeEnded();
    if (now >= nextSample) {
      ServerSample s = SampleServer(o_.serverPid);
      r_.threadsMax = std::max(r_.threadsMax, s.threads);
      nextSample = now + kSec;
    }
    if (churnGap > 0) {
      // Deadlines matter here only when churning, since only reopened streams add deadlines after
      // the opening.
      ProcessDeadlines(now);
      for (; now >= nextChurn; nextChurn += churnGap) Churn(now);
    }
    int64_t wake = std::min(nextSample, nextChurn);
    if (!deadlines_.empty() && churnGap > 0) wake = std::min(wake, deadlines_.front().t);
    // Three endings: with no posts, hold for the duration; with no poster, stop now; otherwise
    // stop once all is delivered, or at the drain's end after the last post ended.
    if (o_.posts == 0) {
      if (now >= holdEnd) {
        windowEnd = holdEnd;
        break;
      }
      wake = std::min(wake, holdEnd);
    } else if (!posterThread.joinable()) {
      windowEnd = now;  // nobody to deliver to: posting would only fill the server's room
      break;
    } else {
      if (AllDelivered()) {
        windowEnd = now;
        break;
      }
      // The drain clock starts once every post has ended.
      if (postsEnded_ == static_cast<uint64_t>(o_.posts) && drainEnd == INT64_MAX)
        drainEnd = now + static_cast<int64_t>(o_.drain * kSec);
      if (now >= drainEnd) {
        windowEnd = now;
        break;
      }
      wake = std::min(wake, drainEnd);
    }
    Poll(wake);
  }
  if (posterThread.joinable()) posterThread.join();  // it has ended every post by now
  if (!posterOk) {
    *error = posterError;
    return false;
  }
  // The post figures come from the poster's report, since this engine posts nothing itself;
  // retries add to its own.
  r_.posts = posterReport.posts;
  r_.postsOk = posterReport.postsOk;
  r_.postsRejected = posterReport.postsRejected;
  r_.postsFailed = posterReport.postsFailed;
  r_.postLatency = posterReport.postLatency;
  r_.addrRetries += posterReport.addrRetries;
  r_.after = SampleServer(o_.serverPid);
  r_.threadsMax = std::max(r_.threadsMax, r_.after.threads);
  r_.window = (windowEnd - postStart) / 1e9;

  // Copies whose id no answered post ever named.
  for (auto& [id, receipts] : early_) r_.foreign += receipts.size();
  // Expected is open streams at the end times answered posts: 100 streams and 50 posts give 5000,
  // and 4990 received give 10 misses.
  r_.expected = static_cast<uint64_t>(openNow_) * postsOk_;
  r_.misses = r_.expected - aliveGot_;
  for (int i = 0; i < o_.streams; ++i) {
    r_.events += conns_[i].parser.events();
    r_.comments += conns_[i].parser.comments();
  }
  r_.sources = connector_.sources();
  r_.delivery = delivery_.Compute();
  r_.elapsed = (NowNs() - t0) / 1e9;
  return true;
}

}  // namespace

bool RunLive(const Options& options, LiveReport* report, std::string* error) {
  *report = LiveReport{};
  report->options = options;
  Handoff handoff;
  // Non-blocking, so Poll's read of it never waits.
  handoff.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handoff.wakeFd < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  bool ok;
  {
    // The engine is scoped so its descriptors are closed before the eventfd it watches.
    LiveEngine e(options, report, &handoff);
    ok = e.Run(error);
  }
  close(handoff.wakeFd);
  return ok;
}

// The post and delivery lines appear only when posts were asked for, and the server line only when
// the final /proc sample was read.
std::string FormatLiveHuman(const LiveReport& r) {
  const Options& o = r.options;
  std::ostringstream s;
  s << "loadgen live " << o.host << ":" << o.port << o.path << "  streams " << o.streams;
  if (o.posts) s << "  posts " << o.posts << " to " << o.postPath << " at " << Fixed(o.postRate, 1) << "/s";
  s << "\n  streams   " << r.streamsOpen << " open in " << Fixed(r.openSeconds, 2) << " s, " << r.streamsRefused
    << " refused (" << r.streams503 << " with 503), " << r.streamsFailed << " failed, " << r.streamsLost << " lost, "
    << r.churned << " closed to open again (" << r.reopened << " opened); " << r.events << " events, " << r.comments
    << " comments\n";
  if (o.posts) {
    s << "  posts     " << r.posts << " sent, " << r.postsOk << " answered with an id, " << r.postsRejected
      << " rejected, " << r.postsFailed << " failed; answer p50 " << Fixed(r.postLatency.p50, 2) << "  p99 "
      << Fixed(r.postLatency.p99, 2) << "  max " << Fixed(r.postLatency.max, 2) << " ms\n";
    s << "  delivery  " << r.copies << " copies of " << r.expected << " expected, " << r.misses << " missed, "
      << r.duplicates << " duplicates, " << r.foreign << " foreign; p50 " << Fixed(r.delivery.p50, 2) << "  p99 "
      << Fixed(r.delivery.p99, 2) << "  max " << Fixed(r.delivery.max, 2) << " ms\n";
  }
  if (r.after.ok)
    s << "  server    " << Fixed(r.serverCpuUs() / 1000, 1) << " ms CPU over " << Fixed(r.window, 2) << " s ("
      << Fixed(r.cpuPctOfCore(), 2) << " % of a core, " << Fixed(r.cpuUsPerCopy(), 2) << " us per copy); VmRSS "
      << r.before.rssKb << " -> " << r.opened.rssKb << " kB (" << Fixed(r.kibPerStream(), 2)
      << " KiB per stream); threads " << r.before.threads << " -> " << r.opened.threads << ", at most " << r.threadsMax
      << "\n";
  return s.str();
}

// One line of key=value pairs; openings_per_s is 0 when openSeconds is 0.
std::string FormatLiveResult(const LiveReport& r) {
  const Options& o = r.options;
  std::ostringstream s;
  s << "RESULT mode=live port=" << o.port << " path=" << o.path << " streams=" << o.streams
    << " posts_asked=" << o.posts << " post_rate=" << Fixed(o.postRate, 3) << " streams_open=" << r.streamsOpen
    << " streams_refused=" << r.streamsRefused << " streams_503=" << r.streams503
    << " streams_failed=" << r.streamsFailed << " streams_lost=" << r.streamsLost << " churned=" << r.churned
    << " reopened=" << r.reopened << " open_s=" << Fixed(r.openSeconds, 3) << " events=" << r.events
    << " comments=" << r.comments << " posts=" << r.posts << " posts_ok=" << r.postsOk
    << " posts_rejected=" << r.postsRejected << " posts_failed=" << r.postsFailed
    << " post_p50_ms=" << Fixed(r.postLatency.p50, 3) << " post_p99_ms=" << Fixed(r.postLatency.p99, 3)
    << " post_max_ms=" << Fixed(r.postLatency.max, 3) << " copies=" << r.copies << " expected=" << r.expected
    << " misses=" << r.misses << " duplicates=" << r.duplicates << " foreign=" << r.foreign
    << " deliver_p50_ms=" << Fixed(r.delivery.p50, 3) << " deliver_p99_ms=" << Fixed(r.delivery.p99, 3)
    << " deliver_max_ms=" << Fixed(r.delivery.max, 3) << " window=" << Fixed(r.window, 3)
    << " elapsed=" << Fixed(r.elapsed, 3) << " server_read=" << (r.after.ok ? 1 : 0)
    << " server_cpu_us=" << Fixed(r.serverCpuUs(), 0) << " cpu_us_per_copy=" << Fixed(r.cpuUsPerCopy(), 3)
    << " cpu_pct_core=" << Fixed(r.cpuPctOfCore(), 3) << " rss_none_kb=" << r.before.rssKb
    << " rss_open_kb=" << r.opened.rssKb << " kib_per_stream=" << Fixed(r.kibPerStream(), 3)
    << " cpu_us_per_opening=" << Fixed(r.cpuUsPerOpening(), 3)
    << " openings_per_s=" << Fixed(r.openSeconds > 0 ? r.streamsOpen / r.openSeconds : 0, 1)
    << " threads_none=" << r.before.threads << " threads_open=" << r.opened.threads << " threads_max=" << r.threadsMax
    << " addr_retries=" << r.addrRetries << " sources=" << r.sources;
  return s.str();
}

}  // namespace loadgen
