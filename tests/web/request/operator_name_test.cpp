// The operator's name is the operator's alone: a handle that renders as
// it (or starts a line as the operator's does) adds nothing, through
// say.cgi and the form alike; and a posted field is one line.
#include <gtest/gtest.h>

#include <string>

#include "base/SysUtils.h"
#include "web/request/OperatorName.h"
#include "web/request/Pages.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

TEST(OperatorName, AHandleIsJudgedAsItRenders) {
  struct Case {
    const char* Handle;  // UTF-8
    bool Claims;
  };
  const Case cases[] = {
      {"管理者", true},
      {"管 理 者", true},                 // blanks
      {"管理者\u3000", true},             // an ideographic space
      {"管\u200B理\u200D者", true},       // zero-width space and joiner
      {"\u2060管理者\uFEFF", true},       // word joiner, byte order mark
      {"管&#29702;者", true},             // a decimal reference
      {"&#x7BA1;&#X7406&#x8005;", true},  // hexadecimal, one without its ';'
      {"管理&nbsp;者", true},             // a named one
      {"<b>管理者</b>", true},            // tags
      {"<font color=red>管</font>理者", true},
      {"管理者> x", true},  // a line that starts as the operator's
      {"管理者&gt;x", true},
      {"管理者＞x", true},       // a full-width '>' in NFKC
      {"管\uF9E4\uFA5B", true},  // compatibility ideographs, in NFKC the name's own
      {"管理者さん", false},     // a longer name of its own
      {"管理者 さん", false},
      {"さん管理者", false},
      {"管理", false},
      {"", false},
      {"&lt;b&gt;管理者", false},  // shows "<b>" as text
      {"管理者\xff", false},       // no UTF-8: U+FFFD follows the name
  };
  for (const Case& c : cases) EXPECT_EQ(ClaimsOperatorName(c.Handle), c.Claims) << c.Handle;
}

class Host : public testing_support::MemoryChatHost {
 public:
  Host() : MemoryChatHost([] { return std::tm{}; }) {}
};

using testing_support::FormPost;

std::string Serve(Host& host, const std::string& request) { return testing_support::ServeOnWorker(host, request); }

std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(OperatorName, APostUnderTheNameAddsNothingWhicheverWayItCame) {
  Host host;
  // say.cgi: UTF-8 as posted; "管&#29702;者" percent-encoded.
  EXPECT_EQ(BodyOf(Serve(host, FormPost("/scripts/say.cgi", "handle=%E7%AE%A1%26%2329702%3B%E8%80%85&text=hi"))),
            "{\"id\":null,\"reason\":\"name\"}");
  EXPECT_EQ(
      BodyOf(Serve(host, FormPost("/scripts/say.cgi", "handle=%E7%AE%A1%E2%80%8B%E7%90%86%E8%80%85%3E+x&text=hi"))),
      "{\"id\":null,\"reason\":\"name\"}");
  // The form: Shift-JIS, answered with the empty form as a blocked post is.
  const std::string sjisName = Sjis("管 理 者");
  std::string encoded;
  for (unsigned char b : sjisName) {
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", b);
    encoded += hex;
  }
  EXPECT_EQ(Serve(host, FormPost("/scripts/append.cgi", "handle=" + encoded + "&text=hi&color=Red")),
            BuildPostFormPage({}));
  EXPECT_TRUE(host.Log.Entries().empty());
  // A longer name of its own goes in.
  EXPECT_EQ(
      BodyOf(Serve(host, FormPost("/scripts/say.cgi", "handle=%E7%AE%A1%E7%90%86%E8%80%85%E3%81%95%E3%82%93&text=hi"))),
      "{\"id\":1}");
  // The name cut out of a longer handle by the handle's bound, behind
  // blanks, is judged as the line shows it.
  std::string padded = "%E7%AE%A1%E7%90%86%E8%80%85";
  for (std::size_t i = 0; i < kMaxHandleBytes; ++i) padded += "+";
  EXPECT_EQ(BodyOf(Serve(host, FormPost("/scripts/say.cgi", "handle=" + padded + "x&text=hi"))),
            "{\"id\":null,\"reason\":\"name\"}");
  EXPECT_EQ(host.Log.Entries().size(), 1u);
}

TEST(OperatorName, ALineBreakInAPostedFieldIsABlank) {
  Host host;
  // "hi\r\n管理者> 偽" through say.cgi, and a handle with a line feed
  // through the form.
  Serve(host, FormPost("/scripts/say.cgi", "handle=bob&text=hi%0D%0A%E7%AE%A1%E7%90%86%E8%80%85%3E+x%0Ay"));
  Serve(host, FormPost("/scripts/append.cgi", "handle=a%0Ab&text=%0D%0D"));
  ASSERT_EQ(host.Log.Entries().size(), 2u);
  EXPECT_EQ(host.Log.Entries()[0].Parts.Text, Sjis("hi  管理者> x y"));
  EXPECT_EQ(host.Log.Entries()[1].Parts.Handle, "a b");
  EXPECT_EQ(host.Log.Entries()[1].Parts.Text, "");  // a field is trimmed before
  for (const TChatEntry& e : host.Log.Entries()) {
    EXPECT_EQ(e.Text.find_first_of("\r\n"), std::string::npos) << e.Text;
  }
  // Other control bytes stay as they were.
  Serve(host, FormPost("/scripts/say.cgi", "handle=bob&text=a%09b%1Bc"));
  EXPECT_EQ(host.Log.Entries().back().Parts.Text,
            "a\tb\x1b"
            "c");
}

}  // namespace
}  // namespace korimo
