// The live room through real connections: pages that follow the chat as an
// event stream, posts answered at once, streams held without a thread each,
// and Update and Exit ending every stream.
#include <gtest/gtest.h>

#include <dirent.h>

#include <regex>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

const std::string kStreamHead =
    "HTTP/1.0 200 Document follows\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n";

// One open stream, read as its bytes come.
struct Stream {
  Fd Socket;
  std::string Bytes;
  bool Ended = false;

  Stream(int port, const std::string& extraHeaders = "") : Socket(Connect(port)) {
    SendAll(Socket.get(), "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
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
  SpawnOptions opt;
  opt.ExtraArgs = {"--max-workers", "8"};
  Server s = StartServer(dir, opt);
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
  SpawnOptions opt;
  opt.ExtraArgs = {"--max-streams", "2"};
  Server s = StartServer(dir, opt);
  Stream a(s.Port), b(s.Port);
  ASSERT_TRUE(a.WaitFor("event: settings\n"));
  ASSERT_TRUE(b.WaitFor("event: settings\n"));
  const std::string third = Exchange(s.Port, "GET /scripts/live.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ(third.rfind("HTTP/1.0 503 Document follows\r\n", 0), 0u) << third;
  EXPECT_EQ(Get(s.Port, "/scripts/status.cgi").rfind("HTTP/1.0 200 ", 0), 0u);
}

}  // namespace
}  // namespace korimo::e2e
