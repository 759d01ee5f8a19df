// Crowds against the real binary: bursts of browsers connecting at once,
// a post whose browser resets, a crowd of silent connections, one of
// trickling posts, one of browsers sitting on answered connections and one
// of slow downloads at the worker cap. No connect is dropped or reset,
// nothing phantom is posted, threads stay within the cap, and Update and
// Exit still finish.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/Limits.h"
#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

const std::string kPage = "<html><body>page</body></html>\r\n";

// The listen queue of the listener on `port`, as `ss -ltn` shows it (its
// Send-Q); -1 when none is found.
int ListenQueueLimit(int port) {
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  int limit = -1;
  while (fgets(line, sizeof line, p)) {
    char state[32];
    int recvQ = 0, sendQ = 0;
    if (sscanf(line, "%31s %d %d", state, &recvQ, &sendQ) == 3) limit = sendQ;
  }
  pclose(p);
  return limit;
}

int SystemListenQueueMax() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int n = -1;
  f >> n;
  return n;
}

// The server's worker threads, by their name.
long WorkerThreads(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "korimo-worker") ++n;
  }
  return n;
}

// After a test's clients are done: every connection closed, the
// descriptors as at the start, and no worker thread beyond the cached
// ones.
void ExpectBaseline(Server& s, size_t baseDescriptors) {
  const pid_t pid = s->pid();
  EXPECT_TRUE(PollUntil([&] { return ConnectionDescriptors(pid, s.Port) == 0; }, Ms(30000)));
  EXPECT_TRUE(PollUntil([&] { return OpenDescriptors(pid).size() == baseDescriptors; }, Ms(30000)))
      << OpenDescriptors(pid).size() << " descriptors, " << baseDescriptors << " at the start";
  // A worker that has just ended may take a moment to leave.
  EXPECT_TRUE(PollUntil([&] { return WorkerThreads(pid) <= kThreadCacheSize; }, Ms(30000))) << ThreadSummary(pid);
}

size_t StartingDescriptors(Server& s) {
  PollUntil([&] { return ConnectionDescriptors(s->pid(), s.Port) == 0; }, Ms(30000));
  return OpenDescriptors(s->pid()).size();
}

// Segments this socket had to send again (a lost SYN among them).
unsigned Retransmits(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return ~0u;
  return info.tcpi_total_retrans;
}

// 60 browsers connecting in the same instant, five times over: the queue
// holds them all, so none is reset, none has to retry its SYN, and every
// one gets the whole page.
TEST(Crowds, BurstsOfConnectsAreAllTakenAtOnce) {
  TempDir dir;
  dir.AddFile("page.html", kPage);
  Server s = StartServer(dir);
  const size_t baseDescriptors = StartingDescriptors(s);
  EXPECT_EQ(ListenQueueLimit(s.Port), std::min(SystemListenQueueMax(), SOMAXCONN));

  const std::string expected = HtmlReplyHead() + kPage;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Fd> conns;
    for (int i = 0; i < 60; ++i) conns.push_back(Connect(s.Port));  // the handshakes finish in the kernel
    for (Fd& c : conns) {
      SendAll(c.get(), "GET /page.html HTTP/1.0\r\n\r\n");
      shutdown(c.get(), SHUT_WR);
    }
    for (Fd& c : conns) {
      Received r = ReadToClose(c.get(), Ms(30000));
      EXPECT_EQ(r.Error, 0) << strerror(r.Error);
      EXPECT_EQ(r.Bytes, expected);
      EXPECT_EQ(Retransmits(c.get()), 0u);
    }
  }
  ExpectBaseline(s, baseDescriptors);
  EXPECT_EQ(ErrorReports(*s), "");
}

