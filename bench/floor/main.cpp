// floor: the reference server for the live room's figures (see Floor.h).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include "Floor.h"

namespace {
// Set only after Open has succeeded and before the handlers are installed.
floorsrv::Floor* g_floor = nullptr;
void OnSignal(int) {
  if (g_floor) g_floor->Stop();
}
}  // namespace

int main(int argc, char** argv) {
  // The only accepted form is exactly "--port P".
  if (argc != 3 || std::string(argv[1]) != "--port") {
    std::fprintf(stderr,
                 "usage: floor --port P\n"
                 "  serves GET /scripts/live.cgi (event streams) and POST /scripts/say.cgi on 127.0.0.1:P\n"
                 "  with one thread, until SIGTERM or SIGINT\n");
    return 2;
  }
  // atoi gives 0 for text that is not a number, which the range check rejects.
  int port = std::atoi(argv[2]);
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "floor: bad port %s\n", argv[2]);
    return 2;
  }
  rlimit rl{};
  // Raises the soft descriptor limit to the hard one, since every stream holds a descriptor. A
  // failure is only reported.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::perror("floor: setrlimit");
  }
  floorsrv::Floor floor;
  std::string error;
  if (!floor.Open(static_cast<uint16_t>(port), &error)) {
    std::fprintf(stderr, "floor: %s\n", error.c_str());
    return 1;
  }
  g_floor = &floor;
  // sa_flags stays 0 (no SA_RESTART), so a signal interrupts epoll_wait with EINTR. Run retries it
  // and then sees the stop byte.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (!floor.Run(&error)) {
    std::fprintf(stderr, "floor: %s\n", error.c_str());
    return 1;
  }
  // The counters are read only after Run has returned.
  std::fprintf(stderr, "floor: %llu streams served, %llu posts, %llu copies written\n",
               static_cast<unsigned long long>(floor.streamsServed()), static_cast<unsigned long long>(floor.posts()),
               static_cast<unsigned long long>(floor.copies()));
  return 0;
}
