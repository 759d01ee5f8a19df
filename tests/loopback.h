// The loopback address, for every test that opens sockets (loopback only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace korimo::testing_support {

// 127.0.0.1 at `port`.
inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port on 127.0.0.1 that is free now and that the system never hands out
// by itself: it lies below the range the kernel takes ports from for
// port-0 listeners and outgoing connections. A test that lets a port go
// and binds it again (or has a child bind it) cannot lose it in between
// to another test's connection running beside it.
inline int PickStablePort() {
  int low = 32768;  // the kernel's default, if the range cannot be read
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  const int first = 10000;
  if (low <= first + 100) throw std::runtime_error("no ports below the ephemeral range");
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port(first, low - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int candidate = port(pick);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    sockaddr_in a = Loopback(candidate);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (free) return candidate;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

}  // namespace korimo::testing_support
