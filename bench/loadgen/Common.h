// What the load generator's two engines (Runner and Live) share: the clock,
// number formatting, nearest-rank percentiles, the descriptor limit, and the
// epoll plumbing of connection slots with the connects that open them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "Options.h"

namespace loadgen {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;
constexpr size_t kReadBuf = 256 * 1024;  // one read's buffer

int64_t NowNs();  // CLOCK_MONOTONIC
// The microseconds from start to now as a latency sample, capped to fit.
uint32_t SampleUs(int64_t startNs, int64_t nowNs);
// v with `digits` digits after the point ("%.*f").
std::string Fixed(double v, int digits);

struct Percentiles {
  uint64_t n = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // milliseconds
};
// Nearest-rank percentiles of samples in microseconds (the vector is reordered).
Percentiles ComputePercentiles(std::vector<uint32_t>& samplesUs);
// Nearest-rank p50, p90 and p99 of n samples, msAt(k) giving the k-th smallest
// (from 0) in milliseconds; the caller fills max. All zero for n == 0.
Percentiles NearestRanks(uint64_t n, const std::function<double(uint64_t k)>& msAt);

// The soft RLIMIT_NOFILE (2^20 when unlimited); false with *error naming
// getrlimit when it cannot be read.
bool FileLimit(long* limit, std::string* error);

// An epoll instance; -1 with *error naming epoll_create1 on failure.
int OpenEpoll(std::string* error);

// Connection slots in epoll: the key holds the slot and its generation, so an
// event for a slot since reused is recognised and dropped.
bool WatchSlot(int ep, int fd, int idx, uint32_t gen, uint32_t events, bool add);
// Waits on ep until `until` (a second at most) and hands each event to
// onEvent(idx, gen, events, now), now read after the wait.
void PollSlots(int ep, int64_t until,
               const std::function<void(int idx, uint32_t gen, uint32_t events, int64_t now)>& onEvent);
// A non-blocking connect's outcome once the socket is writable: 0 or the errno.
int ConnectError(int fd);
// Sends what is left of `data` from *written on (a non-blocking socket):
// 0 once all of it is out, EAGAIN while the socket is full (the rest waits
// for EPOLLOUT), or the errno that broke the connection.
int SendMore(int fd, const std::string& data, size_t* written);

// Opens non-blocking connections to the target from loopback source
// addresses: 127.0.0.1 .. 127.0.0.(sources) from the start, spreading over
// more (up to maxSources) when the system runs out of ports for the current
// ones (EADDRNOTAVAIL). Each such retry counts in *addrRetries.
// Thread contract: used by one thread (each engine has its own).
class Connector {
 public:
  Connector(const Options& o, uint64_t* addrRetries);
  // Each socket's client ports from lo..hi (to provoke exhaustion); 0 = the system's.
  void LimitPorts(int lo, int hi) {
    portLo_ = lo;
    portHi_ = hi;
  }
  // Starts a connect: 0 with *fd set (*done when already connected), or the
  // errno that stopped it. `source` > 0 binds to 127.0.0.(1+source) instead
  // of spreading.
  int Start(int* fd, bool* done, int source = 0);
  int sources() const { return sources_; }

 private:
  sockaddr_in target_{};
  int maxSources_;
  uint64_t& addrRetries_;
  int sources_ = 1, nextSource_ = 0;
  int portLo_ = 0, portHi_ = 0;
};

}  // namespace loadgen
