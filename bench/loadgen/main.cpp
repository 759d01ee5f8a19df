// loadgen: load generator for one-request-per-connection HTTP/1.0 servers on loopback.
#include <cstdio>
#include <string>
#include <vector>

#include "Live.h"
#include "Options.h"
#include "Runner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  loadgen::ParseResult parsed = loadgen::ParseArgs(args);
  if (parsed.help) {
    std::fputs(loadgen::Usage().c_str(), stdout);
    return 0;
  }
  // A bad command line prints the reason and the usage and exits with 2; failures of a run below
  // exit with 1.
  if (!parsed.options) {
    std::fprintf(stderr, "loadgen: %s\n%s", parsed.error.c_str(), loadgen::Usage().c_str());
    return 2;
  }
  const loadgen::Options& o = *parsed.options;
  // This mode opens no connections: it only prints a loopback port, and a returned 0 means none
  // was found, giving status 1.
  if (o.freePort) {
    uint16_t port = loadgen::FreeLoopbackPort();
    if (port == 0) return 1;
    std::printf("%u\n", port);
    return 0;
  }
  loadgen::RaiseFileLimit();
  // Live and the default run differ only in the runner and formatters they use; both print the
  // one-line result even when quiet.
  if (o.mode == loadgen::Mode::Live) {
    loadgen::LiveReport live;
    std::string error;
    if (!loadgen::RunLive(o, &live, &error)) {
      std::fprintf(stderr, "loadgen: %s\n", error.c_str());
      return 1;
    }
    // Quiet drops only the human-readable report; the machine-readable line below is always
    // printed on success.
    if (!o.quiet) std::fputs(loadgen::FormatLiveHuman(live).c_str(), stdout);
    std::printf("%s\n", loadgen::FormatLiveResult(live).c_str());
    return 0;
  }
  loadgen::Report report;
  std::string error;
  if (!loadgen::Run(o, &report, &error)) {
    std::fprintf(stderr, "loadgen: %s\n", error.c_str());
    return 1;
  }
  if (!o.quiet) std::fputs(loadgen::FormatHuman(report).c_str(), stdout);
  std::printf("%s\n", loadgen::FormatResult(report).c_str());
  return 0;
}
