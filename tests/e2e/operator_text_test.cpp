// What a client sends reaches the operator's terminal and the system log as
// plain, bounded text: control bytes shown as '?', so each chat line and
// each error stays one output line and no post drives the terminal; a
// client's bytes quoted in an error are cut; a flood of errors is summed up.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

// " は整数ではありません." as the console writes it.
const std::string kNotInteger = "' は整数ではありません.";

TEST(OperatorText, ChatLinesReachTheConsoleWithoutControlBytes) {
  TempDir dir;
  Server s = StartServer(dir);
  size_t from = s->Stdout().size();
  // A title change and a screen clear, as a post can carry (a line break
  // in a posted field is a blank by then).
  Exchange(s.Port, PostRequest("handle=eve&text=a%1B%5D0%3Bowned%07b%1B%5B2Jc%0D%0Ad%7F"));
  ASSERT_TRUE(s->WaitStdoutFrom(from, "eve> ")) << s->Stdout();
  const std::string masked = "eve> a?]0;owned?b?[2Jc  d?";
  ASSERT_TRUE(s->WaitStdoutFrom(from, masked)) << s->Stdout().substr(from);
  EXPECT_EQ(s->Stdout().find('\x1b'), std::string::npos);
  // /show: one output line per chat line.
  std::string show = s->Show();
  EXPECT_TRUE(std::regex_search(
      show, std::regex("\nActive: yes\n" + std::regex_replace(masked, std::regex(R"([\]\[?.])"), R"(\$&)") +
                       R"( \(\d\d:\d\d\)\n$)")))
      << show;
}

// Each error is shown or counted in a "N 件のエラー..." line, never lost;
// what is shown of a client's bytes is cut to 64 bytes with "…" and masked.
TEST(OperatorText, ErrorTextsAreCutMaskedAndSummedUp) {
  TempDir dir;
  Server s = StartServer(dir);
  const std::string value = "12\x1b[2J" + std::string(200, '9');
  constexpr int kErrors = 6;
  size_t from = s->Stderr().size();
  for (int i = 0; i < kErrors; ++i) {
    Fd c = Connect(s.Port);
    SendAll(c.get(), "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: " + value + "\r\n\r\nx");
    shutdown(c.get(), SHUT_WR);
    ReadToClose(c.get(), Ms(5000));
  }
  const std::string shown = "korimo: '12?[2J" + std::string(64 - 6, '9') + "…" + kNotInteger;
  auto counted = [&](const std::string& err) {
    int total = 0;
    std::istringstream lines(err.substr(from));
    std::smatch m;
    for (std::string l; std::getline(lines, l);) {
      if (l == shown) {
        ++total;
      } else if (std::regex_match(l, m, std::regex("korimo: (\\d+) 件のエラーが続けて起こりました.*"))) {
        total += std::stoi(m[1]);
      } else {
        ADD_FAILURE() << "unexpected line: " << l;
        return -1;
      }
    }
    return total;
  };
  EXPECT_TRUE(s->WaitOutput([&](const std::string&, const std::string& e) { return counted(e) == kErrors; }, Ms(10000)))
      << s->Stderr().substr(from);
  EXPECT_EQ(s->Stderr().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace korimo::e2e
