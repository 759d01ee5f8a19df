// The threaded connection server on loopback: a worker per connection, the
// cache of idle workers, the close sequence with workers in every state,
// reopening, a port in use, escaped worker errors, and the life of every
// worker object under churn.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Limits.h"
#include "net/net_support.h"
#include "net/server/ServerSocket.h"
#include "net/server/WinSocketStream.h"

namespace korimo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace testing_support;

// "' API でWindows ソケットエラー: " in code page 932.
const char kApiErrorMiddle[] =
    "' API \x82\xc5"
    "Windows \x83\x5c\x83\x50\x83\x62\x83\x67\x83\x47\x83\x89\x81\x5b: ";
// "使用中のソケットは値を変更できません"
const char kInUse[] =
    "\x8e\x67\x97\x70\x92\x86\x82\xcc\x83\x5c\x83\x50\x83\x62\x83\x67\x82\xcd\x92\x6c\x82\xf0"
    "\x95\xcf\x8d\x58\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";

std::string ApiErrorText(const char* api, int code) {
  return std::string("'") + api + kApiErrorMiddle + std::strerror(code) + " (" + std::to_string(code) + ")";
}

// --- the test workers and their counts ---

std::atomic<int> gConstructed{0}, gDestroyed{0}, gEntered{0}, gPosts{0};
std::mutex gLifeMutex;
std::condition_variable gLifeCond;
std::vector<std::string> gFloodErrors;  // under gLifeMutex

// The answers that drain or download, by the number their request gave:
// the server's end of the connection (-1: none yet), and how the drain or
// the download ended (-1: not yet, 0: by the client, 1: cut at the cap).
constexpr int kTagged = 8;
std::atomic<int> gServerFd[kTagged], gEndedCut[kTagged];

void ResetLives() {
  gConstructed = gDestroyed = gEntered = gPosts = 0;
  for (int i = 0; i < kTagged; ++i) gServerFd[i] = gEndedCut[i] = -1;
  std::lock_guard<std::mutex> lock(gLifeMutex);
  gFloodErrors.clear();
}

// For threads other than the main one.
bool WaitDestroyedOffMain(int count, int ms) {
  std::unique_lock<std::mutex> lock(gLifeMutex);
  return gLifeCond.wait_for(lock, std::chrono::milliseconds(ms), [count] { return gDestroyed >= count; });
}

