// What a post may add: a post from another site's page (by its Origin, or
// without one by its Referer) adds nothing and echoes nothing; a post's handle and text are cut to their bounds at a
// character boundary, and a post within them gives the bytes it always did.
// Each request is served on a worker: the Origin and Host are read there,
// the decision is made on the main thread.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/SysUtils.h"
#include "web/request/Pages.h"
#include "web/request/RoomRules.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

// A fixed clock (every suffix " (00:00)") and settings the test picks;
// the server answers to "chat.lan" too.
class Host : public testing_support::MemoryChatHost {
 public:
  Host() : MemoryChatHost([] { return std::tm{}; }) {
    Log.SetMaxLines(1000);
    Names = THostNames("testbox", {"chat.lan"});
  }
};

// One whole request through the request path on a worker: what was sent
// back, the lines it added (without their time suffix), and how many times
// it crossed to the main thread (each hand-off ran there).
struct Answer {
  std::string Sent;
  std::vector<std::string> Lines;
  int HandOffs = 0;
};
Answer Serve(const std::string& request, std::size_t maxText = kDefaultMaxTextBytes) {
  Host host;
  host.Rules.SetMaxTextBytes(maxText);
  testing_support::MemoryService s(host);
  testing_support::OnWorker(host, [&] { s.Service.AnswerRequest(request); });
  Answer a{s.Conn.Sent, {}, host.HandOffsFromWorkers.load()};
  EXPECT_EQ(host.RanOnMainThread.load(), a.HandOffs);
  for (const std::string& line : *host.ChatSnapshot()) a.Lines.push_back(line.substr(0, line.size() - 8));
  return a;
}

std::string Post(const std::string& method, const std::vector<std::string>& headers, const std::string& body) {
  std::string r = method + " /scripts/append.cgi HTTP/1.0\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\n\r\n" + body;
  return r;
}

enum Outcome { Refused = 0, Added = 1, WrongHost };

TEST(CrossSitePosts, OnlyAnOriginOrRefererNamingThisSiteOrNoneAddsALine) {
  struct {
    std::vector<std::string> Headers;
    int Added;  // an Outcome
  } const cases[] = {
      {{"Host: chat.lan:8080"}, true},  // no Origin: older browsers, scripts
      {{}, true},
      {{"Host: chat.lan:8080", "Origin: http://chat.lan:8080"}, true},
      {{"Host: Chat.LAN:8080", "Origin: HTTP://chat.lan:8080"}, true},
      {{"Host: chat.lan", "Origin: http://chat.lan:80"}, true},  // no port is 80
      {{"Host: chat.lan:80", "Origin: http://chat.lan"}, true},
      {{"Host: 192.168.1.5", "Origin: http://192.168.1.5"}, true},
      {{"Host: [::1]:8080", "Origin: http://[::1]:8080"}, true},
      {{"origin:http://chat.lan", "HOST:chat.lan"}, true},
      {{"Host: chat.lan:8080", "Origin: http://evil.example"}, false},
      {{"Host: chat.lan:8080", "Origin: null"}, false},
      {{"Host: chat.lan:8080", "Origin: http://chat.lan:8081"}, false},
      {{"Host: chat.lan:8080", "Origin: http://chat.lan"}, false},
      {{"Host: chat.lan", "Origin: https://chat.lan"}, false},
      {{"Host: chat.lan", "Origin: http://chat.lan.evil.example"}, false},
      {{"Host: chat.lan", "Origin: http://chat.lan@evil.example"}, false},
      {{"Host: chat.lan", "Origin: http://chat.lan/"}, false},
      {{"Host: chat.lan:", "Origin: http://chat.lan:"}, false},
      {{"Host: chat.lan:99999", "Origin: http://chat.lan:99999"}, false},
      {{"Origin: http://chat.lan"}, false},  // no Host to compare with
      {{"Host: ", "Origin: http://chat.lan"}, false},
      {{"Host: chat.lan", "Origin: http://chat.lan", "Origin: http://evil.example"}, false},
      {{"Host: chat.lan", "Host: evil.example", "Origin: http://evil.example"}, WrongHost},
      {{"Host: chat.lan", "Origin: "}, false},
      // Without an Origin, a Referer decides by its scheme, host and port;
      // its path is not compared. With one, the Origin decides.
      {{"Host: chat.lan:8080", "Referer: http://chat.lan:8080/post.html"}, true},
      {{"Host: chat.lan", "Referer: http://CHAT.lan/"}, true},
      {{"Host: chat.lan", "Referer: http://chat.lan:80/a?b#c"}, true},
      {{"Host: chat.lan", "Referer: http://chat.lan"}, true},
      {{"Host: chat.lan", "Referer: http://chat.lan?x=/"}, true},
      {{"Host: [::1]:8080", "Referer: http://[::1]:8080/"}, true},
      {{"Host: chat.lan", "Origin: http://chat.lan", "Referer: http://evil.example/"}, true},
      {{"Host: chat.lan", "Referer: http://evil.example/chat.lan"}, false},
      {{"Host: chat.lan", "Referer: https://chat.lan/"}, false},
      {{"Host: chat.lan", "Referer: http://chat.lan:8080/"}, false},
      {{"Host: chat.lan:8080", "Referer: http://chat.lan/"}, false},
      {{"Host: chat.lan", "Referer: http://chat.lan.evil.example/"}, false},
      {{"Host: chat.lan", "Referer: http://chat.lan@evil.example/"}, false},
      {{"Host: chat.lan", "Referer: http://evil.example@chat.lan/"}, false},
      {{"Host: chat.lan", "Referer: http://chat.lan\\@evil.example/"}, false},
      {{"Host: chat.lan", "Referer: //chat.lan/"}, false},
      {{"Host: chat.lan", "Referer: "}, false},
      {{"Host: chat.lan", "Referer: http://chat.lan/", "Referer: http://evil.example/"}, false},
      {{"Referer: http://chat.lan/"}, false},  // no Host to compare with
      {{"Host: chat.lan", "Origin: null", "Referer: http://chat.lan/"}, false},
  };
  // Any method but GET posts. A browser's preflight (OPTIONS) never reaches
  // the post branch: its path is read past the method's fourth byte.
  for (const char* method : {"POST", "HEAD", "OPTIONS"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + testing::PrintToString(c.Headers));
      const Answer a = Serve(Post(method, c.Headers, "handle=\"><script>x()</script>&text=hi&color=Red"));
      if (c.Added == WrongHost) {
        // Refused before anything else, on the worker, whatever the method.
        EXPECT_EQ(a.HandOffs, 0);
        EXPECT_TRUE(a.Lines.empty());
        EXPECT_EQ(a.Sent, HostRefusedPage("evil.example"));
        continue;
      }
      // Refused or not, a post is decided on the main thread.
      EXPECT_EQ(a.HandOffs, std::string(method) == "OPTIONS" ? 0 : 1);
      if (std::string(method) == "OPTIONS") {
        EXPECT_TRUE(a.Lines.empty());
        EXPECT_EQ(a.Sent.find("script"), std::string::npos);
      } else if (c.Added) {
        ASSERT_EQ(a.Lines.size(), 1u);
        // Markup kept simple (the default): the script's tags are text.
        EXPECT_EQ(a.Lines[0], "\">&lt;script>x()&lt;/script>> <font color=\"red\">hi</font>");
        TPostFields echoed{"\">&lt;script>x()&lt;/script>", "hi", "Red"};
        EXPECT_EQ(a.Sent, BuildPostFormPage(echoed));
      } else {
        EXPECT_TRUE(a.Lines.empty());
        // The page from empty fields: nothing of the request comes back.
        EXPECT_EQ(a.Sent, BuildPostFormPage(TPostFields{}));
      }
    }
  }
}

