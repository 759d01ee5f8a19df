// The lock order as each lock is taken, and the wait's "held exactly once"
// check: what the server's locks may do, and what ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/LockOrder.h"
#include "base/Sync.h"

namespace korimo {
namespace {

// Takes a lock the thread holds once more around `inside`: the analysis
// does not model re-entry, the lock does.
void ReEnter(TCriticalSection& cs, const std::function<void()>& inside) KORIMO_NO_TSA {
  cs.lock();
  inside();
  cs.unlock();
}

struct TRanked {
  TCriticalSection ListenerSocket{TLockRank::ListenerSocket};
  TCriticalSection List{TLockRank::ListGuard};
  TCriticalSection Client{TLockRank::ClientSocket};
  TCriticalSection OtherClient{TLockRank::ClientSocket};
  TMutex Handle{TLockRank::Handle};
  TMutex Feed{TLockRank::LiveFeed};
  TMutex Loop{TLockRank::StreamLoop};
  TMutex Plain;
};

TEST(LockOrder, TheServersPathsKeepTheOrder) {
  TRanked l;
  {
    // The close sequence: everything under the listener's socket lock.
    TLockScope a(l.ListenerSocket);
    TLockScope b(l.List);
    ReEnter(l.List, [&] {
      TLockScope c(l.Client);
      TLockScope d(l.Handle);
      TLockScope e(l.Plain);  // unranked: not looked at
      EXPECT_EQ(LockOrder::HeldCount(), 5);
    });
  }
  EXPECT_EQ(LockOrder::HeldCount(), 0);
  {
    // A send: a connection's lock, then its handle's; two of one rank.
    TLockScope c(l.Client);
    TLockScope o(l.OtherClient);
    TLockScope d(l.Handle);
  }
  {
    // A live stream's opening: the connection's hand-over, the feed's lock,
    // the loop's; the handle lock once the feed's and the loop's are let go.
    TLockScope c(l.Client);
    {
      TLockScope f(l.Feed);
      TLockScope p(l.Loop);
      EXPECT_EQ(LockOrder::HeldCount(), 3);
    }
    TLockScope d(l.Handle);
  }
  {
    // A change of the chat published, on a main thread that waits in the
    // close sequence: the feed's lock, then the loop's.
    TLockScope a(l.ListenerSocket);
    TLockScope b(l.List);
    TLockScope f(l.Feed);
    TLockScope p(l.Loop);
  }
  {
    // Let go in another order than taken.
    l.List.lock();
    l.Client.lock();
    l.List.unlock();
    EXPECT_EQ(LockOrder::HeldCount(), 1);
    l.Client.unlock();
  }
  EXPECT_EQ(LockOrder::HeldCount(), 0);
}

// Takes a plain lock twice: the analysis would refuse it, the check ends
// the process before the thread deadlocks on itself.
void TakeTwice(TMutex& m) KORIMO_NO_TSA {
  m.lock();
  m.lock();
}

struct TAgainstOrder {
  const char* Name;
  void (*Take)(TRanked&);
  const char* Message;
};

TEST(LockOrderDeathTest, ALockTakenAgainstTheOrderEndsTheProcessBeforeItBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TAgainstOrder cases[] = {
      {"ListGuard under a connection's lock",
       [](TRanked& l) {
         TLockScope c(l.Client);
         TLockScope b(l.List);
       },
       "taking a listener's ListGuard while holding a connection's socket lock"},
      {"the listener's socket lock under ListGuard",
       [](TRanked& l) {
         TLockScope b(l.List);
         TLockScope a(l.ListenerSocket);
       },
       "taking a listener's socket lock while holding a listener's ListGuard"},
      {"a connection's lock under a handle lock",
       [](TRanked& l) {
         TLockScope d(l.Handle);
         TLockScope c(l.Client);
       },
       "taking a connection's socket lock while holding a socket's handle lock"},
      {"the feed's lock under the loop's",
       [](TRanked& l) {
         TLockScope p(l.Loop);
         TLockScope f(l.Feed);
       },
       "taking the live feed's lock while holding a stream loop's lock"},
      {"a connection's lock under the feed's",
       [](TRanked& l) {
         TLockScope f(l.Feed);
         TLockScope c(l.Client);
       },
       "taking a connection's socket lock while holding the live feed's lock"},
      {"a plain lock again", [](TRanked& l) { TakeTwice(l.Handle); }, "taking again a socket's handle lock"},
  };
  for (const TAgainstOrder& k : cases) {
    SCOPED_TRACE(k.Name);
    EXPECT_DEATH(
        {
          TRanked l;
          k.Take(l);
        },
        k.Message);
  }
}

TEST(HeldOnceDeathTest, AWaitThatWouldSleepHoldingTheGuardEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TCriticalSection guard{TLockRank::ListGuard};
  {
    TLockScope once(guard);
    guard.RequireHeldOnce("the wait");  // passes
  }
  EXPECT_DEATH(
      {
        TLockScope once(guard);
        ReEnter(guard, [&] { guard.RequireHeldOnce("the wait for room"); });
      },
      "the wait for room must hold its lock exactly once");
  EXPECT_DEATH(guard.RequireHeldOnce("a wait without the lock"), "must hold its lock exactly once");
  // Held by another thread is not held here.
  std::thread other([&] {
    TLockScope held(guard);
    EXPECT_DEATH(std::thread([&] { guard.RequireHeldOnce("elsewhere"); }).join(), "exactly once");
  });
  other.join();
}

}  // namespace
}  // namespace korimo

// The worker's wake-up: a set reaches a waiter already asleep and one that
// comes after it, stays set until reset, and a timed wait gives up.
TEST(SimpleEvent, SetWakesSleepersAndStaysUntilReset) {
  korimo::TSimpleEvent event;
  EXPECT_FALSE(event.WaitFor(1));
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; ++i)
    sleepers.emplace_back([&] {
      event.WaitFor();
      woken.fetch_add(1);
    });
  event.SetEvent();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(event.IsSet());
  EXPECT_TRUE(event.WaitFor(0));
  event.SetEvent();  // already set: no change
  event.ResetEvent();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.WaitFor(5));
  std::thread late([&] { event.SetEvent(); });
  EXPECT_TRUE(event.WaitFor(60000));
  late.join();
}