// Reads one line from the connection; empty when none came whole or the
// connection was closed under the worker.
std::string ReadRequestLine(TServerClientWinSocket& c) {
  std::string text;
  try {
    TWinSocketStream stream(c, kStreamReadWaitMs);
    char buf[kChunkSize];
    while (text.find('\n') == std::string::npos) {
      if (!stream.WaitReadable(kStreamReadWaitMs)) break;
      int n = stream.Read(buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  } catch (const ESocketError&) {
    return "";
  }
  size_t eol = text.find('\n');
  return eol == std::string::npos ? "" : text.substr(0, eol);
}

// A worker that reads one line, tells the listener that its request has
// been read, and acts on it:
//   echo  - answers "worker <its address>"
//   hold  - reads a second line, then answers "held"
//   post  - runs a routine on the main thread, then answers "posted"
//   flood - sends 32 MB, which a client that does not read never takes
//   twice - answers "one" and "two" with a send each
//   drain N - answers "drained", then drains until the client ends its
//             sending side (or the connection is cut)
//   unacked N - answers 64 KiB, more than a client with a small receive
//             buffer takes, then drains as above
//   download N - sends a 32 MiB stream through a small send buffer, which
//             a client that does not read never takes
//   fail / std / abort - raises an ESocketError, a standard error, an EAbort
class TTestWorker : public TServerClientThread {
 public:
  TTestWorker(bool createSuspended, TClientSocketPtr clientSocket)
      : TServerClientThread(createSuspended, std::move(clientSocket)) {
    ++gConstructed;
    StartUnlessSuspended();
  }
  ~TTestWorker() override {
    // Notified under the lock: once the test has taken the lock after
    // seeing the count, no worker touches the condition any more, and the
    // program may end (and destroy it) while the workers' threads wind up.
    std::lock_guard<std::mutex> lock(gLifeMutex);
    ++gDestroyed;
    gLifeCond.notify_all();
  }

 protected:
  void ServeConnection() override {
    ++gEntered;
    TServerClientWinSocket& c = *ClientSocket();
    const std::string line = ReadRequestLine(c);
    c.RequestRead();
    if (line == "echo") {
      char id[64];
      std::snprintf(id, sizeof id, "worker %p\n", static_cast<void*>(this));
      Answer(c, id);
    } else if (line == "post") {
      RunOnMainThread([] {
        if (IsMainThread()) ++gPosts;
      });
      Answer(c, "posted\n");
    } else if (line == "hold") {
      if (!ReadRequestLine(c).empty()) Answer(c, "held\n");
    } else if (line == "twice") {
      Answer(c, "one\n");
      Answer(c, "two\n");
    } else if (line == "flood") {
      try {
        c.SendString(std::string(32 * 1024 * 1024, 'x'));
      } catch (const ESocketError& e) {
        std::lock_guard<std::mutex> lock(gLifeMutex);
        gFloodErrors.push_back(e.message());
      }
    } else if (const int drain = Tag(line, "drain "); drain >= 0) {
      gServerFd[drain] = c.SockHandle();
      Answer(c, "drained\n");
      c.DrainBeforeClose(600000, 1 << 20);
      gEndedCut[drain] = c.WasCut();
    } else if (const int unacked = Tag(line, "unacked "); unacked >= 0) {
      gServerFd[unacked] = c.SockHandle();
      const int room = 1 << 20;  // the whole answer fits in the send buffer
      setsockopt(c.SockHandle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      Answer(c, std::string(64 * 1024, 'u'));
      c.DrainBeforeClose(600000, 1 << 20);
      gEndedCut[unacked] = c.WasCut();
    } else if (const int download = Tag(line, "download "); download >= 0) {
      gServerFd[download] = c.SockHandle();
      // With the client's small window, less than kDownloadProgressBytes
      // fits on the way: the download stalls before that much is sent.
      const int room = 4096;
      setsockopt(c.SockHandle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
      std::unique_ptr<TStream> stream = std::make_unique<TStringStream>(std::string(32 << 20, 'd'));
      c.TransmitStream(stream);
      gEndedCut[download] = c.WasCut();
    } else if (line == "fail") {
      throw ESocketError("worker \x83\x5c failure");
    } else if (line == "std") {
      throw std::runtime_error("plain failure");
    } else if (line == "abort") {
      throw EAbort("quiet");
    }
  }

 private:
  // The number after `command` in `line`; -1 for another command.
  static int Tag(const std::string& line, const std::string& command) {
    if (line.rfind(command, 0) != 0) return -1;
    const int tag = std::atoi(line.c_str() + command.size());
    return tag >= 0 && tag < kTagged ? tag : -1;
  }

  // A connection cut by the server's close is no error of the test's.
  static void Answer(TServerClientWinSocket& c, const std::string& text) {
    try {
      c.SendString(text);
    } catch (const ESocketError&) {
    }
  }
};

void MakeTestWorker(TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& thread) {
  thread = new TTestWorker(false, std::move(c));
}

// The browser's side of one connection. On the main thread its waits serve
// hand-offs.
class TClient {
 public:
  // `receiveBuffer` (bytes; 0 keeps the default) is set before the
  // handshake, so that the window stays that small.
  explicit TClient(uint16_t port, int receiveBuffer = 0) : Fd(Open(port, receiveBuffer)) {}
  ~TClient() {
    if (Fd >= 0) close(Fd);
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return Fd >= 0; }
  void Send(const std::string& text) {
    if (Fd >= 0) send(Fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  void EndSending() {
    if (Fd >= 0) shutdown(Fd, SHUT_WR);
  }
  // Closes at once; with bytes unread, that resets the connection.
  void Close() {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
  // One line without its end; empty when none came within `ms`.
  std::string ReadLine(int ms = 10000) {
    while (Buffer.find('\n') == std::string::npos) {
      if (!ReadSome(ms)) return "";
    }
    size_t eol = Buffer.find('\n');
    std::string line = Buffer.substr(0, eol);
    Buffer.erase(0, eol + 1);
    return line;
  }
  // True when the server closed the connection within `ms`; whatever came
  // before is dropped.
  bool ReadToEof(int ms = 10000) {
    while (ReadSome(ms)) Buffer.clear();
    return Closed;
  }
  // True once at least `bytes` wait unread in the receive queue.
  bool AwaitQueued(int bytes, int ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int queued = 0;
    while (Clock::now() < deadline) {
      ioctl(Fd, FIONREAD, &queued);
      if (queued >= bytes) return true;
      pollfd p{Fd, POLLIN, 0};
      poll(&p, 1, 5);
    }
    return false;
  }

 private:
  // Reads what comes next; false at the close or when `ms` pass.
  bool ReadSome(int ms) {
    if (Fd < 0 || Closed) return false;
    const bool main = IsMainThread();
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
      if (main) MainQueue().ServePending();
      pollfd p[2] = {{Fd, POLLIN, 0}, {MainQueue().WakeFd(), POLLIN, 0}};
      if (poll(p, main ? 2 : 1, 50) <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = recv(Fd, buf, sizeof buf, 0);
      if (n <= 0) {
        Closed = true;  // an orderly close, or a reset
        return false;
      }
      Buffer.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  static int Open(uint16_t port, int receiveBuffer) {
    if (receiveBuffer <= 0) return ConnectLoopback(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  int Fd;
  bool Closed = false;
  std::string Buffer;
};

using Clients = std::vector<std::unique_ptr<TClient>>;

// --- fixture: an open server on a port of the system's choosing ---

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterMainThread();
    ResetLives();
    // Escaped errors, as the program shows them: on the main thread.
    Server.SetHandOff(&MainQueue());
    Server.SetOnWorkerError([this](std::exception_ptr error) {
      MainQueue().RunOnMainThread([&] {
        Reports.push_back(ErrorMessage(error));
        if (!IsMainThread()) ++ReportsOffMain;
      });
    });
    Server.SetPort(0);
    Server.SetOnGetThread(MakeTestWorker);
    Server.Loaded();
    Server.SetActive(true);
    ASSERT_TRUE(Server.Active());
    Port = LocalPort(Listener().SockHandle());
  }

  void TearDown() override {
    Server.SetActive(false);
    EXPECT_EQ(Listener().WorkerCount(), 0);
    EXPECT_EQ(Listener().ClientCount(), 0);
    EXPECT_TRUE(WaitUntil([] { return gDestroyed == gConstructed; }))
        << gConstructed << " workers made, " << gDestroyed << " destroyed";
    { std::lock_guard<std::mutex> lock(gLifeMutex); }  // the last destructor is through
    EXPECT_EQ(ReportsOffMain, 0);
  }

  TServerWinSocket& Listener() { return Server.ServerSocket(); }

  // Closes, lets `configure` change the server while it is closed, and
  // opens it again on a port of the system's choosing (kept in Port).
  void Reopen(const std::function<void()>& configure) {
    Server.SetActive(false);
    configure();
    Server.SetActive(true);
    Port = LocalPort(Listener().SockHandle());
  }

  // Opens again with the worker cap and grace times given.
  void ReopenWithCap(int maxWorkers, int idleGraceMs, int requestGraceMs = kRequestGraceMs,
                     int downloadGraceMs = kDownloadGraceMs) {
    Reopen([&] {
      TServerLimits limits;
      limits.MaxWorkers = maxWorkers;
      limits.IdleGraceMs = idleGraceMs;
      limits.RequestGraceMs = requestGraceMs;
      limits.DownloadGraceMs = downloadGraceMs;
      Server.SetLimits(limits);
    });
  }

  // n connections, each taken by a worker before the next is made: the
  // listen queue holds only five, and a connection beyond it would wait for
  // the client's retry.
  Clients Connect(int n) {
    Clients clients;
    for (int i = 0; i < n; ++i) {
      const int entered = gEntered;
      clients.push_back(std::make_unique<TClient>(Port));
      EXPECT_TRUE(WaitUntil([entered] { return gEntered > entered; }));
    }
    return clients;
  }

  TServerSocket Server;
  uint16_t Port = 0;
  std::vector<std::string> Reports;
  int ReportsOffMain = 0;
};

TEST_F(ServerTest, ElevenConnectionsLeaveTenCachedWorkers) {
  Clients clients = Connect(10);
  ASSERT_TRUE(WaitUntil([] { return gEntered == 10; }));
  EXPECT_EQ(Listener().CachedWorkerCount(), 10);

  // An eleventh while all ten are busy gets a worker of its own...
  TClient extra(Port);
  ASSERT_TRUE(WaitUntil([] { return gEntered == 11; }));
  EXPECT_EQ(Listener().WorkerCount(), 11);
  EXPECT_EQ(Listener().CachedWorkerCount(), 10);
  extra.Send("echo\n");
  std::set<std::string> ids{extra.ReadLine()};
  EXPECT_TRUE(extra.ReadToEof());
  // ...which ends after that one connection.
  ASSERT_TRUE(WaitUntil([this] { return gDestroyed == 1 && Listener().WorkerCount() == 10; }));

  for (auto& c : clients) {
    c->Send("echo\n");
    ids.insert(c->ReadLine());
    EXPECT_TRUE(c->ReadToEof());
  }
  EXPECT_EQ(ids.size(), 11u);
  EXPECT_EQ(ids.count(""), 0u);
  ASSERT_TRUE(WaitUntil([this] { return Listener().IdleWorkerCount() == 10 && Listener().ClientCount() == 0; }));
  EXPECT_EQ(Listener().WorkerCount(), 10);
  EXPECT_EQ(Listener().CachedWorkerCount(), 10);
  EXPECT_EQ(gConstructed, 11);
  EXPECT_EQ(gDestroyed, 1);
}

TEST_F(ServerTest, FirstIdleWorkerIsReused) {
  // Three workers, registered in the order of their connections.
  Clients clients = Connect(3);
  std::vector<std::string> ids;
  for (auto& c : clients) {
    c->Send("echo\n");
    ids.push_back(c->ReadLine());
    EXPECT_TRUE(c->ReadToEof());
  }
  ASSERT_TRUE(WaitUntil([this] { return Listener().IdleWorkerCount() == 3; }));

  for (int round = 0; round < 3; ++round) {
    TClient c(Port);
    c.Send("echo\n");
    EXPECT_EQ(c.ReadLine(), ids[0]);
    EXPECT_TRUE(c.ReadToEof());
    ASSERT_TRUE(WaitUntil([this] { return Listener().IdleWorkerCount() == 3; }));
  }
  // While the first is busy, the next connection goes to the second.
  TClient busy(Port);
  ASSERT_TRUE(WaitUntil([] { return gEntered == 7; }));
  TClient next(Port);
  next.Send("echo\n");
  EXPECT_EQ(next.ReadLine(), ids[1]);
  busy.Send("echo\n");
  EXPECT_EQ(busy.ReadLine(), ids[0]);
  EXPECT_EQ(gConstructed, 3);
}

TEST_F(ServerTest, ReopensOnTheSamePort) {
  Server.SetActive(false);
  // Out of the system's way: the port is let go between the rounds.
  Port = static_cast<uint16_t>(PickStablePort());
  Server.SetPort(Port);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_THROW(Server.SetActive(true));
    ASSERT_TRUE(Server.Active());
    EXPECT_TRUE(Listener().HasAcceptor());
    EXPECT_EQ(LocalPort(Listener().SockHandle()), Port);
    // The server closes each connection first, leaving it in TIME_WAIT.
    for (int i = 0; i < 3; ++i) {
      TClient c(Port);
      c.Send("echo\n");
      EXPECT_NE(c.ReadLine(), "");
      EXPECT_TRUE(c.ReadToEof());
    }
    Server.SetActive(false);
    EXPECT_FALSE(Server.Active());
    EXPECT_FALSE(Listener().HasAcceptor());
    EXPECT_EQ(Listener().WorkerCount(), 0);
  }
}

TEST_F(ServerTest, PortHeldByAnotherListenerRaisesBindError) {
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);

  Server.SetActive(false);
  Server.SetPort(LocalPort(held));
  try {
    Server.SetActive(true);
    ADD_FAILURE() << "opened on a port held by another listener";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.message(), ApiErrorText("bind", EADDRINUSE));
  }
  EXPECT_FALSE(Server.Active());
  EXPECT_FALSE(Listener().HasAcceptor());
  EXPECT_EQ(Listener().SockHandle(), -1);
  close(held);

  // A later open on a free port works.
  Server.SetPort(0);
  ASSERT_NO_THROW(Server.SetActive(true));
  TClient c(LocalPort(Listener().SockHandle()));
  c.Send("echo\n");
  EXPECT_NE(c.ReadLine(), "");
}

TEST_F(ServerTest, EscapedWorkerErrorsAreShownOnMainThreadExceptAbort) {
  struct Case {
    const char* Command;
    std::vector<std::string> Shown;
  };
  const Case cases[] = {
      {"fail", {"worker \x83\x5c failure"}},
      {"std", {"plain failure"}},
      {"abort", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Command);
    Reports.clear();
    const int destroyed = gDestroyed;
    TClient c(Port);
    c.Send(std::string(k.Command) + "\n");
    EXPECT_TRUE(c.ReadToEof());  // closed without an answer
    // The worker ends instead of going back to the cache.
    ASSERT_TRUE(WaitUntil([&] { return gDestroyed == destroyed + 1; }));
    EXPECT_EQ(Reports, k.Shown);
    EXPECT_EQ(Listener().WorkerCount(), 0);
  }
}

// The accept thread may be held up right after starting a worker, long
// enough for the worker to serve its connection and destroy itself: the
// server must not look at that worker any more.
TEST_F(ServerTest, WorkerGoneBeforeItsHandlerReturnsIsLeftAlone) {
  Reopen([this] {
    Server.SetThreadCacheSize(0);  // every worker ends after one connection
    Server.SetOnGetThread([](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& thread) {
      const int destroyed = gDestroyed;
      thread = new TTestWorker(false, std::move(c));
      EXPECT_TRUE(WaitDestroyedOffMain(destroyed + 1, 10000));
    });
  });
  for (int i = 0; i < 3; ++i) {
    TClient c(Port);
    c.Send("echo\n");
    EXPECT_NE(c.ReadLine(), "");
    EXPECT_TRUE(c.ReadToEof());
  }
  EXPECT_TRUE(WaitUntil([this] { return gDestroyed == 3 && Listener().WorkerCount() == 0; }));
}

TEST_F(ServerTest, EveryWorkerIsDestroyedOnceUnderChurn) {
  Server.SetActive(false);
  Port = static_cast<uint16_t>(PickStablePort());  // let go until it opens again
  Server.SetPort(Port);
  Server.SetThreadCacheSize(2);  // most workers end on their own
  Server.SetActive(true);
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> cycles{0}, hung{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TClient c(Port);
        if (c.Connected()) {
          switch ((t + i) % 5) {
            case 0: c.Send("echo\n"); break;
            case 1: c.Send("post\n"); break;
            case 2: c.Send("ec"); break;  // half a line, then gone
            default: break;               // gone at once
          }
          if ((t + i) % 5 < 2 && !c.ReadToEof()) ++hung;
        }
        ++cycles;
      }
    });
  }
  for (int stop : {60, 130}) {
    EXPECT_TRUE(WaitUntil([&] { return cycles >= stop; }, 20000));
    Server.SetActive(false);
    EXPECT_EQ(Listener().WorkerCount(), 0);
    EXPECT_EQ(Listener().ClientCount(), 0);
    Server.SetActive(true);
  }
  EXPECT_TRUE(WaitUntil([&] { return cycles == kThreads * kEach; }, 30000));
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(hung, 0);
  Server.SetActive(false);
  EXPECT_EQ(Listener().WorkerCount(), 0);
  EXPECT_EQ(Listener().ClientCount(), 0);
  EXPECT_TRUE(WaitUntil([] { return gDestroyed == gConstructed; }));
  EXPECT_GT(gConstructed, 2);
}

// --- the close sequence with workers in every state ---

struct CloseCase {
  const char* Name;
  int Idle;     // cached, waiting for a connection
  int Reading;  // waiting for a request line
  int Sending;  // blocked in a send to a client that does not read
  int HandOff;  // waiting in a hand-off that nobody has served yet
};

class ServerCloseTest : public ServerTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(ServerCloseTest, EndsEveryWorker) {
  const CloseCase& k = GetParam();
  const int total = k.Idle + k.Reading + k.Sending + k.HandOff;
  Clients clients = Connect(total);
  ASSERT_TRUE(WaitUntil([&] { return gEntered == total; }));
  auto next = clients.begin();
  for (int i = 0; i < k.Idle; ++i, ++next) {
    (*next)->Send("echo\n");
    EXPECT_NE((*next)->ReadLine(), "");
  }
  ASSERT_TRUE(WaitUntil([&] { return Listener().IdleWorkerCount() == k.Idle; }));
  next += k.Reading;
  for (int i = 0; i < k.Sending; ++i, ++next) {
    (*next)->Send("flood\n");
    ASSERT_TRUE((*next)->AwaitQueued(65536));
  }
  for (int i = 0; i < k.HandOff; ++i, ++next) {
    (*next)->Send("post\n");
    ASSERT_TRUE(AwaitQueuedHandOff());
  }
  EXPECT_EQ(gPosts, 0);

  Server.SetActive(false);
  EXPECT_FALSE(Server.Active());
  EXPECT_FALSE(Listener().HasAcceptor());
  EXPECT_EQ(Listener().SockHandle(), -1);
  EXPECT_EQ(Listener().WorkerCount(), 0);
  EXPECT_EQ(Listener().ClientCount(), 0);
  EXPECT_EQ(gPosts, k.HandOff);  // served during the close
  {
    std::lock_guard<std::mutex> lock(gLifeMutex);
    EXPECT_EQ(gFloodErrors, std::vector<std::string>(k.Sending, ApiErrorText("send", EPIPE)));
  }
  for (auto& c : clients) EXPECT_TRUE(c->ReadToEof());
  EXPECT_TRUE(WaitUntil([&] { return gDestroyed == total; }));
  EXPECT_EQ(gConstructed, total);
  EXPECT_TRUE(Reports.empty());
  EXPECT_EQ(Listener().ThreadCacheSize(), 10);
}

INSTANTIATE_TEST_SUITE_P(States, ServerCloseTest,
                         testing::Values(CloseCase{"Idle", 2, 0, 0, 0}, CloseCase{"Reading", 0, 2, 0, 0},
                                         CloseCase{"Sending", 0, 0, 1, 0}, CloseCase{"HandOff", 0, 0, 0, 2},
                                         CloseCase{"AllAtOnce", 2, 2, 1, 1}),
                         [](const testing::TestParamInfo<CloseCase>& param) { return param.param.Name; });

// --- a worker that has left its listener ---

// A listener in pages of its own, which can be made inaccessible for a
// while, so that any touch of its memory meanwhile faults, in every build
// and not only where a sanitizer watches.
class TFencedServer {
 public:
  TFencedServer() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Size = (sizeof(TServerSocket) + page - 1) / page * page;
    Memory = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    Server = new (Memory) TServerSocket;
  }
  ~TFencedServer() {
    Unfence();
    Server->~TServerSocket();
    munmap(Memory, Size);
  }
  TFencedServer(const TFencedServer&) = delete;
  TFencedServer& operator=(const TFencedServer&) = delete;

  TServerSocket* operator->() { return Server; }
  void Fence() { mprotect(Memory, Size, PROT_NONE); }
  void Unfence() { mprotect(Memory, Size, PROT_READ | PROT_WRITE); }

 private:
  void* Memory = nullptr;
  size_t Size = 0;
  TServerSocket* Server = nullptr;
};

// What the lingering worker and the test tell each other.
struct TLingerState {
  std::mutex M;
  std::condition_variable Cv;
  bool Entered = false;  // the worker's destructor has begun
  bool Fenced = false;   // the test has fenced the listener off
  bool Done = false;     // the worker object has gone entirely
};

// Marks the end of a worker's destruction: as its first base class, it is
// destroyed after TServerClientThread and TThread.
class TDoneMark {
 public:
  explicit TDoneMark(TLingerState& s) : State(s) {}
  ~TDoneMark() {
    std::lock_guard<std::mutex> lock(State.M);
    State.Done = true;
    State.Cv.notify_all();
  }

 protected:
  TLingerState& State;
};

// A worker whose destructor holds on until its listener is fenced off: it
// ends after its one connection, as a worker beyond the cache does, and is
// destroyed on its own thread after it has left WorkerList.
class TLingeringWorker : public TDoneMark, public TServerClientThread {
 public:
  TLingeringWorker(TLingerState& s, TClientSocketPtr c) : TDoneMark(s), TServerClientThread(false, std::move(c)) {
    StartUnlessSuspended();
  }
  ~TLingeringWorker() override {
    std::unique_lock<std::mutex> lock(State.M);
    State.Entered = true;
    State.Cv.notify_all();
    State.Cv.wait(lock, [this] { return State.Fenced; });
  }
};

// True while the thread named `name` waits in the system call `number`.
bool ThreadWaitsIn(const char* name, long number) {
  bool found = false;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream comm(task + "/comm");
      std::string comName;
      if (!std::getline(comm, comName) || comName != name) continue;
      std::ifstream call(task + "/syscall");
      long current = -1;
      if (call >> current && current == number) found = true;
    }
    closedir(d);
  }
  return found;
}

