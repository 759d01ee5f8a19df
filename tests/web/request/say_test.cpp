// A post made at once (say.cgi): the same rules of the room as the form's
// post, its fields read one by one from UTF-8, and a JSON answer as soon as
// the whole request is there. And the live stream's path where no streams
// are served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/SysUtils.h"
#include "web/request/LiveAnswers.h"
#include "web/request/SayAnswers.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

class Host : public testing_support::MemoryChatHost {
 public:
  Host() : MemoryChatHost([] { return std::tm{}; }) {}
};

std::string Say(const std::string& body, const std::vector<std::string>& headers = {},
                const std::string& type = "application/x-www-form-urlencoded;charset=UTF-8") {
  std::string r = "POST /scripts/say.cgi HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: " + type + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Json(int code, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(code) +
         " Document follows\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n\r\n" + body;
}

struct Said {
  std::string Sent;
  std::vector<std::string> Lines;  // without their time
};

Said Serve(Host& host, const std::string& request) {
  testing_support::MemoryService s(host);
  testing_support::OnWorker(host, [&] { s.Service.AnswerRequest(request); });
  Said said{s.Conn.Sent, {}};
  for (const std::string& line : *host.ChatSnapshot()) said.Lines.push_back(line.substr(0, line.size() - 8));
  return said;
}

TEST(Say, AddedLinesAnswerTheirIdAndKeepEveryTypedCharacter) {
  Host host;
  struct Case {
    std::string Body, Line;
    TLineParts Parts;
  };
  const Case cases[] = {
      {"handle=bob&text=Tom+%26+Jerry&color=Red",
       "bob> <font color=\"red\">Tom & Jerry</font>",
       {"bob", "Tom & Jerry", "Red", false}},
      // UTF-8 in, Shift-JIS in the chat view; what code page 932 lacks is '?'.
      {"handle=%E3%81%95%E3%81%8F%E3%82%89&text=%E3%81%93%E3%82%93%E3%81%AB%E3%81%A1%E3%81%AF%F0%9F%98%80&color=Blue",
       Sjis("さくら> <font color=\"blue\">こんにちは?</font>"),
       {Sjis("さくら"), Sjis("こんにちは?"), "Blue", false}},
      // No handle: the writer's address; a colour that is no choice: none.
      {"text=a%3Db&color=red", "127.0.0.1> a=b", {"127.0.0.1", "a=b", "Black", false}},
  };
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    Said said = Serve(host, Say(c.Body));
    ++id;
    EXPECT_EQ(said.Sent, Json(200, "{\"id\":" + std::to_string(id) + "}")) << c.Body;
    ASSERT_EQ(said.Lines.size(), id);
    EXPECT_EQ(said.Lines.back(), c.Line);
    const TChatEntry entry = host.Log.Entries().back();
    EXPECT_EQ(entry.Id, id);
    EXPECT_EQ(entry.Parts.Handle, c.Parts.Handle);
    EXPECT_EQ(entry.Parts.Text, c.Parts.Text);
    EXPECT_EQ(entry.Parts.Colour, c.Parts.Colour);
    EXPECT_FALSE(entry.Parts.Operator);
  }
}

TEST(Say, TheRoomsRulesAnswerWithTheirReason) {
  struct Case {
    const char* Name;
    std::function<void(Host&)> Set;
    std::vector<std::string> Headers;
    std::string Answer;
  };
  const Case cases[] = {
      {"slow",
       [](Host& h) {
         h.Rules.SetSlowSeconds(30);
         h.Rules.NoteAdded("127.0.0.1");
       },
       {},
       "{\"id\":null,\"reason\":\"slow\",\"wait\":30}"},
      {"read-only", [](Host& h) { h.Rules.SetReadOnly(true); }, {}, "{\"id\":null,\"reason\":\"read-only\"}"},
      {"blocked", [](Host& h) { h.Rules.Block("127.0.0.1"); }, {}, "{\"id\":null}"},
      {"cross-site", [](Host&) {}, {"Origin: http://evil.example"}, "{\"id\":null}"},
      {"cross-site by referer", [](Host&) {}, {"Referer: http://evil.example/x"}, "{\"id\":null}"},
      {"same site", [](Host&) {}, {"Origin: http://127.0.0.1:8080"}, "{\"id\":1}"},
  };
  for (const Case& c : cases) {
    Host host;
    c.Set(host);
    Said said = Serve(host, Say("handle=bob&text=hi", c.Headers));
    EXPECT_EQ(said.Sent, Json(200, c.Answer)) << c.Name;
    EXPECT_EQ(said.Lines.size(), c.Answer == "{\"id\":1}" ? 1u : 0u) << c.Name;
  }
}

