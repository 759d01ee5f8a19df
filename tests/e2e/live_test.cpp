// The live room through real connections: pages that follow the chat as an
// event stream and are told how many read, posts answered at once, streams
// held without a thread each, a slow page sent the room again rather than
// cut, an address's share of streams, and Update and Exit ending every
// stream (resetting those whose bytes wait).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

const std::string kStreamHead =
    "HTTP/1.0 200 Document follows\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";

// A connection to 127.0.0.1 from `from` (another machine of the LAN, as
// the server sees it), with a receive buffer of `receiveBuffer` (0: the
// system's) set before the handshake.
Fd ConnectFrom(int port, const char* from, int receiveBuffer = 0) {
  Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::runtime_error(Errno("socket"));
  if (receiveBuffer > 0) setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local = Loopback(0);
  inet_pton(AF_INET, from, &local.sin_addr);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error(Errno("bind"));
  sockaddr_in a = Loopback(port);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error(Errno("connect"));
  return s;
}

// One open stream, read as its bytes come.
struct Stream {
  Fd Socket;
  std::string Bytes;
  bool Ended = false;

  Stream(int port, const std::string& extraHeaders = "", const char* from = "127.0.0.1", int receiveBuffer = 0)
      : Socket(ConnectFrom(port, from, receiveBuffer)) {
    SendAll(Socket.get(), "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
  }
  // Takes at most `most` bytes of what has come, without waiting.
  void TakeSome(size_t most) {
    std::string buf(most, '\0');
    const ssize_t n = recv(Socket.get(), buf.data(), most, MSG_DONTWAIT);
    if (n > 0) Bytes.append(buf.data(), static_cast<size_t>(n));
    if (n == 0) Ended = true;
  }
  // Reads until `needle` stands in what came after `from`; false when the
  // time ran out or the stream ended first.
  bool WaitFor(const std::string& needle, size_t from = 0, Ms timeout = Ms(10000)) {
    const auto deadline = Clock::now() + timeout;
    while (Bytes.find(needle, from) == std::string::npos) {
      if (Ended) return false;
      const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
      if (left <= Ms(0) || !WaitReadable(Socket.get(), left)) return false;
      char buf[16384];
      const ssize_t n = recv(Socket.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        Ended = true;
        continue;
      }
      Bytes.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the stream's end; true when it ended in order (not reset).
  bool WaitEnd(Ms timeout = Ms(10000)) {
    Received r = ReadToClose(Socket.get(), timeout);
    Bytes += r.Bytes;
    return r.Closed && r.Error == 0;
  }
};

std::string Say(int port, const std::string& body, Ms timeout = Ms(5000)) {
  return Exchange(port,
                  "POST /scripts/say.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/x-www-form-urlencoded;charset=UTF-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body,
                  timeout);
}

std::string JsonBody(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? answer : answer.substr(at + 4);
}

int ThreadCount(pid_t pid) {
  int n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(Live, AStreamOpensWithTheChatThenFollowsEveryChange) {
  TempDir dir;
  Server s = StartServer(dir);
  s->Type("before");
  ASSERT_TRUE(s->Barrier());
  Stream a(s.Port);
  ASSERT_TRUE(a.WaitFor("event: settings\n"));
  // The run's first id: a block of its own, so that ids of an earlier run
  // are not taken for this one's.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(a.Bytes, first, std::regex("\nid: (\\d+)\n"))) << a.Bytes;
  const unsigned long long id1 = std::stoull(first[1]);
  EXPECT_EQ(id1 % 1000, 1u);
  auto id = [&](int n) { return std::to_string(id1 + static_cast<unsigned long long>(n) - 1); };
  EXPECT_EQ(a.Bytes.rfind(kStreamHead + "event: line\nid: " + id(1) + "\ndata: {\"id\":" + id(1) + ",\"time\":\"", 0),
            0u)
      << a.Bytes;
  EXPECT_NE(a.Bytes.find("\"handle\":\"管理者\",\"text\":\"before\",\"color\":\"Black\",\"operator\":true}\n\n"
                         "event: settings\ndata: {\"refresh\":5,\"readonly\":false,\"slow\":0}\n\n"),
            std::string::npos)
      << a.Bytes;

  // A post made at once reaches the open stream: typed & and Japanese with a
  // colour in UTF-8 there, Shift-JIS in the chat view.
  size_t from = a.Bytes.size();
  const std::string answer = Say(s.Port, "handle=%E3%81%91%E3%82%93&text=Tom+%26+Jerry+%E3%81%A0%E3%82%88&color=Green");
  EXPECT_EQ(JsonBody(answer), "{\"id\":" + id(2) + "}") << answer;
  ASSERT_TRUE(a.WaitFor("\n\n", from));
  EXPECT_NE(a.Bytes.find("event: line\nid: " + id(2) + "\ndata: {\"id\":" + id(2) + ",\"time\":\"", from),
            std::string::npos);
  EXPECT_NE(
      a.Bytes.find("\"handle\":\"けん\",\"text\":\"Tom & Jerry だよ\",\"color\":\"Green\",\"operator\":false}", from),
      std::string::npos)
      << a.Bytes.substr(from);
  const std::vector<std::string> view = WithoutTimes(ChatLinesOfPage(Get(s.Port, "/scripts/status.cgi")));
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1], "\x82\xaf\x82\xf1> <font color=\"green\">Tom & Jerry \x82\xbe\x82\xe6</font>");

  // The operator's deletion and clearing, and the room's settings.
  from = a.Bytes.size();
  s->Type("/delete " + id(1));
  ASSERT_TRUE(a.WaitFor("event: delete\ndata: {\"id\":" + id(1) + "}\n\n", from));
  s->Type("/slow 7");
  ASSERT_TRUE(a.WaitFor("event: settings\ndata: {\"refresh\":5,\"readonly\":false,\"slow\":7}\n\n", from));
  s->Type("/clear");
  ASSERT_TRUE(a.WaitFor("event: clear\ndata: {}\n\n", from));

  // A page that comes back with the last id it saw is told what it missed.
  s->Type("/slow 0");
  s->Type("one");
  s->Type("two");
  ASSERT_TRUE(a.WaitFor("\"text\":\"two\"", from));
  Stream back(s.Port, "Last-Event-ID: " + id(3) + "\r\n");
  ASSERT_TRUE(back.WaitFor("event: settings\n"));
  EXPECT_EQ(back.Bytes.find("id: " + id(3) + "\n"), std::string::npos) << back.Bytes;
  EXPECT_NE(back.Bytes.find("event: line\nid: " + id(4) + "\n"), std::string::npos) << back.Bytes;
  EXPECT_EQ(back.Bytes.find("event: clear"), std::string::npos);
  // An id of no line of this run: one before its block, as an earlier
  // run's would be.
  Stream stranger(s.Port, "Last-Event-ID: " + std::to_string(id1 - 1) + "\r\n");
  ASSERT_TRUE(stranger.WaitFor("event: settings\n"));
  EXPECT_EQ(stranger.Bytes.find(kStreamHead + "event: clear\ndata: {}\n\nevent: line\nid: " + id(3) + "\n"), 0u)
      << stranger.Bytes;

  // The Host rule holds for the stream too.
  const std::string refused = Exchange(s.Port, "GET /scripts/live.cgi HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.0 421 ", 0), 0u) << refused;
}

TEST(Live, StreamsTakeNoWorkerAndUpdateAndExitEndThemCleanly) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-workers", "8", "--max-streams-per-address", "0"});
  // One stream first: the stream loop's thread is there from the start.
  std::vector<std::unique_ptr<Stream>> streams;
  streams.push_back(std::make_unique<Stream>(s.Port));
  ASSERT_TRUE(streams[0]->WaitFor("event: settings\n"));
  const int threadsWithOne = ThreadCount(s->pid());
  for (int i = 1; i < 300; ++i) streams.push_back(std::make_unique<Stream>(s.Port));
  for (auto& st : streams) ASSERT_TRUE(st->WaitFor("event: settings\n"));
  // 300 open pages, a cap of 8 workers: the threads are at most those the
  // cap allows for serving the requests (each opening takes a worker for a
  // moment, and idle workers stay cached), not a thread a page; and a
  // browser is still served.
  EXPECT_LE(ThreadCount(s->pid()), threadsWithOne + 8);
  EXPECT_EQ(Get(s.Port, "/scripts/status.cgi").rfind("HTTP/1.0 200 ", 0), 0u);
  EXPECT_NE(JsonBody(Say(s.Port, "handle=x&text=to+all")).find("{\"id\":"), std::string::npos);
  for (auto& st : streams) ASSERT_TRUE(st->WaitFor("\"text\":\"to all\""));