// The close sequence waits for the workers in WorkerList and then for
// every platform thread of the listener. A worker that has left the list
// is still on its way out (its destructor, its thread's end, the park):
// from then on it must not touch the listener, whose memory is fenced off
// while it finishes.
TEST(ServerLifeTest, AWorkerThatHasLeftTheListNeverTouchesTheListenerAgain) {
  RegisterMainThread();
  static TLingerState state;  // outlives the worker's last notification
  {
    std::lock_guard<std::mutex> lock(state.M);
    state.Entered = state.Fenced = state.Done = false;
  }
  TFencedServer server;
  server->SetPort(0);
  server->SetThreadCacheSize(0);  // the worker ends after its connection
  server->SetOnGetThread([](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& thread) {
    thread = new TLingeringWorker(state, std::move(c));
  });
  server->Loaded();
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  TServerWinSocket& listener = server->ServerSocket();
  TThreadPark& park = listener.ThreadPark();  // on the heap, not fenced
  TClient client(LocalPort(listener.SockHandle()));
  EXPECT_TRUE(client.ReadToEof());  // served (with nothing) and closed
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(state.M);
    return state.Entered;
  }));
  EXPECT_EQ(listener.WorkerCount(), 0);
  // The accept thread touches the listener between two waits for
  // connections: fence only once it waits in the next one (nothing held,
  // so with no time limit).
  ASSERT_TRUE(WaitUntil([] {
    return ThreadWaitsIn("korimo-accept", SYS_epoll_wait) || ThreadWaitsIn("korimo-accept", SYS_epoll_pwait);
  }));

  server.Fence();
  {
    std::lock_guard<std::mutex> lock(state.M);
    state.Fenced = true;
  }
  state.Cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(state.M);
    EXPECT_TRUE(state.Cv.wait_for(lock, std::chrono::seconds(30), [] { return state.Done; }));
  }
  // The worker's platform thread has finished with it and parked.
  EXPECT_TRUE(WaitUntil([&] { return park.ParkedCount() == 1; }, 30000));
  server.Unfence();
  server->SetActive(false);
  EXPECT_EQ(park.CarrierCount(), 0);
}

