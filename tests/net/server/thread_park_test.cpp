// Platform threads that outlive their thread objects: a parked thread runs
// the next object and ends when idle; the close sequence ends what is
// parked; thousands of connections in bursts beyond the worker cache leave
// no thread behind, and one at a time the cache alone serves them.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "base/Limits.h"
#include "net/net_support.h"
#include "net/server/ServerSocket.h"
#include "net/server/ThreadPark.h"
#include "net/server/WinSocketStream.h"

namespace korimo {
namespace {

using namespace testing_support;

// Threads of this process that thread objects have named ("korimo...");
// a sanitizer's own threads do not count.
int ThreadsOfThisProcess() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.rfind("korimo", 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

bool ThreadAlive(pid_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Records the platform thread it ran on.
class TRecorder : public TThread {
 public:
  explicit TRecorder(TThreadPark* park) { RunsOn(park); }
  std::atomic<pid_t> Tid{0};

 protected:
  void RunThread() override { Tid = static_cast<pid_t>(syscall(SYS_gettid)); }
};

class ThreadParkTest : public testing::Test {
 protected:
  void SetUp() override {
    RegisterMainThread();
    BaseThreads = ThreadsOfThisProcess();
  }
  void TearDown() override {
    Park.EndAll();
    // Threads that ended by themselves are gone a moment after they say so.
    EXPECT_TRUE(WaitUntil([this] { return ThreadsOfThisProcess() == BaseThreads; }, 30000))
        << ThreadsOfThisProcess() << " threads, " << BaseThreads << " at the start";
  }
  int BaseThreads = 0;
  // The platform threads of the thread objects below.
  TThreadPark Park{&MainQueue()};
};

TEST_F(ThreadParkTest, ParkedThreadRunsALaterObjectAndEndsWhenIdle) {
  Park.SetLimits(kMaxParkedThreads, 60000);
  TRecorder first(&Park);
  ASSERT_TRUE(first.Start());
  first.WaitFor();
  ASSERT_TRUE(WaitUntil([this] { return Park.ParkedCount() == 1; }));
  const uint64_t created = Park.CreatedCount();

  // The next object runs on the same platform thread; none is created.
  // With a short idle time set now, that thread parks once more, then ends.
  Park.SetLimits(kMaxParkedThreads, 20);
  TRecorder second(&Park);
  ASSERT_TRUE(second.Start());
  second.WaitFor();
  EXPECT_EQ(second.Tid.load(), first.Tid.load());
  EXPECT_EQ(Park.CreatedCount(), created);
  EXPECT_TRUE(WaitUntil([this] { return Park.CarrierCount() == 0; }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return !ThreadAlive(first.Tid); }, 30000));

  // With parking off, a thread ends with its object.
  Park.SetLimits(kMaxParkedThreads, 0);
  TRecorder third(&Park);
  ASSERT_TRUE(third.Start());
  third.WaitFor();
  EXPECT_TRUE(WaitUntil([&] { return Park.CarrierCount() == 0 && !ThreadAlive(third.Tid); }, 30000));
  EXPECT_EQ(Park.ParkedCount(), 0);
}

// Records the scheduling class it ran in.
class TClassRecorder : public TThread {
 public:
  TClassRecorder(TThreadPark* park, bool batch) : Batch(batch) { RunsOn(park); }
  std::atomic<pid_t> Tid{0};
  std::atomic<int> Class{-1};

 protected:
  void RunThread() override {
    Tid = static_cast<pid_t>(syscall(SYS_gettid));
    Class = sched_getscheduler(0);
  }
  bool ServesInBatch() const override { return Batch; }

 private:
  const bool Batch;
};

// One parked platform thread runs, in turn, objects of both classes: each
// runs in its own class, whatever the thread ran before.
TEST_F(ThreadParkTest, EachObjectRunsInItsOwnSchedulingClass) {
  Park.SetLimits(kMaxParkedThreads, 60000);
  pid_t tid = 0;
  for (bool batch : {true, true, false, true, false, false}) {
    SCOPED_TRACE(batch ? "batch" : "normal");
    TClassRecorder r(&Park, batch);
    ASSERT_TRUE(r.Start());
    r.WaitFor();
    EXPECT_EQ(r.Class.load(), batch ? SCHED_BATCH : SCHED_OTHER);
    if (tid != 0) {
      EXPECT_EQ(r.Tid.load(), tid) << "not the parked thread";
    }
    tid = r.Tid;
    ASSERT_TRUE(WaitUntil([this] { return Park.ParkedCount() == 1; }));
  }
}

TEST_F(ThreadParkTest, AtMostTheBoundParks) {
  Park.SetLimits(2, 60000);
  std::vector<std::unique_ptr<TRecorder>> objects;
  for (int i = 0; i < 5; ++i) {
    objects.push_back(std::make_unique<TRecorder>(&Park));
    ASSERT_TRUE(objects.back()->Start());
  }
  for (auto& o : objects) o->WaitFor();
  EXPECT_TRUE(WaitUntil([this] { return Park.CarrierCount() <= 2; }, 30000));
  EXPECT_LE(Park.ParkedCount(), 2);
}

// Ends at once and destroys itself, counting its end.
std::atomic<int> gQuickEnded{0};
class TSelfEnding : public TThread {
 public:
  explicit TSelfEnding(TThreadPark* park) {
    RunsOn(park);
    SetDestroyWhenDone(true);
  }
  ~TSelfEnding() override { ++gQuickEnded; }

 protected:
  void RunThread() override {}
};

// EndAll right after many self-owned starts, with long idle times: those
// still queued for a platform thread run and end, and no thread parks
// while the park ends, so it returns without waiting out an idle time.
TEST_F(ThreadParkTest, EndAllRightAfterStartsRunsWhatIsQueuedAndParksNothing) {
  Park.SetLimits(kMaxParkedThreads, 600000);
  gQuickEnded = 0;
  constexpr int kThreads = 64;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE((new TSelfEnding(&Park))->Start());
  Park.EndAll();
  EXPECT_EQ(gQuickEnded.load(), kThreads);
  EXPECT_EQ(Park.CarrierCount(), 0);
  EXPECT_EQ(Park.ParkedCount(), 0);
}

// --- through the connection server: default workers, which close at once ---

// Connects `n` clients at once, each sending a byte as browsers send their
// request at once, and waits until the server has closed each. False when
// one could not connect or was not closed within a minute.
bool Burst(uint16_t port, int n) {
  std::vector<int> fds;
  bool ok = true;
  for (int i = 0; i < n; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0 || send(fd, "x", 1, MSG_NOSIGNAL) != 1) ok = false;
    if (fd >= 0) fds.push_back(fd);
  }
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // The worker closes without reading the byte: a reset or an end.
    if (poll(&p, 1, 60000) != 1 || recv(fd, &c, 1, 0) > 0) ok = false;
    close(fd);
  }
  return ok;
}

class ParkedServerTest : public ThreadParkTest {
 protected:
  void SetUp() override {
    ThreadParkTest::SetUp();
    Server.SetPort(0);
    Server.Loaded();
    Server.SetActive(true);
    ASSERT_TRUE(Server.Active());
    Port = LocalPort(Server.ServerSocket().SockHandle());
  }
  void TearDown() override {
    if (Server.Active()) Server.SetActive(false);
    ThreadParkTest::TearDown();
  }
  TServerWinSocket& Listener() { return Server.ServerSocket(); }
  // Opens the listener again with `getThread` making its workers.
  void ReopenWith(TGetThreadEvent getThread) {
    Server.SetActive(false);
    Server.SetOnGetThread(std::move(getThread));
    Server.SetActive(true);
    Port = LocalPort(Listener().SockHandle());
  }

