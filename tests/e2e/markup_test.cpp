// Posted markup through real connections: with markup kept simple (the
// default) each handle and text is balanced on its own, so that a line's
// tags end with it, in the chat view and in the live stream alike,
// whether it was posted through the form or through say.cgi; with markup
// as typed, the line keeps every byte.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/Limits.h"
#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

// `text` percent-encoded but for letters and digits.
std::string Encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Posts a Black line through the form (append.cgi, Shift-JIS) or through
// say.cgi (UTF-8); the fields are ASCII, the same bytes either way.
void PostLine(int port, bool throughSay, const std::string& handle, const std::string& text) {
  const std::string body = "handle=" + Encoded(handle) + "&text=" + Encoded(text) + "&color=Black";
  if (!throughSay) {
    Exchange(port, PostRequest(body));
    return;
  }
  const std::string answer = Exchange(port,
                                      "POST /scripts/say.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Type: application/x-www-form-urlencoded;charset=UTF-8\r\n"
                                      "Content-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(answer.find("{\"id\":"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("null"), std::string::npos) << answer;
}

// An open event stream, read until what a test waits for has come.
class LiveStream {
 public:
  explicit LiveStream(int port) : Socket(Connect(port)) {
    SendAll(Socket.get(), "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  bool WaitFor(const std::string& needle, Ms timeout = Ms(10000)) {
    const auto deadline = Clock::now() + timeout;
    while (Bytes.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
      if (left <= Ms(0) || !WaitReadable(Socket.get(), left)) return false;
      char buf[16384];
      const ssize_t n = recv(Socket.get(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      Bytes.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::string Bytes;

 private:
  Fd Socket;
};

struct Case {
  std::string Handle, Text;          // as posted
  std::string LineHandle, LineText;  // as served
};

// Posts each case in turn (the form and say.cgi by turns), then a plain
// line; the chat view's lines and the stream's line events hold each case
// as served, and the plain line after them as posted.
void ExpectServed(const std::vector<std::string>& options, const std::vector<Case>& cases) {
  TempDir dir;
  SpawnOptions opt;
  opt.ExtraArgs = options;
  Server s = StartServer(dir, opt);
  LiveStream live(s.Port);
  ASSERT_TRUE(live.WaitFor("event: settings\n")) << live.Bytes;
  std::vector<std::string> expected;
  for (size_t i = 0; i < cases.size(); ++i) {
    PostLine(s.Port, i % 2 == 1, cases[i].Handle, cases[i].Text);
    expected.push_back(cases[i].LineHandle + "> " + cases[i].LineText);
  }
  PostLine(s.Port, false, "next", "plain");
  expected.push_back("next> plain");
  EXPECT_EQ(WithoutTimes(ChatLinesOfPage(Get(s.Port, "/scripts/status.cgi"))), expected);
  ASSERT_TRUE(live.WaitFor("\"handle\":\"next\",\"text\":\"plain\",\"color\":\"Black\",\"operator\":false}"))
      << live.Bytes;
  for (const Case& c : cases) {
    EXPECT_NE(live.Bytes.find("\"handle\":\"" + c.LineHandle + "\",\"text\":\"" + c.LineText + "\","),
              std::string::npos)
        << c.Handle << " / " << c.Text << "\n"
        << live.Bytes;
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PostedMarkup, KeptSimpleEachFieldIsBalancedOnItsOwn) {
  // Four posts and a plain line: within the flood rule's default.
  ExpectServed({}, {
                       // Left open: closed at the field's end, not the line's.
                       {"<font color=white>", "<s>struck", "<font color=white></font>", "<s>struck</s>"},
                       // Crossed, and closers with no opener.
                       {"</b>ann</i>", "<b><i>x</b></i>", "ann", "<b><i>x</i></b>"},
                       // <br> is text: a line is one line.
                       {"bo<br>b", "a<br>b</font>", "bo&lt;br>b", "a&lt;br>b"},
                       // At most kMaxOpenMarkupTags open at once.
                       {"cy", Repeat("<u>", kMaxOpenMarkupTags + 1) + "deep", "cy",
                        Repeat("<u>", kMaxOpenMarkupTags) + "&lt;u>deep" + Repeat("</u>", kMaxOpenMarkupTags)},
                   });
}

TEST(PostedMarkup, AsTypedKeepsEveryByte) {
  ExpectServed({"--markup", "html"}, {
                                         {"<font color=white>", "<s>struck", "<font color=white>", "<s>struck"},
                                         {"ann</i>", "a<br>b</b>", "ann</i>", "a<br>b</b>"},
                                     });
}

}  // namespace
}  // namespace korimo::e2e
