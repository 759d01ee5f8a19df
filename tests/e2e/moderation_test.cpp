// Moderating through the console, over real sockets from distinct loopback
// addresses: who wrote what (/lines), deleting a line, blocking a writer,
// slow mode, read-only and markup as text, and the start-up options.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

// A post from `source` (127.0.0.x), the whole answer read.
std::string PostFrom(const char* source, int port, std::string_view body) {
  return ExchangeFrom(source, port, PostRequest(body));
}

SpawnOptions WithArgs(std::vector<std::string> args) {
  SpawnOptions o;
  o.ExtraArgs = std::move(args);
  return o;
}

// "/lines" as printed, without the time suffixes; each line "ID\tADDR\tTEXT".
std::vector<std::string> Lines(Korimo& k) {
  if (!k.Barrier()) return {"<no answer>"};
  size_t from = k.Stdout().size();
  k.Type("/lines");
  if (!k.Barrier()) return {"<no answer>"};
  std::vector<std::string> out;
  std::istringstream in(k.Stdout().substr(from));
  for (std::string l; std::getline(in, l);) out.push_back(std::regex_replace(l, std::regex(R"( \(\d\d:\d\d\)$)"), ""));
  return out;
}

// The text of each line of /lines, and of the chat view a browser gets.
std::string Texts(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l.substr(l.rfind('\t') + 1) + ";";
  return s;
}

// The console's error lines from `from` on.
std::string ErrorsFrom(Korimo& k, size_t from) {
  k.Barrier();
  std::string errors;
  std::istringstream in(k.Stderr().substr(from));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("unknown command: /e2e-barrier", 0) != 0) errors += l + "\n";
  }
  return errors;
}

TEST(ConsoleModeration, LinesDeleteAndBlockOverRealSockets) {
  TempDir dir;
  Server s = StartServer(dir, WithArgs({"--quiet"}));
  PostFrom("127.0.0.2", s.Port, "handle=ann&text=one");
  PostFrom("127.0.0.3", s.Port, "text=two");
  s->Type("/add op");
  std::vector<std::string> lines = Lines(*s);
  ASSERT_EQ(lines.size(), 3u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("(\\d+)\t127\\.0\\.0\\.2\tann> one")));
  const std::string first = m[1];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\d+\t127\\.0\\.0\\.3\t127\\.0\\.0\\.3> two")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("\\d+\t-\t管理者> op")));

  s->Type("/delete " + first);
  ASSERT_TRUE(s->Barrier());
  EXPECT_EQ(Texts(Lines(*s)), "127.0.0.3> two;管理者> op;");
  EXPECT_EQ(Get(s.Port, "/scripts/status.cgi").find("ann> one"), std::string::npos);

  // Errors: one line each on standard error, and no change.
  size_t from = s->Stderr().size();
  for (const char* bad : {"/delete ", "/delete 99999", "/delete x1", "/block 127.0.0", "/block 127.0.0.300",
                          "/unblock 127.0.0.9", "/slow -1", "/slow x", "/readonly maybe", "/markup rich"}) {
    s->Type(bad);
  }
  std::string errors = ErrorsFrom(*s, from);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 10) << errors;
  EXPECT_EQ(Texts(Lines(*s)), "127.0.0.3> two;管理者> op;");

  s->Type("/block 127.0.0.3");
  s->Type("/block 127.0.0.10");
  s->Barrier();
  size_t out = s->Stdout().size();
  s->Type("/blocked");
  s->Barrier();
  EXPECT_EQ(s->Stdout().substr(out), "127.0.0.3\n127.0.0.10\n");
  const std::string answer = PostFrom("127.0.0.3", s.Port, "handle=eve&text=blocked");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << "a blocked writer is answered as any";
  PostFrom("127.0.0.2", s.Port, "handle=ann&text=three");
  EXPECT_EQ(Texts(Lines(*s)), "127.0.0.3> two;管理者> op;ann> three;");
  s->Type("/unblock 127.0.0.3");
  ASSERT_TRUE(s->Barrier());  // carried out before the next post comes
  PostFrom("127.0.0.3", s.Port, "handle=eve&text=back");
  EXPECT_EQ(Texts(Lines(*s)), "127.0.0.3> two;管理者> op;ann> three;eve> back;");
}