// A browser posts, then resets its connection inside the pause that ends
// the reading (a tab closed right after Send). The post was never
// completed: no line, with a handle or without, and no report.
TEST(Crowds, APostFollowedByAResetAddsNothing) {
  TempDir dir;
  Server s = StartServer(dir);
  const size_t baseDescriptors = StartingDescriptors(s);
  for (const char* body : {"handle=gone&text=phantom", "text=phantom"}) {
    SCOPED_TRACE(body);
    Fd c = Connect(s.Port);
    SendAll(c.get(), PostRequest(body));
    ResetClose(c);
  }
  // Both connections are done with once the server has closed them.
  ASSERT_TRUE(PollUntil([&] { return ConnectionDescriptors(s->pid(), s.Port) == 0; }, Ms(30000)));
  const std::string reply = Exchange(s.Port, PostRequest("handle=kept&text=real"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
  const std::string shown = s->Show();
  EXPECT_EQ(shown.find("phantom"), std::string::npos) << shown;
  EXPECT_NE(shown.find("kept> real"), std::string::npos) << shown;
  ExpectBaseline(s, baseDescriptors);
  EXPECT_EQ(ErrorReports(*s), "");
}

// The peak of a value read from /proc while a test runs.
class PeakSampler {
 public:
  explicit PeakSampler(std::function<long()> read)
      : T([this, read = std::move(read)] {
          while (!Stop.load()) {
            long v = read();
            long p = Peak.load();
            while (v > p && !Peak.compare_exchange_weak(p, v)) {
            }
            poll(nullptr, 0, 1);
          }
        }) {}
  ~PeakSampler() { Finish(); }
  long Finish() {
    Stop = true;
    if (T.joinable()) T.join();
    return Peak.load();
  }

 private:
  std::atomic<bool> Stop{false};
  std::atomic<long> Peak{0};
  std::thread T;
};

std::vector<Fd> OpenSilent(int port, int n) {
  std::vector<Fd> conns;
  for (int i = 0; i < n; ++i) conns.push_back(Connect(port));
  return conns;
}

// With the cap at 32, 100 connections that never send a byte: the server
// holds at most the cap in workers (and a worker or two that is ending), an
// ordinary request is still answered, and Update and Exit finish in the
// middle of it all. Afterwards threads and descriptors are back where they
// started.
TEST(Crowds, SilentConnectionsAtTheCapKeepNobodyOut) {
  constexpr int kCap = 32;
  TempDir dir;
  dir.AddFile("page.html", kPage);
  Server s = StartServer(dir,
                         std::vector<std::string>{"--max-workers", std::to_string(kCap), "--idle-grace-ms", "300"});
  const pid_t pid = s->pid();
  // A started server has its main and accept threads and, from the start
  // check, at most the cached workers of those first connections.
  const size_t baseDescriptors = StartingDescriptors(s);
  const long baseThreads = ThreadCount(pid);
  const std::string expected = HtmlReplyHead() + kPage;
  PeakSampler workers([pid] { return WorkerThreads(pid); });

  // 1. Silent crowd, then an ordinary browser.
  {
    std::vector<Fd> silent = OpenSilent(s.Port, 100);
    EXPECT_EQ(Exchange(s.Port, "GET /page.html HTTP/1.0\r\n\r\n", Ms(60000)), expected);
  }
  // 2. Update with a silent crowd held: every connection goes, the listener
  // reopens on the same port.
  {
    std::vector<Fd> silent = OpenSilent(s.Port, 100);
    ASSERT_TRUE(PollUntil([&] { return ConnectionDescriptors(pid, s.Port) >= kCap; }, Ms(30000)))
        << ConnectionDescriptors(pid, s.Port) << " connections; " << ThreadSummary(pid);
    s->Type("/update");
    ASSERT_TRUE(s->Barrier(Ms(60000))) << ThreadSummary(pid);
    EXPECT_EQ(Exchange(s.Port, "GET /page.html HTTP/1.0\r\n\r\n", Ms(60000)), expected);
  }
  EXPECT_TRUE(PollUntil([&] { return ConnectionDescriptors(pid, s.Port) == 0; }, Ms(30000)));
  EXPECT_TRUE(PollUntil([&] { return ThreadCount(pid) <= baseThreads; }, Ms(30000))) << ThreadSummary(pid);
  EXPECT_TRUE(PollUntil([&] { return OpenDescriptors(pid).size() == baseDescriptors; }, Ms(30000)))
      << OpenDescriptors(pid).size() << " descriptors, " << baseDescriptors << " at the start";
  EXPECT_LE(workers.Finish(), kCap + 2) << "workers beyond the cap";

  // 3. Exit with a silent crowd held.
  std::vector<Fd> silent = OpenSilent(s.Port, 100);
  ASSERT_TRUE(PollUntil([&] { return ConnectionDescriptors(pid, s.Port) >= kCap; }, Ms(30000)));
  s->Type("/quit");
  EXPECT_EQ(s->WaitExit(Ms(60000)), std::optional<int>(0)) << s->Stderr();
  EXPECT_EQ(ErrorReports(*s), "");
}

// Connections that each send `head` at once, then one byte every `every`
// (well inside a post's pause), on a thread of their own, until the server
// ends them or Stop() resets them.
class Tricklers {
 public:
  Tricklers(int port, int n, std::string_view head, Ms every) : Every(every) {
    for (int i = 0; i < n; ++i) {
      Conns.push_back({Connect(port), "", false});
      SendAll(Conns.back().S.get(), head);
    }
    T = std::thread([this] { Run(); });
  }
  ~Tricklers() { Stop(); }

  // Stops trickling and resets the connections still open: a reset ends
  // a request with nothing answered and nothing posted.
  void Stop() {
    Stopping = true;
    if (T.joinable()) T.join();
    for (Conn& c : Conns) {
      if (c.S) ResetClose(c.S);
    }
  }
  // After Stop(): how many the server ended, and how many of all got any
  // byte from it.
  int Ended() const {
    return static_cast<int>(std::count_if(Conns.begin(), Conns.end(), [](const Conn& c) { return c.Ended; }));
  }
  int Answered() const {
    return static_cast<int>(std::count_if(Conns.begin(), Conns.end(), [](const Conn& c) { return !c.Got.empty(); }));
  }

 private:
  struct Conn {
    Fd S;
    std::string Got;
    bool Ended;
  };

  void Run() {
    auto next = Clock::now() + Every;
    while (!Stopping) {
      std::vector<pollfd> fds;
      std::vector<Conn*> open;
      for (Conn& c : Conns) {
        if (c.Ended) continue;
        fds.push_back({c.S.get(), POLLIN, 0});
        open.push_back(&c);
      }
      const auto wait = std::chrono::duration_cast<Ms>(next - Clock::now()).count();
      if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents) Take(*open[i]);
        }
      }
      if (Clock::now() < next) continue;
      next += Every;
      for (Conn* c : open) {
        if (!c->Ended && send(c->S.get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) Take(*c);
      }
    }
  }

  void Take(Conn& c) {
    char buf[4096];
    ssize_t n = recv(c.S.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.Got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      c.Ended = true;  // the server's close, or a reset
      c.S.Reset();
    }
  }

  const Ms Every;
  std::vector<Conn> Conns;
  std::atomic<bool> Stopping{false};
  std::thread T;
};