  // Update ends every stream in order; a new one opens on the new listener.
  s->Type("/update");
  for (auto& st : streams) EXPECT_TRUE(st->WaitEnd());
  ASSERT_TRUE(s->Barrier());
  Stream after(s.Port);
  ASSERT_TRUE(after.WaitFor("\"text\":\"to all\""));
  s->Type("/quit");
  EXPECT_TRUE(after.WaitEnd());
  EXPECT_EQ(s->WaitExit(Ms(10000)), std::optional<int>(0));
}

TEST(Live, PastItsMostStreamsAPageIsRefusedAndPolls) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-streams", "2"});
  Stream a(s.Port), b(s.Port);
  ASSERT_TRUE(a.WaitFor("event: settings\n"));
  ASSERT_TRUE(b.WaitFor("event: settings\n"));
  const std::string third = Exchange(s.Port, "GET /scripts/live.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(third.rfind("HTTP/1.0 503 Document follows\r\n", 0), 0u) << third;
  EXPECT_EQ(Get(s.Port, "/scripts/status.cgi").rfind("HTTP/1.0 200 ", 0), 0u);
}

// The events of a stream, as a page that keeps its lines by id reads
// them: a clear empties it, a line takes its place by id (one already
// shown counts as shown twice), a delete takes one out.
struct Reconciled {
  std::map<unsigned long long, std::string> Lines;  // id: text
  int ShownTwice = 0;
  int Resyncs = 0;
};
Reconciled Reconcile(const std::string& bytes) {
  Reconciled r;
  static const std::regex kLine(
      "^event: line\nid: (\\d+)\ndata: \\{\"id\":\\d+,\"time\":\"[^\"]*\",\"handle\":\"[^\"]*\","
      "\"text\":\"([^\"]*)\"");
  static const std::regex kDelete("^event: delete\ndata: \\{\"id\":(\\d+)\\}");
  std::smatch m;
  for (size_t at = bytes.find("\r\n\r\n") + 4; at < bytes.size();) {
    const size_t end = bytes.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string block = bytes.substr(at, end + 2 - at);
    at = end + 2;
    if (block.rfind("event: clear\n", 0) == 0) {
      r.Lines.clear();
      r.Resyncs += block == "event: clear\nid:\ndata: {\"resync\":true}\n\n";
    } else if (std::regex_search(block, m, kLine)) {
      r.ShownTwice += !r.Lines.emplace(std::stoull(m[1]), m[2]).second;
    } else if (std::regex_search(block, m, kDelete)) {
      r.Lines.erase(std::stoull(m[1]));
    }
  }
  return r;
}