TEST(ConsoleModeration, ReadOnlySlowAndMarkupTakeEffectAtOnce) {
  TempDir dir;
  Server s = StartServer(dir, WithArgs({"--quiet", "--read-only", "--markup", "text", "--slow", "3600"}));
  PostFrom("127.0.0.2", s.Port, "text=locked");
  s->Type("/add op");
  EXPECT_EQ(Texts(Lines(*s)), "管理者> op;");
  s->Type("/readonly off");
  ASSERT_TRUE(s->Barrier());
  PostFrom("127.0.0.2", s.Port, "handle=<i>x</i>&text=<b>bold</b>");
  PostFrom("127.0.0.2", s.Port, "text=too soon");  // slow mode: an hour
  PostFrom("127.0.0.3", s.Port, "text=other");
  EXPECT_EQ(Texts(Lines(*s)), "管理者> op;&lt;i&gt;x&lt;/i&gt;> &lt;b&gt;bold&lt;/b&gt;;127.0.0.3> other;");
  s->Type("/slow 0");
  s->Type("/markup html");
  ASSERT_TRUE(s->Barrier());
  PostFrom("127.0.0.2", s.Port, "text=<b>now</b>");
  EXPECT_EQ(Texts(Lines(*s)),
            "管理者> op;&lt;i&gt;x&lt;/i&gt;> &lt;b&gt;bold&lt;/b&gt;;127.0.0.3> other;127.0.0.2> <b>now</b>;");
  // Simple formatting: the bold stays, the image is shown as text.
  s->Type("/markup simple");
  ASSERT_TRUE(s->Barrier());
  PostFrom("127.0.0.3", s.Port, "text=<b>b</b><img src=x>");
  EXPECT_EQ(Texts({Lines(*s).back()}), "127.0.0.3> <b>b</b>&lt;img src=x>;");
  s->Type("/readonly on");
  ASSERT_TRUE(s->Barrier());
  PostFrom("127.0.0.3", s.Port, "text=locked again");
  EXPECT_EQ(Lines(*s).size(), 5u);
}

// A page of another site whose name resolves to this machine reaches it
// under that name: it gets the refusal, reads nothing and adds no line,
// while the names the server answers to (--host-name among them) work. A
// post without an Origin is judged by its Referer.
TEST(ConsoleModeration, OnlyTheServersOwnNamesAreAnswered) {
  TempDir dir;
  Server s = StartServer(dir, WithArgs({"--quiet", "--host-name", "chat.example", "--host-name=Other.Example."}));
  const std::string port = ":" + std::to_string(s.Port);
  const std::string kOk = "HTTP/1.0 200 Document follows\r\n";
  auto request = [&](const std::string& method, const std::vector<std::string>& headers, const std::string& form) {
    std::string r = method + (method == "GET" ? " /scripts/status.cgi" : " /scripts/append.cgi") + " HTTP/1.0\r\n";
    for (const std::string& h : headers) r += h + "\r\n";
    if (method == "POST") {
      r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
    }
    return Exchange(s.Port, r + "\r\n" + form);
  };
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1" + port, "chat.example" + port, "other.example", "localhost"}) {
    EXPECT_EQ(request("GET", {"Host: " + host}, "").rfind(kOk, 0), 0u) << host;
  }
  for (const std::string method : {"GET", "POST"}) {
    const std::string refused = request(method, {"Host: evil.example" + port, "Origin: http://evil.example" + port},
                                        "text=rebound");
    EXPECT_EQ(refused.rfind("HTTP/1.0 421 Document follows\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("--host-name evil.example "), std::string::npos) << refused;
  }
  EXPECT_EQ(request("POST", {"Host: 127.0.0.1" + port, "Referer: http://evil.example/"}, "text=other").rfind(kOk, 0),
            0u);
  EXPECT_EQ(
      request("POST", {"Host: 127.0.0.1" + port, "Referer: http://127.0.0.1" + port + "/"}, "text=same").rfind(kOk, 0),
      0u);
  EXPECT_EQ(Texts(Lines(*s)), "127.0.0.1> same;");
}

TEST(ConsoleModeration, BadStartUpOptionsAreRefused) {
  TempDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--markup", "rich"}, std::vector<std::string>{"--slow", "-1"},
        std::vector<std::string>{"--slow", "3601"}, std::vector<std::string>{"--host-name", "chat_example"},
        std::vector<std::string>{"--host-name", ""}, std::vector<std::string>{"--host-name", "[::1]"}}) {
    std::vector<std::string> all = {"--console", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    Korimo k(dir.Path, all);
    EXPECT_EQ(k.WaitExit(Ms(10000)), 2) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace korimo::e2e
