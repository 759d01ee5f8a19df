/*
 * A single-threaded epoll HTTP/1.0 server on loopback that holds GET /scripts/live.cgi connections
 * open as server-sent event streams and turns each POST /scripts/say.cgi form into one line event
 * written to every stream. Open builds the stop pipe, the listening socket and the epoll set, and
 * Run then hands readiness to Accept, OnReadable (which calls Handle) and OnWritable, all sharing
 * conns_, which is indexed by descriptor. Write makes one send and parks any remainder in the
 * connection's out buffer until EPOLLOUT. A connection whose write fails is queued in dropped_ and
 * closed only after the event batch, so Broadcast never changes streams_ while it walks it. Stop
 * only writes a byte to the pipe that Run watches.
 */
#include "Floor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace floorsrv {

namespace {

// OnReadable answers 413 and drops the connection once more than 16384 request bytes are buffered.
constexpr size_t kRequestCap = 16 * 1024;  // a request's head and body
// Write queues a connection for dropping when its pending output plus the new bytes would pass 1
// MiB.
constexpr size_t kBacklogCap = 1 << 20;    // bytes held for a stream that does not read
// Run writes a keep-alive comment once this many seconds have passed since the last one;
// epoll_wait's one-second timeout bounds how late it comes.
constexpr int kCommentSeconds = 25;        // a comment to every stream at least this often
// The stop pipe's epoll key: all bits set, so it never equals a nonnegative descriptor widened to
// uint64_t.
constexpr uint64_t kStopTag = ~0ull;

// Reads errno at once, so it must be called before anything else can change errno.
std::string Errno(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The first bytes every stream gets: status and headers with no Content-Length, then a settings
// event with an empty JSON object. Handle appends the kept line events after it.
const char kStreamHead[] =
    "HTTP/1.0 200 Document follows\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "\r\n"
    "event: settings\n"
    "data: {}\n"
    "\n";

// Builds a whole response whose Content-Length is body.size(); for example, the 404 body "not
// found\n" gives Content-Length: 10.
std::string Answer(int code, const char* reason, const std::string& type, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Local wall-clock time as "HH:MM": five characters plus the terminator fit in b.
std::string Now() {
  time_t t = time(nullptr);
  tm local{};
  localtime_r(&t, &local);
  char b[8];
  std::snprintf(b, sizeof b, "%02d:%02d", local.tm_hour, local.tm_min);
  return b;
}

}  // namespace

// Closes every connection still open, then the listener, epoll and both pipe ends, skipping -1 so
// it also works after an Open that failed halfway.
Floor::~Floor() {
  for (auto& c : conns_)
    if (c.fd >= 0) close(c.fd);
  for (int fd : {listen_, ep_, stop_[0], stop_[1]})
    if (fd >= 0) close(fd);
}

std::string Floor::JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Walks the '&'-separated pairs and decodes the first whose key is exactly name. Because the test
// is at <= size, an empty trailing pair is still looked at; after the last pair, at becomes size +
// 1 and the loop ends.
std::string Floor::FormField(const std::string& body, const std::string& name) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(at, end - at);
    // A prefix test on name plus "=", so the field "handle" does not match "handles=x".
    if (pair.rfind(name + "=", 0) == 0) {
      std::string out;
      for (size_t i = name.size() + 1; i < pair.size(); ++i) {
        char c = pair[i];
        // In form encoding '+' stands for a space.
        if (c == '+') {
          out += ' ';
        } else if (c == '%' && i + 2 < pair.size() && std::isxdigit(static_cast<unsigned char>(pair[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(pair[i + 2]))) {
          // A '%' followed by two hex digits inside the pair becomes one byte ("%41" gives 'A')
          // and both digits are skipped. A '%' without two hex digits after it is kept as it is.
          out += static_cast<char>(std::strtol(pair.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          out += c;
        }
      }
      return out;
    }
    at = end + 1;
  }
  // An absent field and a field with an empty value both give "".
  return "";
}

// The id appears both as the event's id: field and inside the JSON data. The data fits on one line
// because JsonString escapes newlines, and "operator" is always false.
std::string Floor::LineEvent(uint64_t id, const std::string& time, const std::string& handle, const std::string& text,
                             const std::string& color) {
  return "event: line\nid: " + std::to_string(id) + "\ndata: {\"id\": " + std::to_string(id) +
         ", \"time\": " + JsonString(time) + ", \"handle\": " + JsonString(handle) + ", \"text\": " + JsonString(text) +
         ", \"color\": " + JsonString(color) + ", \"operator\": false}\n\n";
}

// On any failure it returns false with *error set and leaves the descriptors it already made for
// the destructor to close.
bool Floor::Open(uint16_t port, std::string* error) {
  // Each failure line uses the comma operator: it sets *error, then returns false.
  if (pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return *error = Errno("pipe2"), false;
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return *error = Errno("socket"), false;
  int one = 1;
  if (setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return *error = Errno("setsockopt(SO_REUSEADDR)"), false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return *error = Errno("bind"), false;
  if (listen(listen_, SOMAXCONN) != 0) return *error = Errno("listen"), false;
  socklen_t len = sizeof sa;
  // Reads the bound port back, which is the only way to learn it when port 0 lets the system
  // choose.
  if (getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return *error = Errno("getsockname"), false;
  port_ = ntohs(sa.sin_port);
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return *error = Errno("epoll_create1"), false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The listener's key is its own descriptor, like a connection's, and Run tells it apart by
  // comparing the key with listen_.
  ev.data.u64 = static_cast<uint64_t>(listen_);
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev) != 0) return *error = Errno("epoll_ctl"), false;
  ev.data.u64 = kStopTag;
  // ev is reused, still with EPOLLIN, now carrying the stop tag.
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, stop_[0], &ev) != 0) return *error = Errno("epoll_ctl"), false;
  return true;
}

// Writes one byte to the non-blocking pipe and ignores the result. write is async-signal-safe, so
// a signal handler may call this.
void Floor::Stop() {
  char c = 1;
  (void)!write(stop_[1], &c, 1);
}

// The key is the descriptor itself, which Run uses to index conns_.
bool Floor::Watch(int fd, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<uint64_t>(fd);
  return epoll_ctl(ep_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

bool Floor::Run(std::string* error) {
  epoll_event events[512];
  time_t nextComment = time(nullptr) + kCommentSeconds;
  for (;;) {
    // The one-second timeout lets the keep-alive check run even when nothing happens.
    int n = epoll_wait(ep_, events, 512, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = Errno("epoll_wait");
      return false;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      // Returns at once, leaving the rest of the batch unhandled and the connections open for the
      // destructor. The pipe byte is never read.
      if (tag == kStopTag) return true;
      int fd = static_cast<int>(tag);
      if (fd == listen_) {
        Accept();
        continue;
      }
      // Skips events for descriptors with no live slot; Drop resets a slot's fd to -1.
      if (static_cast<size_t>(fd) >= conns_.size() || conns_[fd].fd != fd) continue;
      if (events[i].events & EPOLLOUT) OnWritable(fd);
      // Checks fd again because OnWritable may have dropped the connection. Pending output goes
      // out before new input is read.
      if (conns_[fd].fd == fd && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) OnReadable(fd);
    }
    // Closes the connections whose writes failed in this batch. The fd check skips an fd queued
    // twice or already dropped.
    for (int fd : dropped_)
      if (conns_[fd].fd == fd) Drop(fd);
    dropped_.clear();
    if (time_t now = time(nullptr); now >= nextComment) {
      Broadcast(": keep-alive\n\n");
      nextComment = now + kCommentSeconds;
    }
  }
}

// Drains the accept queue. When a new descriptor is past the end, conns_ grows to 1024 slots
// beyond it, so conns_[fd] is always in range.
void Floor::Accept() {
  for (;;) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the rest wait in the queue
    if (static_cast<size_t>(fd) >= conns_.size()) conns_.resize(static_cast<size_t>(fd) + 1024);
    // Clears whatever an earlier connection left in this slot.
    conns_[fd] = Conn{};
    conns_[fd].fd = fd;
    // When epoll will not take the descriptor, it is closed and its slot marked free.
    if (!Watch(fd, EPOLLIN, true)) {
      close(fd);
      conns_[fd].fd = -1;
    }
  }
}

// Reads until EAGAIN, and EOF or an error drops the connection. A request's bytes gather in in,
// and Handle runs once per readable burst, after the socket is drained.
void Floor::OnReadable(int fd) {
  Conn& c = conns_[fd];
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Drop(fd);
      return;
    }
    if (c.kind == Kind::Stream) continue;  // a stream's client has nothing more to say
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.size() > kRequestCap) {
      // A request over kRequestCap is answered 413 and dropped.
      Write(fd, Answer(413, "Too Large", "text/plain", "too large\n"));
      Drop(fd);
      return;
    }
  }
  // Skipped when the connection became a stream, or was dropped and reset, during the loop.
  if (c.kind == Kind::Request) Handle(fd);
}

// Acts on a request once it is whole.
void Floor::Handle(int fd) {
  // Handle runs on every readable burst, so it must cope with partial input. It returns with no
  // change until the head's blank line arrives and, for a POST, until the whole body has come.
  Conn& c = conns_[fd];
  size_t headEnd = c.in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return;
  std::string head = c.in.substr(0, headEnd);
  std::string line = head.substr(0, head.find("\r\n"));
  // The lowercased copy is only for finding headers without regard to case; the request line keeps
  // its case for the method and path match.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // The prefix includes the space after the path, so "/scripts/live.cgi?x" does not match. Any
  // other method or path falls through to 404.
  if (line.rfind("GET /scripts/live.cgi ", 0) == 0) {
    // A maxStreams of 0 means no limit.
    if (settings_.maxStreams && streams_.size() >= settings_.maxStreams) {
      Write(fd, Answer(503, "Service Unavailable", "text/plain", "too many streams\n"));
      Drop(fd);
      return;
    }
    c.kind = Kind::Stream;
    // Compares with the number of streams served before this one, so 0 means the first stream and
    // -1 matches none. A deaf stream still gets its opening, since that goes through Write
    // directly.
    c.deaf = static_cast<int64_t>(streamsServed_) == settings_.deafStream;
    c.in.clear();
    // A stream reads no request again, so its buffer is released; OnReadable discards whatever it
    // reads later.
    c.in.shrink_to_fit();
    // streamAt lets Drop remove the stream from streams_ in constant time.
    c.streamAt = streams_.size();
    streams_.push_back(fd);
    ++streamsServed_;
    // The head and every kept event go out in one Write.
    std::string opening = kStreamHead;
    for (const std::string& kept : kept_) opening += kept;
    Write(fd, opening);
    return;
  }
  if (line.rfind("POST /scripts/say.cgi ", 0) == 0) {
    // 17 is the length of "\r\ncontent-length:". strtoul skips the spaces after the colon, and a
    // value that is not a number gives 0.
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
      Write(fd, Answer(411, "Length Required", "text/plain", "length required\n"));
      Drop(fd);
      return;
    }
    size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    // Needs headEnd + 4 + length bytes; for example, a head ending at 100 with length 20 needs
    // 124. Bytes beyond that are ignored.
    if (c.in.size() < headEnd + 4 + length) return;  // the body is still coming
    std::string body = c.in.substr(headEnd + 4, length);
    // With otherPoster, the extra line takes an id first, so the post's own line gets the next
    // one.
    if (settings_.otherPoster) Broadcast(LineEvent(++lastId_, Now(), "other", "not from this client", "Black"));
    // lastId_ counts every id handed out, and posts() reports it.
    uint64_t id = ++lastId_;
    std::string event = LineEvent(id, Now(), FormField(body, "handle"), FormField(body, "text"),
                                  FormField(body, "color"));
    if (settings_.keep) {
      kept_.push_back(event);
      // Keeps the newest settings_.keep events by erasing the oldest from the front. The event is
      // stored before lineTwice doubles it, so an opening repeats each line once.
      if (kept_.size() > settings_.keep) kept_.erase(kept_.begin());
    }
    if (settings_.lineTwice) event += event;
    // By default the answer is written before the line reaches the streams; lineBeforeAnswer
    // reverses the order.
    if (settings_.lineBeforeAnswer) Broadcast(event);
    Write(fd, Answer(200, "Document follows", "application/json", "{\"id\": " + std::to_string(id) + "}"));
    Drop(fd);
    if (!settings_.lineBeforeAnswer) Broadcast(event);
    return;
  }
  // Anything else gets 404 and is closed.
  Write(fd, Answer(404, "Not Found", "text/plain", "not found\n"));
  Drop(fd);
}