TEST(Live, ASlowPageThroughABurstIsNeverCutAndIsSentTheRoomAgain) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-text", "4096"});
  const std::string pad(4000, 'p');
  for (int i = 0; i < 20; ++i) s->Type("before-" + std::to_string(i) + " " + pad);
  ASSERT_TRUE(s->Barrier());
  // A small window, and a few bytes taken now and then: slow, never still.
  Stream slow(s.Port, "", "127.0.0.1", 4096);
  ASSERT_TRUE(slow.WaitFor("HTTP/1.0 200 ", 0));
  for (int i = 0; i < 60; ++i) {
    s->Type("burst-" + std::to_string(i) + " " + pad);
    ASSERT_TRUE(s->Barrier());
    slow.TakeSome(512);
    ASSERT_FALSE(slow.Ended) << "cut after line " << i;
  }
  // Read on: it ends holding the room as it is, the last line with it.
  ASSERT_TRUE(slow.WaitFor("\"text\":\"burst-59 ", 0, Ms(30000)))
      << slow.Bytes.size() << " bytes, ended " << slow.Ended;
  ASSERT_TRUE(slow.WaitFor("\n\n", slow.Bytes.find("\"text\":\"burst-59 ")));
  const Reconciled r = Reconcile(slow.Bytes);
  EXPECT_GE(r.Resyncs, 1) << "the burst did not pass its budget";
  EXPECT_EQ(r.ShownTwice, 0);
  ASSERT_EQ(r.Lines.size(), 20u);
  int n = 40;
  for (const auto& [lineId, text] : r.Lines) EXPECT_EQ(text, "burst-" + std::to_string(n++) + " " + pad) << lineId;
  EXPECT_FALSE(slow.Ended);
}

TEST(Live, AnAddressHoldsItsShareOfStreamsAndTheOperatorIsToldOnce) {
  TempDir dir;
  Server s = StartServer(dir);  // the program's share: 32 an address
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(std::make_unique<Stream>(s.Port, "", "127.0.0.41"));
    ASSERT_TRUE(open.back()->WaitFor("event: settings\n")) << "stream " << i;
  }
  for (int i = 0; i < 8; ++i) {
    Stream refused(s.Port, "", "127.0.0.41");
    EXPECT_TRUE(refused.WaitEnd()) << "stream " << 32 + i;
    EXPECT_EQ(refused.Bytes.rfind("HTTP/1.0 503 Document follows\r\n", 0), 0u) << refused.Bytes;
  }
  // Another machine still opens one; a page of the first that leaves gives
  // its place back.
  Stream other(s.Port, "", "127.0.0.42");
  ASSERT_TRUE(other.WaitFor("event: settings\n"));
  open.pop_back();
  std::unique_ptr<Stream> again;
  const auto deadline = Clock::now() + Ms(10000);
  do {
    ASSERT_LT(Clock::now(), deadline) << "the place was not given back";
    again = std::make_unique<Stream>(s.Port, "", "127.0.0.41");
    ASSERT_TRUE(again->WaitFor("\r\n"));
  } while (again->Bytes.rfind("HTTP/1.0 503 ", 0) == 0);
  ASSERT_TRUE(again->WaitFor("event: settings\n"));
  // Told once within the minute, with the way out.
  const std::string told =
      "127.0.0.41: live pages refused past 32 per address (if many share this address: --max-streams-per-address 0)";
  ASSERT_TRUE(s->WaitStderrFrom(0, told)) << s->Stderr();
  ASSERT_TRUE(s->Barrier());
  const std::string err = s->Stderr();
  EXPECT_EQ(err.find(told, err.find(told) + 1), std::string::npos) << err;
}