// --- the component's own rules ---

// A handler that raises after building its worker has handed the
// connection over all the same: the worker serves and closes it, and the
// server must not delete it a second time.
TEST_F(ServerTest, HandlerThatRaisesAfterBuildingItsWorkerLosesNothing) {
  Reopen([this] {
    Server.SetOnGetThread([](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*&) {
      new TTestWorker(false, std::move(c));
      throw std::runtime_error("the handler fails late");
    });
  });
  for (int i = 0; i < 3; ++i) {
    TClient c(Port);
    c.Send("echo\n");
    EXPECT_NE(c.ReadLine(), "");
  }
  EXPECT_TRUE(WaitUntil([] { return gEntered == 3; }));
  EXPECT_TRUE(Reports.empty());
}

// At the worker cap a new connection takes the place of, first of all, a
// connection draining after an answer its client has acknowledged; then
// the oldest one silent for the idle grace time; with none such, the oldest
// one still reading its request the request grace time after its first
// data; then a download stalled past the download grace; last a
// connection draining after an answer not yet acknowledged. A connection
// whose request has been read and is being answered otherwise is never
// cut. The cut ones end without an answer (or the rest of it), in that
// order (a cut that has not yet made room may be followed by the next);
// the others are served on.
struct CapCase {
  const char* Name;
  // The connections at the cap, oldest first: 's' silent, 'r' part of a
  // line sent, 'h' a whole request read, its worker holding on, 'a'
  // answered and acknowledged, draining, 'u' answered but not acknowledged
  // (its client takes nothing), draining, 'd' a download its client does
  // not take.
  const char* Held;
  int IdleGraceMs, RequestGraceMs;
  std::vector<int> CutOrder;  // who may give way, first to last
  int DownloadGraceMs = 0;
};

