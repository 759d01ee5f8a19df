#include "net/server/ThreadPark.h"

#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/Limits.h"
#include "base/ThreadCheck.h"

namespace korimo {

// A platform thread that runs thread objects one after another. Whoever
// hands it an object (or ends it) posts Wake once, after letting the park's
// mutex go, so that the woken thread does not wait for that mutex; a
// carrier that finds an object handed to it takes that post too before it
// goes on, so no post can reach a carrier that is gone.
// What the park changes of a carrier: reached only through StateOf, which
// requires the park's Mutex.
struct TThreadPark::TCarrierState {
  TThread* Next = nullptr;  // the object to run next
  bool End = false;         // EndAll took it: it ends and is joined there
  uint64_t Epoch = 0;       // the park's epoch when it took its object
  pthread_t Handle{};
};

struct TThreadPark::TCarrier {
  explicit TCarrier(TThreadPark* home) : Home(home) { sem_init(&Wake, 0, 0); }
  ~TCarrier() { sem_destroy(&Wake); }
  TThreadPark* const Home;
  sem_t Wake;
  TCarrierState State;
};

TThreadPark::TCarrierState& TThreadPark::StateOf(TCarrier* c) { return c->State; }

namespace {

// Waits for a post of `sem`, for at most `ms` milliseconds (-1: no limit).
// False when none came.
bool WaitPosted(sem_t& sem, int ms) {
  if (ms < 0) {
    while (sem_wait(&sem) != 0) {
    }
    return true;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += ms / 1000;
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(&sem, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

TThreadPark::TThreadPark(THandOffQueue* handOff)
    : Queue(handOff), MaxParked(kMaxParkedThreads), IdleMs(kParkedIdleMs) {}

TThreadPark::~TThreadPark() { EndAll(); }

bool TThreadPark::NewCarrier(TThread* t) {
  JoinExited();
  auto* c = new TCarrier(this);
  {
    TLockScope lock(Mutex);
    StateOf(c).Next = t;
    StateOf(c).Epoch = Epoch;
    // Counted before it exists: it may have run t to its end before
    // pthread_create returns.
    ++Carriers;
    ++Created;
  }
  pthread_t handle;
  if (CreateThread(&CarrierMain, c, &handle)) return true;
  {
    TLockScope lock(Mutex);
    --Carriers;
    --Created;
  }
  delete c;
  ThreadEnded();  // a wait for the carriers to go sees this one gone
  return false;
}

void* TThreadPark::CarrierMain(void* arg) {
  auto* c = static_cast<TCarrier*>(arg);
  TThreadPark& p = *c->Home;
  p.Mutex.lock();
  p.StateOf(c).Handle = pthread_self();
  for (;;) {
    TThread* t = p.StateOf(c).Next;
    p.StateOf(c).Next = nullptr;
    const uint64_t epoch = p.StateOf(c).Epoch;
    p.Mutex.unlock();
    TThread::Run(t, &p);
    p.Mutex.lock();
    if (!p.Pending.empty()) {
      p.StateOf(c).Next = p.Pending.front();
      p.Pending.pop_front();
      p.StateOf(c).Epoch = p.Epoch;
      continue;
    }
    if (epoch != p.Epoch || p.Ending || p.IdleMs <= 0 || static_cast<int>(p.Parked.size()) >= p.MaxParked) break;
    p.Parked.push_back(c);
    const int idleMs = p.IdleMs;
    p.Mutex.unlock();
    const bool posted = WaitPosted(c->Wake, idleMs);
    p.Mutex.lock();
    if (p.StateOf(c).Next) {
      if (!posted) {
        // Handed an object just as the idle time ran out: its post is
        // on the way.
        p.Mutex.unlock();
        WaitPosted(c->Wake, -1);
        p.Mutex.lock();
      }
      continue;
    }
    if (!p.StateOf(c).End) p.Parked.erase(std::find(p.Parked.begin(), p.Parked.end(), c));
    break;
  }
  --p.Carriers;
  const bool joined = p.StateOf(c).End;  // EndAll joins it and frees c
  // The threads that ended before this one are joined here, so that no
  // more than the last stays unjoined while the park goes on.
  std::vector<pthread_t> earlier;
  if (!joined) {
    earlier.swap(p.Ended);
    p.Exited(p.StateOf(c).Handle);
  }
  p.Mutex.unlock();
  p.Changed.notify_all();
  if (!joined) delete c;
  if (p.Queue) p.Queue->Notify();
  for (pthread_t h : earlier) pthread_join(h, nullptr);
  return nullptr;
}

void* TThreadPark::SpawnerMain(void* arg) {
  NameThread("korimo-spawn");
  auto& p = *static_cast<TThreadPark*>(arg);
  p.Mutex.lock();
  for (;;) {
    if (!p.Pending.empty()) {
      TThread* t = p.Pending.front();
      p.Pending.pop_front();
      p.Mutex.unlock();
      if (!p.NewCarrier(t)) TThread::Abandon(t, &p);
      p.Mutex.lock();
      continue;
    }
    if (p.SpawnerEnd) break;
    const auto idle = std::chrono::milliseconds(std::max(p.IdleMs, 1));
    if (!p.SpawnerWake.wait_for(p.Mutex, idle,
                                [&p]() KORIMO_REQUIRES(p.Mutex) { return !p.Pending.empty() || p.SpawnerEnd; })) {
      break;  // idle
    }
  }
  p.SpawnerAlive = false;
  std::vector<pthread_t> earlier;
  if (!p.SpawnerEnd) {  // else EndAll joins it
    earlier.swap(p.Ended);
    p.Exited(pthread_self());
  }
  p.Mutex.unlock();
  for (pthread_t h : earlier) pthread_join(h, nullptr);
  return nullptr;
}

void TThreadPark::Exited(pthread_t handle) { Ended.push_back(handle); }

void TThreadPark::JoinExited() {
  std::vector<pthread_t> ended;
  {
    TLockScope lock(Mutex);
    if (Ended.empty()) return;
    ended.swap(Ended);
  }
  // Each has let the mutex go for the last time: the joins are short.
  for (pthread_t h : ended) pthread_join(h, nullptr);
}

void TThreadPark::ThreadEnded() {
  { TLockScope lock(Mutex); }
  Changed.notify_all();
  if (Queue) Queue->Notify();
}

void TThreadPark::WaitUntil(const std::function<bool()>& done) {
  if (Queue && IsMainThread()) {
    Queue->WaitServing(done);
    return;
  }
  TLockScope lock(Mutex);
  while (!done()) Changed.wait(Mutex);
}

bool TThreadPark::Start(TThread* t, bool selfOwned) {
  TCarrier* handed = nullptr;
  {
    TLockScope lock(Mutex);
    if (!Parked.empty()) {
      handed = Parked.back();
      Parked.pop_back();
      StateOf(handed).Next = t;
      StateOf(handed).Epoch = Epoch;
    }
  }
  if (handed) {
    // The carrier waits for this post before it runs t: it cannot be gone.
    sem_post(&handed->Wake);
    return true;
  }
  {
    TLockScope lock(Mutex);
    if (selfOwned) {
      Pending.push_back(t);
      if (SpawnerAlive) {
        SpawnerWake.notify_one();
        return true;
      }
      // The spawner is the one thread created here, once per quiet spell
      // (it ends when idle, as parked threads do).
      pthread_t handle;
      if (CreateThread(&SpawnerMain, this, &handle)) {
        SpawnerAlive = true;
        Spawner = handle;
        return true;
      }
      Pending.pop_back();
    }
  }
  return NewCarrier(t);
}

void TThreadPark::EndAll() {
  std::vector<TCarrier*> ending;
  std::vector<pthread_t> handles;
  bool joinSpawner = false;
  pthread_t spawner{};
  {
    TLockScope lock(Mutex);
    ++Epoch;
    Ending = true;  // what still runs ends instead of parking
    ending.swap(Parked);
    for (TCarrier* c : ending) {
      StateOf(c).End = true;
      handles.push_back(StateOf(c).Handle);
    }
    if (SpawnerAlive) {
      SpawnerEnd = true;
      joinSpawner = true;
      spawner = Spawner;
      SpawnerWake.notify_one();
    }
  }
  // These carriers are freed here, after their join: posting them is safe.
  for (TCarrier* c : ending) sem_post(&c->Wake);
  for (pthread_t h : handles) pthread_join(h, nullptr);
  for (TCarrier* c : ending) delete c;
  if (joinSpawner) {
    pthread_join(spawner, nullptr);
    TLockScope lock(Mutex);
    SpawnerEnd = false;
  }
  // The busy ones finish their objects (and any still queued) and end.
  WaitUntil([this] { return Carriers.load() == 0; });
  JoinExited();
  TLockScope lock(Mutex);
  Ending = false;
}

void TThreadPark::SetLimits(int maxParked, int idleMs) {
  TLockScope lock(Mutex);
  MaxParked = maxParked;
  IdleMs = idleMs;
}

int TThreadPark::ParkedCount() {
  TLockScope lock(Mutex);
  return static_cast<int>(Parked.size());
}

int TThreadPark::CarrierCount() { return Carriers.load(); }

uint64_t TThreadPark::CreatedCount() {
  TLockScope lock(Mutex);
  return Created;
}

}  // namespace korimo
