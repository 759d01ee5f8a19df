// The live mode: N event streams held open, lines posted at a steady rate, and
// the time from each post's answer to each stream's receipt of that line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.h"
#include "Options.h"

namespace loadgen {

// Latencies in 10 us steps up to 10 s, the rest in one bucket: millions of
// copies in a few megabytes. Percentiles give a step's upper edge.
// Thread contract: used by one thread.
class LatencyHistogram {
 public:
  static constexpr int64_t kStepNs = 10000;
  static constexpr size_t kSteps = 1000000;
  void Add(int64_t ns);
  Percentiles Compute() const;
  uint64_t count() const { return n_; }

 private:
  std::vector<uint32_t> buckets_ = std::vector<uint32_t>(kSteps + 1);
  uint64_t n_ = 0;
  int64_t maxNs_ = 0;
};

// What /proc tells of the server at one moment.
struct ServerSample {
  bool ok = false;
  uint64_t cpuTicks = 0;  // utime + stime, all threads
  long rssKb = 0;
  int threads = 0;
};
ServerSample SampleServer(int pid);

struct LiveReport {
  Options options;
  // streams
  int streamsOpen = 0;     // answered 200 with an event stream and held
  int streamsRefused = 0;  // answered something else (503 among them)
  int streams503 = 0;
  int streamsFailed = 0;   // no answer: refused connect, reset, time limit
  int streamsLost = 0;     // closed or broken after opening
  uint64_t churned = 0;    // closed by the load generator to open again (--churn)
  uint64_t reopened = 0;   // ... and opened again
  double openSeconds = 0;  // from the first connect to the last stream answered
  uint64_t events = 0, comments = 0;
  uint64_t addrRetries = 0;
  int sources = 1;
  // posts
  uint64_t posts = 0, postsOk = 0, postsRejected = 0, postsFailed = 0;
  Percentiles postLatency;  // connect start to the whole answer
  // delivery, over the streams open at the end and the posts answered with an id
  uint64_t copies = 0;  // (stream, line) receipts of posted lines
  uint64_t expected = 0;
  uint64_t misses = 0;
  uint64_t duplicates = 0;  // a line id not above the stream's last one
  uint64_t foreign = 0;     // lines during the posts that none of ours was answered with
  Percentiles delivery;     // post's answer to the stream's receipt
  double window = 0;        // s from the first post to the last copy (the hold without posts)
  double elapsed = 0;
  // the server, when --server-pid is given
  ServerSample before, opened, after;  // none open, all open (the window's start), the window's end
  int threadsMax = 0;                  // most threads seen during the window (sampled each second)
  long clkTck = 100;

  double serverCpuUs() const;      // over the window
  double cpuUsPerCopy() const;     // 0 without copies
  double kibPerStream() const;     // (VmRSS with the streams open - before) / streams
  double cpuUsPerOpening() const;  // server CPU from the first connect to the settle's end / streams open
  double cpuPctOfCore() const;     // over the window
};

// Runs the live mode; on a set-up failure returns false with *error filled.
bool RunLive(const Options& options, LiveReport* report, std::string* error);

std::string FormatLiveHuman(const LiveReport& r);
std::string FormatLiveResult(const LiveReport& r);  // one line "RESULT mode=live ..."

}  // namespace loadgen