void PrintTo(const CapCase& k, std::ostream* os) { *os << k.Name; }

// TCP states as the kernel numbers them (TCP_INFO's tcpi_state): the end of
// the sending side not yet acknowledged, and acknowledged.
constexpr int kFinWait1 = 4, kFinWait2 = 5;

// The state of the server's end of a connection (TCP_INFO), or -1.
int ServerTcpState(int tag) {
  tcp_info info{};
  socklen_t len = sizeof info;
  const int fd = gServerFd[tag];
  if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  return info.tcpi_state;
}

int ServerUnacknowledged(int tag) {
  int queued = -1;
  const int fd = gServerFd[tag];
  if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

class ServerCapTest : public ServerTest, public testing::WithParamInterface<CapCase> {};

TEST_P(ServerCapTest, TheOldestCandidateGivesWay) {
  const CapCase& k = GetParam();
  const std::string held = k.Held;
  ReopenWithCap(static_cast<int>(held.size()), k.IdleGraceMs, k.RequestGraceMs, k.DownloadGraceMs);
  Clients clients;
  int silent = 0, reading = 0;
  for (char kind : held) {
    const int i = static_cast<int>(clients.size());
    const bool takesNothing = kind == 'u' || kind == 'd';
    clients.push_back(std::make_unique<TClient>(Port, takesNothing ? 4096 : 0));
    ASSERT_TRUE(WaitUntil([i] { return gEntered > i; }));
    const std::string tag = " " + std::to_string(i) + "\n";
    if (kind == 's') ++silent;
    if (kind == 'r') {
      clients.back()->Send("ec");
      ++reading;
    }
    if (kind == 'h') clients.back()->Send("hold\n");
    if (kind == 'a') {
      clients.back()->Send("drain" + tag);
      ASSERT_EQ(clients.back()->ReadLine(), "drained");
      // The end of its sending side acknowledged too.
      ASSERT_TRUE(WaitUntil([i] { return ServerTcpState(i) == kFinWait2; }));
    }
    if (kind == 'u') {
      clients.back()->Send("unacked" + tag);
      // Draining, with most of the answer still unacknowledged.
      ASSERT_TRUE(WaitUntil([i] { return ServerTcpState(i) == kFinWait1 && ServerUnacknowledged(i) > 0; }));
    }
    if (kind == 'd') {
      clients.back()->Send("download" + tag);
      ASSERT_TRUE(clients.back()->AwaitQueued(1));
    }
    // Each in its list, in the order made, before the next comes.
    ASSERT_TRUE(WaitUntil([&] { return Listener().SilentCount() == silent && Listener().ReadingCount() == reading; }));
  }
  ASSERT_EQ(Listener().WorkerCount(), static_cast<int>(held.size()));

  TClient newest(Port);
  newest.Send("echo\n");
  EXPECT_NE(newest.ReadLine(), "") << "no room was made";
  std::vector<int> cut;
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::string("aud").find(held[i]) != std::string::npos) {
      // Not cut, the drain ends with the client's sending side, the
      // download with its reset.
      if (held[i] == 'd') {
        clients[i]->Close();
      } else {
        clients[i]->EndSending();
      }
      ASSERT_TRUE(WaitUntil([i] { return gEndedCut[i] >= 0; }));
      if (gEndedCut[i] == 1) cut.push_back(static_cast<int>(i));
      continue;
    }
    clients[i]->Send(held[i] == 'r' ? "ho\n" : "echo\n");
    const std::string answer = clients[i]->ReadLine();
    if (answer.empty()) {
      cut.push_back(static_cast<int>(i));
      EXPECT_TRUE(clients[i]->ReadToEof());
    } else {
      EXPECT_EQ(answer.rfind(held[i] == 'h' ? "held" : "worker ", 0), 0u) << answer;
    }
  }
  ASSERT_FALSE(cut.empty());
  std::sort(cut.begin(), cut.end(), [&](int a, int b) {
    return std::find(k.CutOrder.begin(), k.CutOrder.end(), a) < std::find(k.CutOrder.begin(), k.CutOrder.end(), b);
  });
  const std::vector<int> expected(k.CutOrder.begin(),
                                  k.CutOrder.begin() + static_cast<long>(std::min(cut.size(), k.CutOrder.size())));
  EXPECT_EQ(cut, expected) << "cut out of order";
  EXPECT_LE(Listener().WorkerCount(), static_cast<int>(held.size()));
}

