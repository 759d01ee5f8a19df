// The room's rules as the program starts them, over real sockets from
// distinct loopback addresses: the flood rule on by default and its report,
// the operator's name kept, and a 503 rather than a 404 when the process has
// no descriptor left for a file.
#include <gtest/gtest.h>

#include <sstream>

#include "base/SysUtils.h"
#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

std::string SayRequest(std::string_view body) {
  return "POST /scripts/say.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string BodyOf(const std::string& answer) {
  const std::size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? answer : answer.substr(at + 4);
}

// The chat view's lines, without their times.
std::vector<std::string> ChatLines(int port) { return WithoutTimes(ChatLinesOfPage(Get(port, "/scripts/status.cgi"))); }

std::size_t Count(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(RoomRules, ABurstFromOneAddressLetsEightInWhileOthersAndTheOperatorWriteOn) {
  TempDir dir;
  Server s = StartServer(dir);
  for (int i = 0; i < 20; ++i) {
    ExchangeFrom("127.0.0.41", s.Port, SayRequest("handle=flood&text=" + std::to_string(i)));
    if (i % 5 == 0) {
      ExchangeFrom("127.0.0.42", s.Port, PostRequest("handle=calm&text=" + std::to_string(i)));
      s->Type("note " + std::to_string(i));
    }
  }
  ASSERT_TRUE(s->Barrier());
  // The 21st: the rule's answer, with the seconds until one more goes in.
  const std::string refused = BodyOf(ExchangeFrom("127.0.0.41", s.Port, SayRequest("handle=flood&text=x")));
  EXPECT_TRUE(std::regex_match(refused, std::regex(R"(\{"id":null,"reason":"flood","wait":([1-9]|10)\})"))) << refused;

  const std::vector<std::string> lines = ChatLines(s.Port);
  EXPECT_EQ(Count(lines, "flood> "), 8u);
  EXPECT_EQ(Count(lines, "calm> "), 4u);
  EXPECT_EQ(Count(lines, Sjis("管理者> note")), 4u);
  // The operator hears of it on standard error, once for the address,
  // with the remedy for a shared one; standard output carries chat only.
  EXPECT_TRUE(
      s->WaitStderrFrom(0, "127.0.0.41: 1 line held back by the flood rule (if many share this address: /flood off)"))
      << s->Stderr();
  EXPECT_EQ(s->Stdout().find("held back"), std::string::npos);

  // Off, the same address writes on.
  s->Type("/flood off");
  ASSERT_TRUE(s->Barrier());
  EXPECT_EQ(BodyOf(ExchangeFrom("127.0.0.41", s.Port, SayRequest("handle=flood&text=again"))).rfind("{\"id\":", 0), 0u);
}

TEST(RoomRules, TheOptionSetsTheRuleAndAWrongOneEndsTheStart) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--flood", "2/3600"});
  for (int i = 0; i < 3; ++i) ExchangeFrom("127.0.0.43", s.Port, PostRequest("handle=a&text=" + std::to_string(i)));
  EXPECT_EQ(Count(ChatLines(s.Port), "a> "), 2u);

  Korimo wrong(dir.Path, {"--console", "--port", "0", "--flood", "8/0"});
  EXPECT_EQ(wrong.WaitExit(Ms(20000)), std::optional<int>(2));
  EXPECT_NE(wrong.Stderr().find("korimo: --flood takes N/S (N 1 to 100, S 1 to 3600) or off, not '8/0'"),
            std::string::npos)
      << wrong.Stderr();
}

TEST(RoomRules, NoBrowserSpeaksAsTheOperator) {
  TempDir dir;
  Server s = StartServer(dir);
  // "管 理 者", "管理者> x" and "管&#29702;者", through say.cgi in UTF-8.
  for (const char* handle :
       {"%E7%AE%A1+%E7%90%86+%E8%80%85", "%E7%AE%A1%E7%90%86%E8%80%85%3E+x", "%E7%AE%A1%26%2329702%3B%E8%80%85"}) {
    EXPECT_EQ(BodyOf(ExchangeFrom("127.0.0.44", s.Port, SayRequest(std::string("handle=") + handle + "&text=hi"))),
              "{\"id\":null,\"reason\":\"name\"}")
        << handle;
  }
  // A text that breaks its line stays one line.
  ExchangeFrom("127.0.0.44", s.Port, SayRequest("handle=bob&text=hi%0D%0A%E7%AE%A1%E7%90%86%E8%80%85%3E+x"));
  EXPECT_EQ(ChatLines(s.Port), std::vector<std::string>{Sjis("bob> hi  管理者> x")});
}

TEST(RoomRules, AFileWithoutADescriptorLeftIs503NotGone) {
#ifdef KORIMO_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes misreport without descriptors of their own";
#endif
  TempDir dir;
  dir.AddFile("index.html", "<p>here</p>");
  SpawnOptions opt;
  opt.SoftDescriptorLimit = opt.HardDescriptorLimit = 128;
  Server s = StartServer(dir, opt);
  // Idle connections until the server has no descriptor left below its
  // limit: then new ones wait in its listen queue.
  auto numbersInUse = [&] {
    std::size_t used = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(s->pid()) + "/fd", ec)) {
      used += std::stoul(e.path().filename().string()) < 128 ? 1 : 0;
    }
    return used;
  };
  std::vector<Fd> idle;
  ASSERT_TRUE(PollUntil(
      [&] {
        if (AcceptQueueLength(s.Port) == 0) idle.push_back(Connect(s.Port));
        return numbersInUse() == 128;
      },
      Ms(20000)))
      << numbersInUse();
  // The first of them, surely served, asks for the start page.
  SendAll(idle.front().get(), "GET / HTTP/1.0\r\n\r\n");
  shutdown(idle.front().get(), SHUT_WR);
  const Received r = ReadToClose(idle.front().get(), Ms(10000));
  EXPECT_EQ(r.Bytes.rfind("HTTP/1.0 503 Document follows\r\n", 0), 0u) << r.Bytes;
  EXPECT_NE(r.Bytes.find("\r\nRetry-After: 5\r\n"), std::string::npos) << r.Bytes;
  // With the connections gone, the page is there again.
  idle.clear();
  EXPECT_TRUE(PollUntil([&] { return Get(s.Port, "/").rfind("HTTP/1.0 200", 0) == 0; }, Ms(20000)));
}

}  // namespace
}  // namespace korimo::e2e
