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
  if (Word.exchange(kSet, std::memory_order_acq_rel) != kClearWithSleepers) return;
  if (syscall(SYS_futex, reinterpret_cast<uint32_t*>(&Word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0) < 0) {
    fprintf(stderr, "korimo: futex wake: %s\n", strerror(errno));
    fflush(stderr);
    abort();
  }
}

void TSimpleEvent::ResetEvent() {
  // Sleepers stay marked: only a set event is cleared.
  uint32_t set = kSet;
  Word.compare_exchange_strong(set, kClear, std::memory_order_acq_rel);
}

void TSimpleEvent::WaitFor() { WaitUntil(nullptr); }

bool TSimpleEvent::WaitFor(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  return WaitUntil(&deadline);
}

bool TSimpleEvent::WaitUntil(const std::chrono::steady_clock::time_point* deadline) {
  for (;;) {
    uint32_t v = Word.load(std::memory_order_acquire);
    if (v == kSet) return true;
    // Mark that somebody sleeps, so that the next set wakes it.
    if (v == kClear && !Word.compare_exchange_weak(v, kClearWithSleepers, std::memory_order_acq_rel)) continue;
    timespec left{};
    if (deadline) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now());
      if (ns.count() <= 0) return false;
      left = {static_cast<time_t>(ns.count() / 1000000000), static_cast<long>(ns.count() % 1000000000)};
    }
    FutexWait(Word, kClearWithSleepers, deadline ? &left : nullptr);
  }
}

}  // namespace korimo
