// Two listeners in one process share nothing: each runs its accept thread
// and workers on platform threads of its own, and closing one ends and
// joins exactly those, while the other goes on serving on its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/net_support.h"
#include "net/server/ServerSocket.h"
#include "net/server/WinSocketStream.h"

namespace korimo {
namespace {

using namespace testing_support;

// The platform threads that served one listener's connections.
struct TServedOn {
  std::mutex M;
  std::set<pid_t> Tids;
  int Served = 0;
};

// Notes its platform thread, then holds the connection until the client
// closes it.
class TNotingWorker : public TServerClientThread {
 public:
  TNotingWorker(TClientSocketPtr c, TServedOn& on) : TServerClientThread(false, std::move(c)), On(on) {
    StartUnlessSuspended();
  }

 protected:
  void ServeConnection() override {
    {
      std::lock_guard<std::mutex> lock(On.M);
      On.Tids.insert(static_cast<pid_t>(syscall(SYS_gettid)));
      ++On.Served;
    }
    try {
      TWinSocketStream stream(*ClientSocket(), 10000);
      char buf[64];
      while (stream.Receive(buf, sizeof buf, 10000).Outcome == TReadOutcome::Data) {
      }
    } catch (const ESocketError&) {
    }
  }

 private:
  TServedOn& On;
};

bool Alive(pid_t tid) {
  struct stat st;
  return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

class TListener {
 public:
  TListener() {
    Server.SetHandOff(&MainQueue());
    Server.SetPort(0);
    Server.SetThreadCacheSize(0);  // every worker ends after its connection
    Server.SetOnGetThread([this](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& t) {
      t = new TNotingWorker(std::move(c), On);
    });
    Server.Loaded();
    Server.ServerSocket().ThreadPark().SetLimits(kMaxParkedThreads, 600000);  // parked ones stay
    Server.SetActive(true);
  }
  // `n` connections held at once, then closed: n workers end and their
  // platform threads park.
  bool Serve(int n) {
    int before;
    {
      std::lock_guard<std::mutex> lock(On.M);
      before = On.Served;
    }
    const uint16_t port = LocalPort(Server.ServerSocket().SockHandle());
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(ConnectLoopback(port));
    const bool all = std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; });
    const bool served = WaitUntil([&] {
      std::lock_guard<std::mutex> lock(On.M);
      return On.Served == before + n;
    });
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    return all && served &&
           WaitUntil([&] { return Park().ParkedCount() >= n && Server.ServerSocket().WorkerCount() == 0; });
  }
  std::set<pid_t> Tids() {
    std::lock_guard<std::mutex> lock(On.M);
    return On.Tids;
  }
  TThreadPark& Park() { return Server.ServerSocket().ThreadPark(); }

  TServedOn On;
  TServerSocket Server;
};

TEST(TwoListeners, EachClosesOnlyItsOwnThreads) {
  RegisterMainThread();
  TListener a, b;
  ASSERT_TRUE(a.Server.Active());
  ASSERT_TRUE(b.Server.Active());
  ASSERT_TRUE(a.Serve(3));
  ASSERT_TRUE(b.Serve(3));
  const std::set<pid_t> aTids = a.Tids(), bTids = b.Tids();
  ASSERT_EQ(aTids.size(), 3u);
  ASSERT_EQ(bTids.size(), 3u);
  for (pid_t t : aTids) EXPECT_EQ(bTids.count(t), 0u) << "a platform thread served both listeners";

  // Closing the first ends and joins its threads, and no other.
  const uint64_t bCreated = b.Park().CreatedCount();
  const int bParked = b.Park().ParkedCount();
  a.Server.SetActive(false);
  EXPECT_EQ(a.Park().CarrierCount(), 0);  // every one ended and joined by the close
  // A joined thread's task leaves the system's list a moment after the join.
  for (pid_t t : aTids)
    EXPECT_TRUE(WaitUntil([t] { return !Alive(t); })) << "thread " << t << " of the closed listener";
  for (pid_t t : bTids) EXPECT_TRUE(Alive(t)) << "thread " << t << " of the open listener";
  EXPECT_EQ(b.Park().ParkedCount(), bParked);

  // The second serves on as before, on its own parked threads.
  ASSERT_TRUE(b.Serve(3));
  EXPECT_EQ(b.Park().CreatedCount(), bCreated);
  EXPECT_EQ(b.Tids(), bTids);

  b.Server.SetActive(false);
  EXPECT_EQ(b.Park().CarrierCount(), 0);
  for (pid_t t : bTids)
    EXPECT_TRUE(WaitUntil([t] { return !Alive(t); })) << "thread " << t << " of the closed listener";
}

}  // namespace
}  // namespace korimo