const std::string kChatView = "GET /scripts/status.cgi HTTP/1.0\r\n\r\n";
// A post's head and the start of its form: were it answered, it would post.
const std::string kTricklingPost =
    "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: 999\r\n\r\nhandle=t&text=phantom";

// The chat view, asked for as a browser does (its sending side open).
Received BrowserChatView(int port) {
  Fd c = Connect(port);
  SendAll(c.get(), kChatView);
  return ReadToClose(c.get(), Ms(60000));
}

// Every connection closed; then the chat as the view shows it.
std::vector<std::string> ChatAfterAllClosed(Server& s) {
  EXPECT_TRUE(PollUntil([&] { return ConnectionDescriptors(s->pid(), s.Port) == 0; }, Ms(30000)));
  return WithoutTimes(ChatLinesOfPage(Get(s.Port, "/scripts/status.cgi")));
}

// With the cap at 8, twelve posts that trickle a byte every 100 ms: at the
// cap the oldest gives way once the request grace time has passed since
// its first byte, so a browser that comes after them all is answered. A
// connection cut so gets no answer and posts nothing.
TEST(Crowds, TricklingPostsAtTheCapGiveWayToABrowser) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-workers", "8", "--request-grace-ms", "300"});
  Tricklers tricklers(s.Port, 12, kTricklingPost, Ms(100));
  Received browser = BrowserChatView(s.Port);
  tricklers.Stop();
  EXPECT_TRUE(browser.Closed && !browser.Error) << Describe(browser);
  EXPECT_EQ(browser.Bytes.rfind("HTTP/1.0 200 ", 0), 0u) << Describe(browser);
  // The four queued behind the cap and the browser took the places of five.
  EXPECT_GE(tricklers.Ended(), 5);
  EXPECT_EQ(tricklers.Answered(), 0);
  EXPECT_EQ(ChatAfterAllClosed(s), std::vector<std::string>{});
  EXPECT_EQ(ErrorReports(*s), "");
}

