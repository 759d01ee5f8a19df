#include "base/Sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korimo {

void HeldOnceFailed(const char* where) {
  fprintf(stderr, "korimo: %s must hold its lock exactly once\n", where);
  fflush(stderr);
  abort();
}

namespace {

// FUTEX_WAIT while `word` still holds `expected`; `timeout` is relative
// (null: none). Returns false when the time ran out.
bool FutexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
  long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
  if (r == 0) return true;
  if (errno == EAGAIN || errno == EINTR) return true;  // changed meanwhile, or a signal: look again
  if (errno == ETIMEDOUT) return false;
  fprintf(stderr, "korimo: futex wait: %s\n", strerror(errno));
  fflush(stderr);
  abort();
}

}  // namespace

void TSimpleEvent::SetEvent() {
  // Only the step from clear to set can have waiters to wake.
  if (Signaled.exchange(1, std::memory_order_acq_rel) != 0) return;
  if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Signaled), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0) < 0) {
    fprintf(stderr, "korimo: futex wake: %s\n", strerror(errno));
    fflush(stderr);
    abort();
  }
}

void TSimpleEvent::WaitFor() {
  while (Signaled.load(std::memory_order_acquire) == 0) FutexWait(Signaled, 0, nullptr);
}

bool TSimpleEvent::WaitFor(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (Signaled.load(std::memory_order_acquire) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timespec t{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    FutexWait(Signaled, 0, &t);
  }
  return true;
}

}  // namespace korimo