  TServerSocket Server;
  uint16_t Port = 0;
};

// A worker that holds its connection until the client closes it.
class THoldingWorker : public TServerClientThread {
 public:
  explicit THoldingWorker(TClientSocketPtr c) : TServerClientThread(false, std::move(c)) { StartUnlessSuspended(); }

 protected:
  void ServeConnection() override {
    try {
      TWinSocketStream stream(*ClientSocket(), kStreamReadWaitMs);
      char buf[64];
      while (stream.Receive(buf, sizeof buf, kStreamReadWaitMs).Outcome == TReadOutcome::Data) {
      }
    } catch (const ESocketError&) {
    }
  }
};

// A worker that notes the scheduling class it serves in.
class TRecordingWorker : public TServerClientThread {
 public:
  TRecordingWorker(TClientSocketPtr c, std::atomic<int>& seen) : TServerClientThread(false, std::move(c)), Seen(seen) {
    StartUnlessSuspended();
  }

 protected:
  void ServeConnection() override { Seen = sched_getscheduler(0); }

 private:
  std::atomic<int>& Seen;
};

TEST_F(ParkedServerTest, CloseSequenceEndsEveryWorkerAndWhatIsParked) {
  Listener().ThreadPark().SetLimits(kMaxParkedThreads, 60000);
  ReopenWith(
      [](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& t) { t = new THoldingWorker(std::move(c)); });

  // Three times the cache at once, every one held: twenty workers beyond
  // the cache.
  std::vector<int> clients;
  for (int i = 0; i < 3 * kThreadCacheSize; ++i) {
    int fd = ConnectLoopback(Port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([this] { return Listener().WorkerCount() == 3 * kThreadCacheSize; }));
  for (int fd : clients) close(fd);
  // Those beyond the cache end; their threads wait for more.
  ASSERT_TRUE(WaitUntil([this] { return Listener().WorkerCount() == kThreadCacheSize; }));
  EXPECT_TRUE(WaitUntil([this] { return Listener().ThreadPark().ParkedCount() > 0; }));

  Server.SetActive(false);
  EXPECT_EQ(Listener().WorkerCount(), 0);
  EXPECT_EQ(Listener().ThreadPark().ParkedCount(), 0);
  // The close joined every parked thread: nothing of the server runs.
  EXPECT_EQ(Listener().ThreadPark().CarrierCount(), 0);
}

// The workers serve in the batch class, the accept thread stays normal:
// handing over a connection does not put the accept thread off its core.
TEST_F(ParkedServerTest, WorkersServeInBatchTheAcceptThreadDoesNot) {
  std::atomic<int> workerClass{-1};
  std::atomic<int> acceptClass{-1};
  ReopenWith([&](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& t) {
    acceptClass = sched_getscheduler(0);  // runs on the accept thread
    t = new TRecordingWorker(std::move(c), workerClass);
  });
  ASSERT_TRUE(Burst(Port, 1));
  ASSERT_TRUE(WaitUntil([&] { return workerClass.load() != -1; }));
  EXPECT_EQ(workerClass.load(), SCHED_BATCH);
  EXPECT_EQ(acceptClass.load(), SCHED_OTHER);
}

TEST_F(ParkedServerTest, TenThousandConnectionsInBurstsLeaveNoThread) {
  const uint64_t createdBefore = Listener().ThreadPark().CreatedCount();
  constexpr int kBurst = 2 * kThreadCacheSize + 5;
  int connections = 0;
  while (connections < 10000) {
    ASSERT_TRUE(Burst(Port, kBurst)) << "after " << connections << " connections";
    connections += kBurst;
  }
  const uint64_t created = Listener().ThreadPark().CreatedCount() - createdBefore;
  // Platform threads are made for the busiest moment, not per connection.
  EXPECT_LT(created, static_cast<uint64_t>(connections / 10)) << created << " created";
  EXPECT_LE(Listener().ThreadPark().CarrierCount(), kBurst + 2);
  // Only the cached ones stay (how many were cached depends on how many
  // were busy at once).
  EXPECT_TRUE(WaitUntil([this] { return Listener().WorkerCount() <= kThreadCacheSize; }));

  Server.SetActive(false);
  // The close waited for every platform thread of the listener, those of
  // workers that had just left the list included.
  EXPECT_EQ(Listener().ThreadPark().CarrierCount(), 0);
}

TEST_F(ParkedServerTest, OneAtATimeTheCacheAloneServes) {
  ASSERT_TRUE(Burst(Port, 1));
  const uint64_t created = Listener().ThreadPark().CreatedCount();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Burst(Port, 1)) << "connection " << i;
  EXPECT_EQ(Listener().ThreadPark().CreatedCount(), created);
  EXPECT_EQ(Listener().ThreadPark().ParkedCount(), 0);
  EXPECT_EQ(Listener().WorkerCount(), 1);
}

}  // namespace
}  // namespace korimo