// Pages opening and closing on other machines: a page that stays is told
// how many read (within the 5 s the others are told at most once in, and
// a bound far above it: the time it took is printed, not held to), and
// the operator's /who lists who holds them.
TEST(Live, APageIsToldHowManyReadAsOthersComeAndGo) {
  TempDir dir;
  Server s = StartServer(dir);
  auto presence = [](int n) { return "event: presence\ndata: {\"reading\":" + std::to_string(n) + "}\n\n"; };
  Stream a(s.Port);
  ASSERT_TRUE(a.WaitFor("event: settings\ndata: {\"refresh\":5,\"readonly\":false,\"slow\":0}\n\n" + presence(1)))
      << a.Bytes;
  // Each count, waited for in what came after the one before.
  auto follows = [&](int n) {
    const size_t from = a.Bytes.size();
    const auto start = Clock::now();
    const bool told = a.WaitFor(presence(n), from, Ms(30000));
    std::printf("[ presence ] reading %d told after %lld ms\n", n,
                static_cast<long long>(std::chrono::duration_cast<Ms>(Clock::now() - start).count()));
    return told;
  };
  std::vector<std::unique_ptr<Stream>> others;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"}) {
    others.push_back(std::make_unique<Stream>(s.Port, "", from));
    ASSERT_TRUE(others.back()->WaitFor("event: presence\n")) << from;
  }
  ASSERT_TRUE(follows(4)) << a.Bytes;
  const size_t out = s->Stdout().size();
  s->Type("/who");
  EXPECT_TRUE(s->WaitStdoutFrom(out, "reading 4\n127.0.0.2\t2\n127.0.0.1\t1\n127.0.0.3\t1\n"))
      << s->Stdout().substr(out);
  // Both pages of 127.0.0.2 leave.
  others[2].reset();
  others[0].reset();
  ASSERT_TRUE(follows(2)) << a.Bytes;
  // The presence event carries no id: a returning page's last id stays a line's.
  EXPECT_EQ(a.Bytes.find("event: presence\nid:"), std::string::npos);
}

// Server sockets of `port` in FIN-WAIT-1 (state 04 in the system's table).
int FinWait1(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  int n = 0;
  for (std::string line; std::getline(table, line);) {
    char local[64] = {0};
    unsigned state = 0;
    if (sscanf(line.c_str(), " %*d: %63s %*s %x", local, &state) != 2) continue;
    n += std::string(local).ends_with(wanted) && state == 0x04;
  }
  return n;
}

TEST(Live, UpdateResetsTheStreamsWhoseBytesWaitAndLeavesNoneEnding) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--max-text", "16384"});
  for (int i = 0; i < 20; ++i) s->Type("line-" + std::to_string(i) + " " + std::string(16000, 'q'));
  ASSERT_TRUE(s->Barrier(Ms(20000)));
  // Stalled: a small window, read no further than the head.
  std::vector<std::unique_ptr<Stream>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<Stream>(s.Port, "", "127.0.0.1", 4096));
    ASSERT_TRUE(stalled.back()->WaitFor("HTTP/1.0 200 "));
  }
  Stream reading(s.Port);
  ASSERT_TRUE(reading.WaitFor("\"text\":\"line-19 "));
  ASSERT_TRUE(reading.WaitFor("event: settings\n", reading.Bytes.find("\"text\":\"line-19 ")));
  s->Type("/update");
  EXPECT_TRUE(reading.WaitEnd()) << "a page that took everything ends in order";
  for (auto& st : stalled) {
    Received r = ReadToClose(st->Socket.get(), Ms(20000));
    EXPECT_TRUE(r.Closed);
    EXPECT_EQ(r.Error, ECONNRESET) << Describe(r);
  }
  // The page that took everything may show for a moment, its end not yet
  // acknowledged; the stalled ones, holding bytes, would stay for minutes.
  const auto deadline = Clock::now() + Ms(20000);
  while (FinWait1(s.Port) > 0 && Clock::now() < deadline) poll(nullptr, 0, 10);
  EXPECT_EQ(FinWait1(s.Port), 0);
}

}  // namespace
}  // namespace korimo::e2e