INSTANTIATE_TEST_SUITE_P(Cuts, ServerCapTest,
                         testing::Values(
                             // Only the silent ones come of age.
                             CapCase{"OldestSilent", "rss", 300, 600000, {1, 2}},
                             // Both kinds are of age at once: every silent one goes first.
                             CapCase{"SilentBeforeReading", "rss", 0, 0, {1, 2, 0}},
                             // A silent connection not of age and a request read stay; the
                             // accept thread wakes when the oldest reading one comes of age.
                             CapCase{"OldestReadingWhenNoneSilentIsOfAge", "shrr", 600000, 500, {2, 3}},
                             // An acknowledged answer goes before anything of age.
                             CapCase{"AnAcknowledgedAnswerFirst", "srda", 0, 0, {3, 0, 1, 2}},
                             // A stalled download after silent and reading ones, an answer not
                             // acknowledged after everything.
                             CapCase{"AnUnacknowledgedAnswerLast", "udsr", 0, 0, {2, 3, 1, 0}},
                             // A stalled download before an answer not acknowledged.
                             CapCase{"AStalledDownloadBeforeAnUnacknowledgedAnswer", "ud", 600000, 600000, {1, 0}},
                             // Nothing else can go: a download within its grace stays, and the
                             // answer not acknowledged goes.
                             CapCase{"AnUnacknowledgedAnswerRatherThanNothing", "hdu", 600000, 600000, {2}, 600000}),
                         [](const testing::TestParamInfo<CapCase>& param) { return param.param.Name; });