// Write never removes anything from streams_; it queues failures in dropped_. Iterating streams_
// here is therefore stable. Deaf streams miss keep-alives too.
void Floor::Broadcast(const std::string& bytes) {
  for (int fd : streams_)
    if (!conns_[fd].deaf) Write(fd, bytes);
}

// One send; what the socket buffer does not take waits for EPOLLOUT.
void Floor::Write(int fd, const std::string& bytes) {
  // copies_ counts every Write to a stream, including openings and keep-alives.
  Conn& c = conns_[fd];
  if (c.kind == Kind::Stream) ++copies_;
  // When output is already waiting, the new bytes go behind it, in order, with no send. Past
  // kBacklogCap the new bytes are discarded and the connection is queued for dropping.
  if (!c.out.empty()) {
    if (c.out.size() + bytes.size() > kBacklogCap) dropped_.push_back(fd);
    else c.out += bytes;
    return;
  }
  // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE.
  ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    dropped_.push_back(fd);
    return;
  }
  // EAGAIN counts as nothing sent.
  size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  if (sent == bytes.size()) return;
  // Keeps the unsent tail from offset sent and adds EPOLLOUT to the interest.
  c.out.assign(bytes, sent);
  if (!Watch(fd, EPOLLIN | EPOLLOUT, false)) dropped_.push_back(fd);
}

// Sends the backlog until it is empty or the socket is full again. An error drops the connection
// at once, since no Broadcast is walking streams_ here.
void Floor::OnWritable(int fd) {
  Conn& c = conns_[fd];
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Drop(fd);
      return;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  // Frees the backlog's memory once it is empty.
  c.out.shrink_to_fit();
  // Goes back to EPOLLIN alone; the level-triggered EPOLLOUT would otherwise keep firing.
  if (!Watch(fd, EPOLLIN, false)) Drop(fd);
}

// Swap-removes a stream: the last entry moves into its place. For example, with streams_ {5, 7,
// 9}, dropping 5 (streamAt 0) leaves {9, 7} with conns_[9].streamAt = 0. Dropping the last entry
// assigns it to itself, then pops it.
void Floor::Drop(int fd) {
  Conn& c = conns_[fd];
  if (c.kind == Kind::Stream) {
    int last = streams_.back();
    streams_[c.streamAt] = last;
    conns_[last].streamAt = c.streamAt;
    streams_.pop_back();
  }
  // Removed from epoll before close, and the slot is reset so fd -1 marks it free for Run's
  // checks.
  epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  c = Conn{};
}

}  // namespace floorsrv