TEST(CrossSitePosts, OriginIsNoFieldOfTheParsedRequest) {
  TCommand c;
  ParseCommand(Post("POST", {"Host: a", "Origin: http://b"}, "text=x"), c);
  for (const std::string* field : {&c.Method, &c.Path, &c.Query, &c.Host, &c.Referer, &c.ContentType, &c.ContentLength,
                                   &c.Body, &c.Boundary, &c.Spare}) {
    EXPECT_EQ(field->find("http://b"), std::string::npos) << *field;
  }
}

// A Shift-JIS text of `count` times "あ" (two bytes each).
std::string A(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "\x82\xA0";
  return s;
}

TEST(BoundedPosts, HandleAndTextAreCutAtACharacterBoundary) {
  const std::string handle64(64, 'h'), text1024(1024, 't');
  struct {
    std::string Handle, Text;
    std::size_t MaxText;
    std::string LineHandle, LineText;
  } const cases[] = {
      // Within the bounds: as ever, byte for byte.
      {handle64, text1024, kDefaultMaxTextBytes, handle64, text1024},
      {"x" + A(31) + "y", A(512), kDefaultMaxTextBytes, "x" + A(31) + "y", A(512)},
      // Over them: cut, never half a character.
      {handle64 + "z", text1024 + "u", kDefaultMaxTextBytes, handle64, text1024},
      {"x" + A(40), "t" + A(600), kDefaultMaxTextBytes, "x" + A(31), "t" + A(511)},
      {std::string(100000, 'h'), std::string(100000, 't'), kDefaultMaxTextBytes, handle64, text1024},
      // --max-text sets the text's bound.
      {"bob", "0123456789abc", 10, "bob", "0123456789"},
      {"bob", "a" + A(5), 4, "bob", "a\x82\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Handle.size());
    const Answer a = Serve(Post("POST", {}, "handle=" + c.Handle + "&text=" + c.Text + "&color=Blue"), c.MaxText);
    ASSERT_EQ(a.Lines.size(), 1u);
    EXPECT_EQ(a.Lines[0], c.LineHandle + "> <font color=\"blue\">" + c.LineText + "</font>");
    // The form page keeps the handle as it went into the line.
    TPostFields echoed{c.LineHandle, "", "Blue"};
    EXPECT_EQ(a.Sent, BuildPostFormPage(echoed));
  }
}

}  // namespace
}  // namespace korimo