// With every worker busy and nobody silent for long, a new connection waits
// in the listen queue, and the close sequence still ends at once: the
// accept thread's wait for room gives way to the close.
TEST_F(ServerTest, CloseEndsAWaitForRoom) {
  ReopenWithCap(2, 600000);
  Clients busy = Connect(2);
  TClient waiting(Port);
  ASSERT_TRUE(waiting.Connected());
  Server.SetActive(false);
  EXPECT_TRUE(waiting.ReadToEof());
  EXPECT_EQ(gEntered, 2);
  Server.SetActive(true);  // and it opens again as before
  EXPECT_TRUE(Server.Active());
}

// Corked, an answer of two sends and the close reach the client as one
// segment: the listener's cork holds in every accepted connection.
TEST_F(ServerTest, CorkedConnectionsSendAnswerAndEndTogether) {
  Reopen([&] { Server.SetCorkConnections(true); });
  for (int i = 0; i < 3; ++i) {  // a new worker, then the cached one
    SCOPED_TRACE(i);
    int fd = ConnectLoopback(Port);
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(send(fd, "twice\n", 6, MSG_NOSIGNAL), 6);
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "one\ntwo\n");
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_data_segs_in, 1u);
    close(fd);
  }
}

TEST(ServerComponentTest, LoadingDefersOpeningAndOpenListenerLocksSettings) {
  RegisterMainThread();
  ResetLives();
  {
    TServerSocket server;
    EXPECT_EQ(server.ThreadCacheSize(), 10);
    server.SetPort(0);
    server.SetOnGetThread(MakeTestWorker);
    server.SetActive(true);
    EXPECT_TRUE(server.Active());                       // recorded while loading...
    EXPECT_EQ(server.ServerSocket().SockHandle(), -1);  // ...not opened
    server.Loaded();
    ASSERT_TRUE(server.Active());
    EXPECT_TRUE(server.ServerSocket().HasAcceptor());

    struct Change {
      const char* Name;
      std::function<void(TServerSocket&)> Apply;
    };
    const Change changes[] = {
        {"port", [](TServerSocket& s) { s.SetPort(8); }},
        {"service", [](TServerSocket& s) { s.SetService("echo"); }},
        {"cork", [](TServerSocket& s) { s.SetCorkConnections(true); }},
        {"limits", [](TServerSocket& s) { s.SetLimits(TServerLimits{}); }},
        {"hand-off", [](TServerSocket& s) { s.SetHandOff(nullptr); }},
        {"bind helper", [](TServerSocket& s) { s.SetBindHelper("/bin/true"); }},
        {"worker factory", [](TServerSocket& s) { s.SetOnGetThread(nullptr); }},
        {"worker errors", [](TServerSocket& s) { s.SetOnWorkerError(nullptr); }},
    };
    for (const Change& change : changes) {
      SCOPED_TRACE(change.Name);
      try {
        change.Apply(server);
        ADD_FAILURE() << "changed while open";
      } catch (const ESocketError& e) {
        EXPECT_EQ(e.message(), kInUse);
      }
    }
    EXPECT_EQ(server.Port(), 0);
    EXPECT_EQ(server.Service(), "");

    // One worker waits in the cache when the component goes.
    TClient c(LocalPort(server.ServerSocket().SockHandle()));
    c.Send("echo\n");
    EXPECT_NE(c.ReadLine(), "");
    ASSERT_TRUE(WaitUntil([&] { return server.ServerSocket().IdleWorkerCount() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([] { return gDestroyed == 1; }));
  EXPECT_EQ(gConstructed, 1);
}

}  // namespace
}  // namespace korimo