TEST(Say, ABadRequestIsRefusedWithoutALineOrAReport) {
  const std::string body = "handle=bob&text=hi";
  const std::string head = "POST /scripts/say.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const std::string cases[] = {
      head + "\r\n" + body,                                 // no Content-Length
      head + "Content-Length: x\r\n\r\n" + body,            // no number
      head + "Content-Length: 0x12\r\n\r\n" + body,         // not decimal
      head + "Content-Length: -1\r\n\r\n" + body,           // not decimal
      head + "Content-Length: 70000\r\n\r\n" + body,        // past the bound
      head + "Content-Length: 30\r\n\r\n" + body,           // not reached
      Say(body, {}, "text/plain"),                          // not a form
      Say(body, {}, "application/x-www-form-urlencodedx"),  // not a form
  };
  for (const std::string& request : cases) {
    Host host;
    Said said = Serve(host, request);
    EXPECT_EQ(said.Sent, Json(400, "{\"id\":null,\"reason\":\"bad-request\"}")) << request;
    EXPECT_TRUE(said.Lines.empty());
  }
}

// The whole post is there: answered without waiting out the post's pause;
// one that stops short still waits for the rest within the pause.
TEST(Say, AnsweredAsSoonAsTheWholeRequestIsThere) {
  {
    Host host;
    testing_support::MemoryService s(host);
    const std::string request = Say("handle=bob&text=now");
    s.Conn.Send(0, request.substr(0, 40)).Send(100, request.substr(40));  // the sending side stays open
    testing_support::OnWorker(host, [&] { s.Service.Serve(); });
    EXPECT_EQ(s.Conn.Sent, Json(200, "{\"id\":1}"));
    EXPECT_EQ(s.Conn.RequestReadAtMs, 100);
  }
  {
    Host host;
    testing_support::MemoryService s(host);
    const std::string request = Say("handle=bob&text=later");
    s.Conn.Send(0, request.substr(0, request.size() - 3))
        .Send(kPostChunkWaitMs + 500, request.substr(request.size() - 3));
    testing_support::OnWorker(host, [&] { s.Service.Serve(); });
    EXPECT_EQ(s.Conn.Sent, Json(400, "{\"id\":null,\"reason\":\"bad-request\"}"));
    EXPECT_TRUE(host.ChatSnapshot()->empty());
  }
}

// Where nobody serves streams (a host without them), the stream's path is
// answered as a full room, and the page falls back to polling.
TEST(LivePath, WithoutStreamsIsAFullRoom) {
  Host host;
  EXPECT_EQ(Serve(host, "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").Sent, StreamsFullAnswer());
  EXPECT_EQ(StreamsFullAnswer().rfind("HTTP/1.0 503 Document follows\r\n", 0), 0u);
}

// A page opening the stream, its sending side left open as browsers do, is
// answered when its request is whole, not after the pause; the same request
// line as a POST, or for another file, still waits the pause out.
TEST(LivePath, OpeningIsAnsweredWithoutThePause) {
  struct Case {
    std::string Request;
    long AnsweredAtMs;
  };
  const Case cases[] = {
      {"GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 50},
      {"GET /scripts/LIVE.CGI?x HTTP/1.1\r\n\r\n", 50},
      {"GET /scripts/status.cgi HTTP/1.1\r\n\r\n", 50 + kNextChunkWaitMs},
      {"GET /scripts/live.cgix HTTP/1.1\r\n\r\n", 50 + kNextChunkWaitMs},
  };
  for (const Case& c : cases) {
    Host host;
    testing_support::MemoryService s(host);
    s.Conn.Send(0, c.Request.substr(0, 10)).Send(50, c.Request.substr(10));
    testing_support::OnWorker(host, [&] { s.Service.Serve(); });
    EXPECT_EQ(s.Conn.RequestReadAtMs, c.AnsweredAtMs) << c.Request;
  }
}

}  // namespace
}  // namespace korimo
