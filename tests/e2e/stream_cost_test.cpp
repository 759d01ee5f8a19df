// What an open live page costs the server, whatever its reader does: 600
// pages that never read, in a room of 20 long lines, opened new, returning
// with the oldest kept line's id and with an id of nothing, each cost the
// server's memory a few references (the room's bytes are shared), all stay
// open, and each, once read, reaches the newest line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own memory hides the server's
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kStreams = 600;
constexpr int kWarmStreams = 100;  // opened first: the workers and the pools are there before the count
constexpr std::size_t kLineBytes = 16000;
// What a stream may cost in the server's memory, with what the measure
// itself adds (pages touched by the allocator, the lists' growth).
constexpr long kMostKiBPerStream = 16 + 4;

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A page that reads nothing until told: its window kept small, so that
// the server holds what it cannot send.
struct Silent {
  Fd Socket;
  std::string Seen;  // what was read, up to the newest line's mark, then its end
  bool Reached = false;
};

Fd OpenSilent(int port, const std::string& lastEventId) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::runtime_error(Errno("socket"));
  const int small = 4096;
  setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = Loopback(port);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error(Errno("connect"));
  SendAll(s.get(), "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       (lastEventId.empty() ? std::string() : "Last-Event-ID: " + lastEventId + "\r\n") + "\r\n");
  return s;
}

// Waits until every page has its head, looked at without taking it.
bool AllHaveTheirHead(std::vector<Silent>& pages) {
  static const std::string kHead = "HTTP/1.0 200 ";
  const auto deadline = Clock::now() + Ms(60000);
  for (auto& p : pages) {
    char buf[16];
    for (;;) {
      if (Clock::now() > deadline) return false;
      if (!WaitReadable(p.Socket.get(), Ms(1000))) continue;
      const ssize_t n = recv(p.Socket.get(), buf, kHead.size(), MSG_PEEK);
      if (n <= 0) return false;
      if (static_cast<std::size_t>(n) == kHead.size()) {
        if (std::string(buf, kHead.size()) != kHead) return false;
        break;
      }
    }
  }
  return true;
}

// Reads every page at once until each has the newest line and the
// settings after it. False when one ended first or the time ran out.
bool ReadAllToTheNewest(std::vector<Silent>& pages, const std::string& newest, std::string& why) {
  static const std::string kSettings = "event: settings\n";
  const auto deadline = Clock::now() + Ms(120000);
  std::size_t left = pages.size();
  std::vector<pollfd> fds;
  std::vector<char> buf(64 * 1024);
  while (left > 0) {
    if (Clock::now() > deadline) {
      why = std::to_string(left) + " pages short of the newest line";
      return false;
    }
    fds.clear();
    for (auto& p : pages) fds.push_back({p.Socket.get(), static_cast<short>(p.Reached ? 0 : POLLIN), 0});
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Silent& p = pages[i];
      const ssize_t n = recv(p.Socket.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) {
        why = "page " + std::to_string(i) + " ended (" + (n == 0 ? std::string("in order") : Errno("recv")) + ")";
        return false;
      }
      // Only the end is kept: the mark, then the settings after it.
      p.Seen.append(buf.data(), static_cast<std::size_t>(n));
      const std::size_t mark = p.Seen.find(newest);
      if (mark != std::string::npos && p.Seen.find(kSettings, mark) != std::string::npos) {
        p.Reached = true;
        --left;
        std::string().swap(p.Seen);
      } else if (mark == std::string::npos && p.Seen.size() > newest.size()) {
        p.Seen.erase(0, p.Seen.size() - newest.size());
      }
    }
  }
  return true;
}

TEST(StreamCost, SilentPagesCostTheServerAFewReferencesEachAndAllReachTheNewestLine) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The server keeps descriptors back for its workers besides the streams.
  const rlim_t wanted = 16384;
  if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
    limit.rlim_cur = wanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << Errno("setrlimit");
  }
  if (limit.rlim_cur < wanted) GTEST_SKIP() << "descriptors: " << limit.rlim_cur << " of " << wanted;
  TempDir dir;
  SpawnOptions opt;
  opt.ExtraArgs = {"--max-text", "16384", "--max-streams-per-address", "0"};
  opt.SoftDescriptorLimit = opt.HardDescriptorLimit = wanted;
  Server s = StartServer(dir, opt);
  // 20 long lines; the newest carries a mark of its own.
  for (int i = 0; i < 20; ++i) {
    const std::string mark = i == 19 ? "newest-line" : "line-" + std::to_string(i);
    s->Type(mark + " " + std::string(kLineBytes, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(s->Barrier(Ms(20000)));
  // One page read whole: the oldest kept line's id, and the room's size.
  std::string first;
  {
    Fd probe = OpenSilent(s.Port, "");
    const auto deadline = Clock::now() + Ms(20000);
    char buf[65536];
    while (first.find("event: settings\n", first.find("\"text\":\"newest-line ")) == std::string::npos) {
      ASSERT_TRUE(WaitReadable(probe.get(), std::chrono::duration_cast<Ms>(deadline - Clock::now()))) << first.size();
      const ssize_t n = recv(probe.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << first.substr(0, 300);
      first.append(buf, static_cast<std::size_t>(n));
    }
  }
  EXPECT_GT(first.size(), 20 * kLineBytes);
  std::smatch id;
  ASSERT_TRUE(std::regex_search(first, id, std::regex("\nid: (\\d+)\n")));
  const std::string oldest = id[1];

  struct Case {
    const char* Name;
    std::string LastEventId;
  };
  for (const Case& c : {Case{"a new page", ""}, Case{"returning with the oldest kept line", oldest},
                        Case{"returning with an id of nothing", "x"}}) {
    SCOPED_TRACE(c.Name);
    std::vector<Silent> warm(kWarmStreams), pages(kStreams);
    for (auto& p : warm) p.Socket = OpenSilent(s.Port, c.LastEventId);
    ASSERT_TRUE(AllHaveTheirHead(warm));
    const long before = RssKiB(s->pid());
    for (auto& p : pages) p.Socket = OpenSilent(s.Port, c.LastEventId);
    ASSERT_TRUE(AllHaveTheirHead(pages));
    const long after = RssKiB(s->pid());
    ASSERT_GT(before, 0);
    const double perStream = static_cast<double>(after - before) / kStreams;
    RecordProperty(std::string(c.Name) + " KiB per stream", std::to_string(perStream));
    std::cout << c.Name << ": " << perStream << " KiB of the server's memory per silent stream\n";
    if (!kSanitized) {
      EXPECT_LT(perStream, static_cast<double>(kMostKiBPerStream));
    }
    // Read at last, every one reaches the newest line: none was cut.
    std::string why;
    EXPECT_TRUE(ReadAllToTheNewest(pages, "\"text\":\"newest-line ", why)) << why;
    EXPECT_TRUE(ReadAllToTheNewest(warm, "\"text\":\"newest-line ", why)) << why;
  }
}

}  // namespace
}  // namespace korimo::e2e