// A browser's post, sent whole and read at the end of its 2 s pause, is
// never cut, though it is the oldest request at a full cap with
// connections waiting (the default request grace time, 5 s): it is
// answered and posted. The tricklers after it give way in time for a
// browser behind them, who sees that post and nothing else.
TEST(Crowds, APostWithinItsPauseIsNeverCutAtTheCap) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-workers", "8"});
  Fd post = Connect(s.Port);
  SendAll(post.get(), PostRequest("handle=p&text=kept"));
  Tricklers tricklers(s.Port, 11, kTricklingPost, Ms(100));  // seven at the cap, four waiting
  Received browser = BrowserChatView(s.Port);
  Received posted = ReadToClose(post.get(), Ms(60000));
  tricklers.Stop();
  EXPECT_TRUE(posted.Closed && !posted.Error) << Describe(posted);
  EXPECT_EQ(posted.Bytes.rfind("HTTP/1.0 200 ", 0), 0u) << Describe(posted);
  EXPECT_EQ(WithoutTimes(ChatLinesOfPage(browser.Bytes)), std::vector<std::string>{"p> kept"}) << Describe(browser);
  EXPECT_GE(tricklers.Ended(), 4);
  EXPECT_EQ(tricklers.Answered(), 0);
  EXPECT_EQ(ChatAfterAllClosed(s), std::vector<std::string>{"p> kept"});
  EXPECT_EQ(ErrorReports(*s), "");
}

// Clients that each send one whole request at once, with their sending
// side open as a browser's, and then, on a thread of their own, read the
// answer and sit on the connection for `sitFor` after its first byte
// before they close it.
class Sitters {
 public:
  Sitters(int port, int n, std::string_view request, Ms sitFor) : SitFor(sitFor) {
    for (int i = 0; i < n; ++i) Conns.push_back({Connect(port), "", false, 0, Clock::time_point::max()});
    for (Conn& c : Conns) SendAll(c.S.get(), request);
    T = std::thread([this] { Run(); });
  }
  ~Sitters() {
    Stopping = true;
    if (T.joinable()) T.join();
  }
  bool AllDone() const { return Done.load(); }
  // Once AllDone: those whose answer began as a page should, and those
  // whose connection failed.
  int Answered() const {
    return static_cast<int>(
        std::count_if(Conns.begin(), Conns.end(), [](const Conn& c) { return c.Got.rfind("HTTP/1.0 200 ", 0) == 0; }));
  }
  int Failed() const {
    return static_cast<int>(std::count_if(Conns.begin(), Conns.end(), [](const Conn& c) { return c.Error != 0; }));
  }

 private:
  struct Conn {
    Fd S;
    std::string Got;
    bool Ended = false;  // the server closed it, or it failed
    int Error = 0;
    Clock::time_point LeaveAt = Clock::time_point::max();
  };

