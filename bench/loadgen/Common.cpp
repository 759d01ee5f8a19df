/*
 * Helpers shared by the load generator's engines: a monotonic clock, microsecond latency samples,
 * nearest-rank percentiles, and epoll keys that pack a slot index with its generation. Connector
 * opens non-blocking TCP connects from loopback source addresses. When a connect fails with
 * EADDRNOTAVAIL, it retries on the next source and widens the set of sources up to maxSources.
 * PollSlots unpacks the keys WatchSlot packed, and the caller compares the generation with its
 * slot's to drop stale events.
 */
#include "Common.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifndef IP_BIND_ADDRESS_NO_PORT
// Defined here only when the system headers lack them.
#define IP_BIND_ADDRESS_NO_PORT 24
#endif
#ifndef IP_LOCAL_PORT_RANGE
#define IP_LOCAL_PORT_RANGE 51
#endif

namespace loadgen {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Whole microseconds, saturated at UINT32_MAX: 1.5 ms (1500000 ns) gives 1500.
uint32_t SampleUs(int64_t startNs, int64_t nowNs) {
  return static_cast<uint32_t>(std::min<int64_t>((nowNs - startNs) / 1000, UINT32_MAX));
}

std::string Fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// The rank is ceil(q * n), clamped to 1..n and made 0-based. For n = 10, p50 takes index 4, p90
// index 8, and p99 (ceil 9.9 = 10) index 9.
Percentiles NearestRanks(uint64_t n, const std::function<double(uint64_t k)>& msAt) {
  Percentiles p;
  p.n = n;
  if (n == 0) return p;
  auto rank = [&](double q) {
    uint64_t k = std::clamp<uint64_t>(static_cast<uint64_t>(std::ceil(q * static_cast<double>(n))), 1, n);
    return msAt(k - 1);
  };
  p.p50 = rank(0.50);
  p.p90 = rank(0.90);
  p.p99 = rank(0.99);
  return p;
}

Percentiles ComputePercentiles(std::vector<uint32_t>& s) {
  // Each nth_element call places the k-th smallest at k and partly reorders the vector, hence the
  // non-const reference.
  Percentiles p = NearestRanks(s.size(), [&](uint64_t k) {
    std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k), s.end());
    return s[k] / 1000.0;
  });
  // The maximum is taken separately, since NearestRanks leaves it 0.
  if (!s.empty()) p.max = *std::max_element(s.begin(), s.end()) / 1000.0;
  return p;
}

bool FileLimit(long* limit, std::string* error) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    *error = std::string("getrlimit: ") + std::strerror(errno);
    return false;
  }
  *limit = rl.rlim_cur == RLIM_INFINITY ? (1L << 20) : static_cast<long>(rl.rlim_cur);
  return true;
}

int OpenEpoll(std::string* error) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) *error = std::string("epoll_create1: ") + std::strerror(errno);
  return ep;
}

bool WatchSlot(int ep, int fd, int idx, uint32_t gen, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  // Low 32 bits hold the slot index, high 32 bits its generation.
  ev.data.u64 = static_cast<uint64_t>(idx) | (static_cast<uint64_t>(gen) << 32);
  return epoll_ctl(ep, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void PollSlots(int ep, int64_t until,
               const std::function<void(int idx, uint32_t gen, uint32_t events, int64_t now)>& onEvent) {
  int64_t now = NowNs();
  // Rounds up to whole milliseconds so the wait does not end before until, with a cap of one
  // second; a deadline already past polls without waiting. Until 2.3 ms away gives 3.
  int ms = until <= now ? 0 : static_cast<int>(std::min<int64_t>((until - now + kMs - 1) / kMs, 1000));
  epoll_event events[512];
  // On failure, including EINTR, n is -1 and no callback runs.
  int n = epoll_wait(ep, events, 512, ms);
  now = NowNs();
  for (int i = 0; i < n; ++i)
    onEvent(static_cast<int>(events[i].data.u64 & 0xffffffffu), static_cast<uint32_t>(events[i].data.u64 >> 32),
            events[i].events, now);
}

int ConnectError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  // If getsockopt itself fails, its errno stands in as the result.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err;
}

// Advances *written as it goes, so a call after EAGAIN resumes where the last one stopped.
// EWOULDBLOCK is reported as EAGAIN, so callers compare against one value.
int SendMore(int fd, const std::string& data, size_t* written) {
  while (*written < data.size()) {
    ssize_t n = send(fd, data.data() + *written, data.size() - *written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    *written += static_cast<size_t>(n);
  }
  return 0;
}

Connector::Connector(const Options& o, uint64_t* addrRetries)
    : maxSources_(o.maxSources), addrRetries_(*addrRetries), sources_(std::max(1, o.sources)) {
  target_.sin_family = AF_INET;
  target_.sin_port = htons(o.port);
  target_.sin_addr = o.addr;
}

// Makes up to sources_ + 1 attempts, each on a fresh socket. An explicit source wins; otherwise
// sources rotate when there are more than one. Source 0 means no bind, and the system picks the
// address.
int Connector::Start(int* out, bool* done, int source) {
  for (int attempt = 0; attempt < sources_ + 1; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (portLo_ > 0) {
      // Packs lo into the low 16 bits and hi into the high 16.
      uint32_t range = static_cast<uint32_t>(portLo_) | (static_cast<uint32_t>(portHi_) << 16);
      if (setsockopt(fd, IPPROTO_IP, IP_LOCAL_PORT_RANGE, &range, sizeof range) != 0) {
        int e = errno;
        close(fd);
        return e;
      }
    }
    int src = source > 0 ? source : sources_ > 1 ? nextSource_++ % sources_ : 0;
    if (src > 0) {
      int one = 1;
      // Lets bind fix only the address and leave the port to connect. The result is ignored.
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(src));
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        close(fd);
        return e;
      }
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
      *done = true;
      *out = fd;
      return 0;
    }
    int e = errno;
    // A pending connect: the caller waits for writability, then asks ConnectError.
    if (e == EINPROGRESS) {
      *done = false;
      *out = fd;
      return 0;
    }
    close(fd);
    // Only EADDRNOTAVAIL is retried. Each retry is counted, and sources_ grows toward maxSources_
    // so the rotation reaches new addresses; an explicit source is retried as it is.
    if (e != EADDRNOTAVAIL) return e;
    ++addrRetries_;
    if (sources_ < maxSources_) ++sources_;
  }
  return EADDRNOTAVAIL;
}

}  // namespace loadgen