  void Run() {
    while (!Stopping) {
      std::vector<pollfd> fds;
      std::vector<Conn*> open;
      auto next = Clock::time_point::max();
      for (Conn& c : Conns) {
        if (!c.S) continue;
        next = std::min(next, c.LeaveAt);
        if (c.Ended) continue;
        fds.push_back({c.S.get(), POLLIN, 0});
        open.push_back(&c);
      }
      if (next == Clock::time_point::max() && open.empty()) break;
      const long long wait = next == Clock::time_point::max()
                                 ? 100
                                 : std::chrono::duration_cast<Ms>(next - Clock::now()).count();
      if (poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 100))) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].revents) Take(*open[i]);
        }
      }
      for (Conn& c : Conns) {
        if (c.S && Clock::now() >= c.LeaveAt) c.S.Reset();
      }
    }
    Done = true;
  }

  void Take(Conn& c) {
    char buf[4096];
    ssize_t n = recv(c.S.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (c.Got.empty()) c.LeaveAt = Clock::now() + SitFor;
      c.Got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      if (n < 0) c.Error = errno;
      c.Ended = true;
      if (c.Got.empty()) c.S.Reset();  // nothing to sit on
    }
  }

  const Ms SitFor;
  std::vector<Conn> Conns;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Done{false};
  std::thread T;
};

// The wait of a browser that asks for the chat view with its sending side
// open, until the first byte of the answer; then it ends its side and
// reads the rest. Fails the test when no whole page comes.
Ms ProbeWait(int port) {
  const auto start = Clock::now();
  Fd c = Connect(port);
  SendAll(c.get(), kChatView);
  EXPECT_TRUE(WaitReadable(c.get(), Ms(60000)));
  const Ms waited = Since(start);
  shutdown(c.get(), SHUT_WR);
  Received r = ReadToClose(c.get(), Ms(60000));
  EXPECT_TRUE(r.Closed && !r.Error) << Describe(r);
  EXPECT_EQ(r.Bytes.rfind("HTTP/1.0 200 ", 0), 0u) << Describe(r);
  return waited;
}

// With the cap at 8, 48 browsers ask for the chat view at once, read it
// and sit on their connections, sending side open, for 2.1 s: more than
// the pause that ends a request and the 2 s drain after it. At the cap a
// whole request is answered without its pause, and a connection whose
// answer has been acknowledged gives way, so a browser coming among them
// is answered about as fast as the turnover of eight workers allows, not
// after the pause and drain of the six rounds queued before it.
TEST(Crowds, BrowsersSittingOnTheirConnectionsAtTheCapKeepNobodyWaiting) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-workers", "8"});
  const std::string request = "GET /scripts/status.cgi HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  Sitters sitters(s.Port, 48, request, Ms(2100));
  std::vector<long long> waits;
  while (!sitters.AllDone() || waits.empty()) waits.push_back(ProbeWait(s.Port).count());
  const long long longest = *std::max_element(waits.begin(), waits.end());
  // Today's order of things keeps the first probe 13 s waiting; the bound
  // leaves room for a slow build on a busy core.
  EXPECT_LT(longest, 1500) << waits.size() << " probes";
  EXPECT_EQ(sitters.Answered(), 48);
  EXPECT_EQ(sitters.Failed(), 0);
  EXPECT_EQ(ErrorReports(*s), "");
}

// Connections that ask for a file with a small receive window and then
// read 512 bytes every `every`, on a thread of their own, until the server
// ends them, they are told to hurry (then they take all that comes), or
// the object goes.
class SlowReaders {
 public:
  SlowReaders(int port, std::string_view request, Ms every) : Port(port), Request(request), Every(every) {
    T = std::thread([this] { Run(); });
  }
  ~SlowReaders() {
    Stopping = true;
    if (T.joinable()) T.join();
  }
  // Another reader, whose request goes out at once.
  void Add() {
    Fd c = ConnectWithReceiveBuffer(Port, 4096);
    SendAll(c.get(), Request);
    std::lock_guard<std::mutex> lock(M);
    Conns.push_back({std::move(c), 0, false});
  }
  // Readers that got at least one byte; readers the server ended.
  int Served() {
    std::lock_guard<std::mutex> lock(M);
    return static_cast<int>(std::count_if(Conns.begin(), Conns.end(), [](const Conn& c) { return c.Bytes > 0; }));
  }
  int Ended() {
    std::lock_guard<std::mutex> lock(M);
    return static_cast<int>(std::count_if(Conns.begin(), Conns.end(), [](const Conn& c) { return c.Ended; }));
  }
  // Readers that ended with fewer than `bytes`.
  int EndedShort(long bytes) {
    std::lock_guard<std::mutex> lock(M);
    return static_cast<int>(
        std::count_if(Conns.begin(), Conns.end(), [bytes](const Conn& c) { return c.Ended && c.Bytes < bytes; }));
  }
  void Hurry() { Hurrying = true; }

 private:
  struct Conn {
    Fd S;
    long Bytes;
    bool Ended;
  };

  void Run() {
    while (!Stopping) {
      {
        std::lock_guard<std::mutex> lock(M);
        const bool hurrying = Hurrying;
        for (Conn& c : Conns) {
          if (c.Ended) continue;
          char buf[65536];
          for (;;) {
            ssize_t n = recv(c.S.get(), buf, hurrying ? sizeof buf : 512, MSG_DONTWAIT);
            if (n > 0) {
              c.Bytes += n;
              if (hurrying) continue;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
              c.Ended = true;
            }
            break;
          }
        }
      }
      poll(nullptr, 0, Hurrying ? 1 : static_cast<int>(Every.count()));
    }
  }

  const int Port;
  const std::string Request;
  const Ms Every;
  std::mutex M;
  std::vector<Conn> Conns;  // under M
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Hurrying{false};
  std::thread T;
};

// With the cap at 8 held by eight readers taking a large file 512 bytes
// every 300 ms (a steady reader, whose sends never stall for the send
// limit), a download that has sent less than 16 KiB within the download
// grace (500 ms here) gives way at the cap, ending quietly where it is: eight
// more such readers come one after the other, each is served, and each
// takes the place of a download that gave way. Read up at last, eight
// downloads end short, and the eight left end whole.
TEST(Crowds, SlowDownloadsAtTheCapGiveWayPastTheirGrace) {
  constexpr int kCap = 8;
  constexpr size_t kFileBytes = 8 << 20;
  TempDir dir;
  dir.AddFile("big.bin", PatternBytes(kFileBytes, 7));
  Server s = StartServer(dir,
                         std::vector<std::string>{"--max-workers", std::to_string(kCap), "--download-grace-ms", "500"});
  SlowReaders readers(s.Port, "GET /big.bin HTTP/1.0\r\n\r\n", Ms(300));
  for (int i = 0; i < kCap; ++i) readers.Add();
  ASSERT_TRUE(PollUntil([&] { return readers.Served() == kCap; }, Ms(30000))) << readers.Served();
  for (int i = 1; i <= kCap; ++i) {
    SCOPED_TRACE(i);
    readers.Add();
    ASSERT_TRUE(PollUntil([&] { return readers.Served() == kCap + i; }, Ms(30000)))
        << readers.Served() << " served, " << readers.Ended() << " ended";
  }
  // What a download cut sent before the cut still reaches its reader.
  readers.Hurry();
  ASSERT_TRUE(PollUntil([&] { return readers.Ended() == 2 * kCap; }, Ms(60000))) << readers.Ended();
  EXPECT_EQ(readers.EndedShort(static_cast<long>(kFileBytes)), kCap);
  EXPECT_EQ(ErrorReports(*s), "");
}

// The soft descriptor limit is raised to the hard one at start-up: the
// default 1024 would end accepting long before the worker cap.
TEST(Crowds, TheDescriptorLimitIsRaisedAtStart) {
  TempDir dir;
  SpawnOptions opt;
  opt.SoftDescriptorLimit = 1024;
  opt.HardDescriptorLimit = 4000;
  Server s = StartServer(dir, opt);
  std::ifstream limits("/proc/" + std::to_string(s->pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    long soft = 0, hard = 0;
    if (sscanf(line.c_str(), "Max open files %ld %ld", &soft, &hard) != 2) continue;
    found = true;
    EXPECT_EQ(soft, 4000) << line;
    EXPECT_EQ(hard, 4000) << line;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace korimo::e2e
