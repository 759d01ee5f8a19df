/*
 * Checks the exact bytes of each page the request layer builds: the chat view, the post form, the
 * error pages and the static file header. Each expected page is built here line by line from the
 * Shift-JIS constants, joined with CR LF, and compared whole. For the chat view, the expected
 * Content-Security-Policy is worked out from the expected body itself: ScriptTexts pulls out each
 * inline script and HashSource hashes it with SHA-256 and base64, so any change to a script line
 * also changes the expected header. Further tests pin the policy hashes to fixed values and build
 * pages from several threads at once.
 */
#include "web/request/Pages.h"

#include <gtest/gtest.h>
#include <nettle/base64.h>
#include <nettle/sha2.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace korimo {
namespace {

// Shift-JIS (code page 932) bytes of the pages' Japanese texts.
const std::string kNotFoundJa =  // ファイルが見つかりません
    "\x83\x74\x83\x40\x83\x43\x83\x8B\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1";
const std::string kNotSupportedJa =  // サポートされていません
    "\x83\x54\x83\x7C\x81\x5B\x83\x67\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xDC\x82\xB9\x82\xF1";
const std::string kRefusedJa =  // この名前では応答しません
    "\x82\xB1\x82\xCC\x96\xBC\x91O\x82\xC5\x82\xCD\x89\x9E\x93\x9A\x82\xB5\x82\xDC\x82\xB9\x82\xF1";
// The letters after some escapes, as in "\x83z" or "\x95t", are not hex digits, so each escape
// still ends after two digits and the letter is a byte of its own; a byte followed by a hex-digit
// letter would need the literal split.
const std::string kHostNameJa = "\x83z\x83X\x83g\x96\xBC";                                      // ホスト名
const std::string kAdmitJa = "\x8B\x96\x89\xC2\x82\xB7\x82\xE9\x82\xC9\x82\xCD";                // 許可するには
const std::string kWoJa = "\x82\xF0";                                                           // を
const std::string kStartWithJa = "\x95t\x82\xAF\x82\xC4\x8BN\x93\xAE\x82\xB5\x82\xDC\x82\xB7";  // 付けて起動します
const std::string kCommandJa = "\x83\x52\x83\x7D\x83\x93\x83\x68";                              // コマンド
const std::string kHandleJa = "\x83\x6E\x83\x93\x83\x68\x83\x8B\x81\x46";                       // ハンドル：
const std::string kWriteJa = "\x8F\x91\x8D\x9E\x82\xDD";                                        // 書込み
const std::string kColourJa = "\x95\xB6\x8E\x9A\x90\x46\x81\x46";                               // 文字色：
const std::string kSlashJa = "\x81\x5E";                                                        // ／
const std::string kBlackJa = "\x8D\x95";                                                        // 黒
const std::string kRedJa = "\x90\xD4";                                                          // 赤
const std::string kBlueJa = "\x90\xC2";                                                         // 青
const std::string kGreenJa = "\x97\xCE";                                                        // 緑
const std::string kOrangeJa = "\x83\x49\x83\x8C\x83\x93\x83\x57";                               // オレンジ
const std::string kPurpleJa = "\x8E\x87";                                                       // 紫

// Every line gets CR LF, the last one too, so a joined page ends in "\r\n" and an empty list gives
// "".
std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\r\n";
  return s;
}

// "'sha256-BASE64'" of a script's text as a browser reads it: CR LF as LF.
std::string HashSource(std::string text) {
  // Only the CR of each CR LF pair is removed, so "a\r\nb" hashes as "a\nb" and a lone CR stays;
  // the search restarts from the front each time, which still terminates because every pass
  // removes one CR.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  // SHA-256's 32 bytes give 44 base64 characters including one '=' of padding; base64_encode_raw
  // writes no terminating NUL, so the string is built with an explicit length.
  char b64[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE)];
  base64_encode_raw(b64, sizeof digest, digest);
  return "'sha256-" + std::string(b64, sizeof b64) + "'";
}

// Every inline script's text in `body`, in order.
std::vector<std::string> ScriptTexts(const std::string& body) {
  std::vector<std::string> texts;
  // "</script>" does not contain "<script", so only opening tags match; each search resumes at the
  // previous script's end.
  for (std::size_t at = 0; (at = body.find("<script", at)) != std::string::npos;) {
    // The text starts just after the opening tag's '>', so it includes the leading CR LF and
    // "<!--" line exactly as the browser hashes them.
    const std::size_t start = body.find('>', at) + 1;
    const std::size_t end = body.find("</script>", start);
    texts.push_back(body.substr(start, end - start));
    at = end;
  }
  return texts;
}

// The policy tail shared by the chat view and the post form; both put it after their own
// default-src and script-src parts.
const std::string kPolicyRest = "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'self'";

// ---- Chat view ----

std::string ExpectedChatView(const std::string& refresh, const std::vector<std::string>& chatLines) {
  // The refresh text is spliced in front of "000", so "5" gives 5000 milliseconds and "" gives
  // "000".
  std::vector<std::string> page = {
      "<HTML><HEAD>",
      "<script language=\"JavaScript\"><!--",
      "function goBtm() {",
      "  if (navigator.platform == \"Win32\") {",
      "    if  (document.location.href.match(/#btm/i) == null) {",
      "      document.location.href = \"#btm\";",
      "    }",
      "  }",
      "}",
      "function DoRefresh() {",
      "  document.Form1.submit();",
      "}",
      "// -->",
      "</script>",
      "</HEAD>",
      "<BODY bgcolor=\"white\" onload=\"goBtm();\">",
      "<script language=\"JavaScript\"><!--",
      "  setInterval(\"DoRefresh()\", " + refresh + "000);",
      "// -->",
      "</script>",
      "<p>",
  };
  // The caller's lines, already in their served form with "<br>" and the anchor, go between <p>
  // and </p>.
  page.insert(page.end(), chatLines.begin(), chatLines.end());
  for (const char* line : {"</p>", "<hr width=\"100%\" align=\"left\">",
                           "<form name=\"Form1\" action=\"/scripts/status.cgi\" method=\"get\">",
                           "<input type=\"submit\" value=\"Refresh\">", "</form>", "</BODY></HTML>"})
    page.push_back(line);
  // The policy names the hash of each script of the body, then the onload
  // handler's.
  const std::string body = Join(page);
  // There are two scripts: the one in HEAD with goBtm and DoRefresh, and the one in BODY holding
  // the refresh interval.
  const std::vector<std::string> scripts = ScriptTexts(body);
  EXPECT_EQ(scripts.size(), 2u);
  // After 'unsafe-hashes' comes the hash of the onload attribute's value "goBtm();", not of a
  // script element.
  const std::string policy = "default-src 'none'; script-src " + HashSource(scripts.at(0)) + " " +
                             HashSource(scripts.at(1)) + " 'unsafe-hashes' " + HashSource("goBtm();") +
                             " 'unsafe-eval'; " + kPolicyRest;
  // The status line and headers are prepended here, so the returned string is the whole response.
  return "HTTP/1.0 200 Document follows\r\nContent-Type: text/html\r\nX-Content-Type-Options: nosniff\r\n"
         "Content-Security-Policy: " +
         policy + "\r\n\r\n" + body;
}

// Log is what BuildChatViewPage is given, and Body is the lines it is expected to write for it.
struct ChatViewCase {
  const char* Name;
  std::vector<std::string> Log;
  std::string Refresh;
  std::vector<std::string> Body;  // the page's lines between <p> and </p>
};

std::vector<ChatViewCase> ChatViewCases() {
  ChatViewCase twenty{"TwentyLines", {}, "5", {}};
  for (int i = 1; i <= 20; ++i) {
    const std::string line = "line " + std::to_string(i) + " (10:00)";
    twenty.Log.push_back(line);
    if (i == 20) twenty.Body.push_back("<a name=\"btm\">");
    twenty.Body.push_back(line + "<br>");
  }
  // With an empty log, no anchor is written at all.
  return {
      {"Empty", {}, "5", {}},
      {"OneLine", {"taro> hi (09:05)"}, "10", {"<a name=\"btm\">", "taro> hi (09:05)<br>"}},
      twenty,
      {"EmptyRefresh", {"a (00:00)", "b (00:01)"}, "", {"a (00:00)<br>", "<a name=\"btm\">", "b (00:01)<br>"}},
      // Lines are served unescaped; the refresh text is used unchanged.
      {"MarkupAndTextRefresh",
       {"<font color=\"red\">x & y</font> (23:59)", " (12:00)"},
       "abc",
       {"<font color=\"red\">x & y</font> (23:59)<br>", "<a name=\"btm\">", " (12:00)<br>"}},
  };
}

// The cases are named from Name, so every Name must be unique and made only of letters, digits and
// underscores.
class ChatViewPageTest : public testing::TestWithParam<ChatViewCase> {};

TEST_P(ChatViewPageTest, ExactBytes) {
  const ChatViewCase& c = GetParam();
  EXPECT_EQ(BuildChatViewPage(c.Log, c.Refresh), ExpectedChatView(c.Refresh, c.Body));
}

INSTANTIATE_TEST_SUITE_P(Pages, ChatViewPageTest, testing::ValuesIn(ChatViewCases()),
                         [](const testing::TestParamInfo<ChatViewCase>& p) { return std::string(p.param.Name); });

// The policy's hashes, against values worked out apart from the program,
// follow the refresh text; only the refresh script's hash changes with it,
// and going back to a text gives its header again.
TEST(ChatViewPageTest, PolicyHashesFollowTheRefreshText) {
  // This takes the policy header's value: the text after the header name, up to the next CR LF.
  auto policyOf = [](const std::string& refresh) {
    const std::string page = BuildChatViewPage({"a (00:00)"}, refresh);
    const std::string key = "\r\nContent-Security-Policy: ";
    const std::size_t at = page.find(key) + key.size();
    return page.substr(at, page.find("\r\n", at) - at);
  };
  // The HEAD script and the onload handler do not depend on the refresh text, so their hashes stay
  // the same in every case.
  const std::string head = "'sha256-lqiGmEpeE0m1bFWj8OfbeOAN8yWG6snCSu1ARQ1wDls='";
  const std::string onload = "'sha256-EI0PLWy+UaCaroyvfoTjka41wLA0pHH9de++ZhqcjrQ='";
  // "5" comes again last, so a header left over from "10" would fail the check.
  const struct {
    const char* Refresh;
    const char* RefreshHash;
  } cases[] = {
      {"5", "'sha256-Bub2dpajztVY9DDaIyM3cibZKnHXaPrZWYYuBeia60U='"},
      {"1", "'sha256-oxc8TWEMVlCxJq25pE7ya7R6T4BIG418ksJcGlt4xtk='"},
      {"10", "'sha256-d1caM5gmCmN6amrTAnz72rtAWd4A4h0fOCDfpi6MEUE='"},
      {"5", "'sha256-Bub2dpajztVY9DDaIyM3cibZKnHXaPrZWYYuBeia60U='"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Refresh);
    EXPECT_EQ(policyOf(c.Refresh), "default-src 'none'; script-src " + head + " " + c.RefreshHash +
                                       " 'unsafe-hashes' " + onload + " 'unsafe-eval'; " + kPolicyRest);
  }
}

// Workers build chat views at once while the refresh text changes: each
// page's policy is the one for its own refresh text.
TEST(ChatViewPageTest, ConcurrentPagesEachGetTheirOwnPolicy) {
  const std::vector<std::string> refreshes = {"1", "2", "30"};
  std::vector<std::string> expected;
  for (const std::string& r : refreshes) expected.push_back(ExpectedChatView(r, {"<a name=\"btm\">", "x (00:00)<br>"}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // k = (t + i) % 3 makes each thread go through all three refresh texts from a different
        // start; for example, thread 1 begins with "2".
        const std::size_t k = static_cast<std::size_t>(t + i) % refreshes.size();
        // Mismatches are counted in an atomic and checked after the join, not asserted inside the
        // threads.
        if (BuildChatViewPage({"x (00:00)"}, refreshes[k]) != expected[k]) ++wrong;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
}

// This spells the refresh line out on its own, apart from the full-page comparison.
TEST(ChatViewPageTest, RefreshLineSpelledOut) {
  const std::string page = BuildChatViewPage({}, "10");
  EXPECT_NE(page.find("\r\n  setInterval(\"DoRefresh()\", 10000);\r\n"), std::string::npos);
  const std::string empty = BuildChatViewPage({}, "");
  // An empty refresh text still gives a complete setInterval call, with "000" as its interval.
  EXPECT_NE(empty.find("\r\n  setInterval(\"DoRefresh()\", 000);\r\n"), std::string::npos);
  // An empty log leaves <p> and </p> next to each other with no anchor between them.
  EXPECT_NE(empty.find("\r\n<p>\r\n</p>\r\n"), std::string::npos);
}

// ---- Post form ----

std::string ExpectedPostForm(const std::string& handle, int checked) {
  // Each label carries the separator before the next radio, so Purple, the last one, has none.
  struct Radio {
    const char* Value;
    std::string Label;
  };
  const Radio radios[] = {
      {"Black", " " + kBlackJa + " " + kSlashJa + " "},
      {"Red", " <font color=\"red\">" + kRedJa + "</font> " + kSlashJa + " "},
      {"Blue", " <font color=\"blue\">" + kBlueJa + "</font> " + kSlashJa + " "},
      {"Green", " <font color=\"green\">" + kGreenJa + "</font> " + kSlashJa + " "},
      {"Orange", " <font color=\"#ff8c00\">" + kOrangeJa + "</font> " + kSlashJa + " "},
      {"Purple", " <font color=\"#9400d3\">" + kPurpleJa + "</font>"},
  };
  // The header lines are joined like the body, so the empty string makes the blank line between
  // header and body.
  std::vector<std::string> page = {
      "HTTP/1.0 200 Document follows",
      "Content-Type: text/html",
      "X-Content-Type-Options: nosniff",
      "Content-Security-Policy: default-src 'none'; " + kPolicyRest,  // it runs no script
      "",
      "<HTML><BODY bgcolor=\"#87cefa\" topmargin=\"2\" leftmargin=\"2\" marginwidth=\"2\" "
      "marginheight=\"2\">",
      "  <form name=\"FormName\" action=\"/scripts/append.cgi\" method=\"post\">",
      "  " + kHandleJa + "<input type=\"text\" name=\"handle\" size=\"6\" value=\"" + handle + "\"> ",
      "  <input type=\"text\" name=\"text\" size=\"50\">",
      "  <input type=\"submit\" value=\"" + kWriteJa + "\" name=\"Append\"><br> " + kColourJa + " ",
  };
  // A Checked of -1 matches no index, so no radio gets " checked".
  for (int i = 0; i < 6; ++i)
    page.push_back(std::string("  <input type=\"radio\" value=\"") + radios[i].Value + "\" name=\"color\"" +
                   (i == checked ? " checked>" : ">") + radios[i].Label);
  page.push_back("</BODY></HTML>");
  return Join(page);
}

struct PostFormCase {
  const char* Name;
  std::string Body;
  std::string Handle;  // as echoed
  int Checked;         // index of the checked colour, -1 for none
};

class PostFormPageTest : public testing::TestWithParam<PostFormCase> {};

TEST_P(PostFormPageTest, ExactBytes) {
  const PostFormCase& c = GetParam();
  // The fields are parsed from the posted body and given straight to the form builder, so these
  // cases check the parsing and the echo together.
  EXPECT_EQ(BuildPostFormPage(ReadPostFields(c.Body, true)), ExpectedPostForm(c.Handle, c.Checked));
}

// Colour names must match exactly, case included: "red", "Redx" and an empty value check no radio,
// while a missing handle still leaves the posted colour checked.
INSTANTIATE_TEST_SUITE_P(
    Pages, PostFormPageTest,
    testing::Values(PostFormCase{"Black", "handle=taro&text=hi&color=Black", "taro", 0},
                    PostFormCase{"Red", "handle=taro&text=hi&color=Red", "taro", 1},
                    PostFormCase{"Blue", "color=Blue&handle=taro", "taro", 2},
                    PostFormCase{"Green", "handle=taro&color=Green", "taro", 3},
                    PostFormCase{"Orange", "handle=taro&color=Orange", "taro", 4},
                    PostFormCase{"Purple", "handle=taro&color=Purple", "taro", 5},
                    PostFormCase{"NoColour", "handle=taro&text=hi", "taro", -1},
                    PostFormCase{"EmptyColour", "handle=taro&color=", "taro", -1},
                    PostFormCase{"LowerCaseColour", "handle=taro&color=red", "taro", -1},
                    PostFormCase{"LongerColour", "handle=taro&color=Redx", "taro", -1},
                    PostFormCase{"NoHandle", "text=hi&color=Red", "", 1}, PostFormCase{"EmptyBody", "", "", -1},
                    // A quote is written as a reference and stays inside the
                    // value; every other byte, markup and references
                    // included, is echoed as posted.
                    PostFormCase{"QuoteInHandle", "handle=ta\"ro<b>&color=Blue", "ta&quot;ro<b>", 2},
                    PostFormCase{"QuotesSideBySide", "handle=x\"\"y\"&color=Blue", "x&quot;&quot;y&quot;", 2},
                    PostFormCase{"QuoteEndsTheValue", "handle=\"><script>x()</script>&color=Red",
                                 "&quot;><script>x()</script>", 1},
                    PostFormCase{"QuotesAroundAttribute", "handle=x\" autofocus onfocus=\"y&color=Red",
                                 "x&quot; autofocus onfocus=&quot;y", 1},
                    PostFormCase{"ReferencesAsPosted", "handle=%26quot%3B+%26amp%3B'&color=Red", "&quot; &amp;'", 1},
                    PostFormCase{"ShiftJisHandle", "handle=\x91\xBE\x98\x59&color=Purple", "\x91\xBE\x98\x59", 5}),
    [](const testing::TestParamInfo<PostFormCase>& p) { return std::string(p.param.Name); });

// ---- Error pages ----

TEST(ErrorPageTest, NotFoundShortForm) {
  // Without a message, the page has no <P> section, and the H2 is followed at once by the closing
  // tags.
  EXPECT_EQ(NotFoundPage(),
            "HTTP/1.0 404 Document follows\r\n"
            "Content-Type: text/html\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "\r\n"
            "<HTML><BODY><CENTER><H2>404 " +
                kNotFoundJa + "</H2></CENTER></BODY></HTML>\r\n");
  // Every call returns a reference to the same object.
  EXPECT_EQ(&NotFoundPage(), &NotFoundPage());  // built once
}

TEST(ErrorPageTest, NotFoundWithMessage) {
  // The message is inserted as is: markup, Shift-JIS bytes and CR LF are not changed.
  for (const std::string& message :
       {std::string("Out of memory"), std::string(), std::string("'x' \x82\xCD<b>"), std::string("a\r\nb")}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(NotFoundPage(message),
              "HTTP/1.0 404 Document follows\r\n"
              "Content-Type: text/html\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n"
              "<HTML><BODY><CENTER><H2>404 " +
                  kNotFoundJa + "</H2><P>\r\n" + message +
                  "\r\n"
                  "</CENTER></BODY></HTML>\r\n");
  }
}

TEST(ErrorPageTest, NotImplementedNamesTheMethod) {
  // The method name is written as given, including ones the server does not know.
  for (const char* method : {"POST", "HEAD", "UNKW"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(NotImplementedPage(method),
              "HTTP/1.0 501 Document follows\r\n"
              "Content-Type: text/html\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n"
              "<HTML><BODY><CENTER><H2>501 " +
                  kNotSupportedJa + "</H2><P>\r\n" + kCommandJa + ": " + method +
                  "\r\n"
                  "</CENTER></BODY></HTML>\r\n");
  }
}

// The name is cut to 64 bytes (never inside a character) before its markup
// is made text, so the page stays short whatever the Host.
TEST(ErrorPageTest, HostRefusedNamesTheNameAndTheOption) {
  // For example, "<" followed by 70 'a' is first cut to 64 bytes, "<" plus 63 'a', and then
  // becomes "&lt;" plus 63 'a'. Sixty-three 'a' plus a two-byte character make 65 bytes, and
  // cutting at 64 would split the character, so the whole character is dropped. Sixty-two 'a' plus
  // the same character fit in 64 and are kept. An existing "&amp;" is escaped again, giving
  // "&amp;amp;".
  struct {
    std::string Name, Shown;
  } const cases[] = {
      {"evil.example", "evil.example"},
      {"", ""},
      {"<b>\"x\"&amp;", "&lt;b&gt;&quot;x&quot;&amp;amp;"},
      {"<" + std::string(70, 'a'), "&lt;" + std::string(63, 'a')},
      {std::string(63, 'a') + "\x82\xA0", std::string(63, 'a')},
      {std::string(62, 'a') + "\x82\xA0", std::string(62, 'a') + "\x82\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The shown name appears twice: after the host-name label and inside the --host-name option.
    EXPECT_EQ(HostRefusedPage(c.Name),
              "HTTP/1.0 421 Document follows\r\n"
              "Content-Type: text/html\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "\r\n"
              "<HTML><BODY><CENTER><H2>421 " +
                  kRefusedJa + "</H2><P>\r\n" + kHostNameJa + ": " + c.Shown + "<BR>\r\n" + kAdmitJa + " korimo " +
                  kWoJa + " --host-name " + c.Shown + " " + kWoJa + kStartWithJa +
                  "\r\n"
                  "</CENTER></BODY></HTML>\r\n");
  }
}

// ---- Static file header ----

struct HeaderCase {
  // FileName is a backslash-separated path under the root, as it is given to StaticFileHeader.
  const char* FileName;
  const char* ContentType;
};

class StaticFileHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(StaticFileHeaderTest, ContentTypeByExtension) {
  const HeaderCase& c = GetParam();
  // The header alone: status line, Content-Type, nosniff and the blank line, with no policy line.
  EXPECT_EQ(StaticFileHeader(c.FileName), std::string("HTTP/1.0 200 Document follows\r\nContent-Type: ") +
                                              c.ContentType + "\r\nX-Content-Type-Options: nosniff\r\n\r\n");
}

// The type comes from the text after the last dot of the last path component, in any case. A dot
// inside a directory name, as in "x.gif\\c", does not count, and an unknown or missing extension
// gives text/html. So "x.txt.gif" is a GIF, ".gif" alone is a GIF, and "x.gif:c" is text/html
// because its extension is "gif:c".
INSTANTIATE_TEST_SUITE_P(
    Pages, StaticFileHeaderTest,
    testing::Values(HeaderCase{"root\\index.html", "text/html"},  // what "/" is served from
                    HeaderCase{"root\\", "text/html"}, HeaderCase{"root\\pics\\Logo.GIF", "image/gif"},
                    HeaderCase{"root\\photo.jpg", "image/jpeg"}, HeaderCase{"root\\photo.JPEG", "image/jpeg"},
                    HeaderCase{"root\\photo.JpG", "image/jpeg"}, HeaderCase{"root\\x.png", "image/png"},
                    HeaderCase{"root\\x.bmp", "image/bmp"}, HeaderCase{"root\\.gif", "image/gif"},
                    HeaderCase{"root\\a.b\\x.png", "image/png"}, HeaderCase{"root\\c:x.gif", "image/gif"},
                    HeaderCase{"root\\notes.txt", "text/plain"}, HeaderCase{"root\\style.css", "text/css"},
                    HeaderCase{"root\\app.JS", "text/javascript"}, HeaderCase{"root\\mod.mjs", "text/javascript"},
                    HeaderCase{"root\\data.json", "application/json"}, HeaderCase{"root\\logo.svg", "image/svg+xml"},
                    HeaderCase{"root\\favicon.ico", "image/x-icon"}, HeaderCase{"root\\x.webp", "image/webp"},
                    HeaderCase{"root\\x.avif", "image/avif"}, HeaderCase{"root\\f.woff", "font/woff"},
                    HeaderCase{"root\\f.woff2", "font/woff2"}, HeaderCase{"root\\a.mp3", "audio/mpeg"},
                    HeaderCase{"root\\v.mp4", "video/mp4"}, HeaderCase{"root\\v.webm", "video/webm"},
                    HeaderCase{"root\\doc.Pdf", "application/pdf"}, HeaderCase{"root\\page.htm", "text/html"},
                    HeaderCase{"root\\x.txt.gif", "image/gif"}, HeaderCase{"root\\x.woff3", "text/html"},
                    HeaderCase{"root\\x.xml", "text/html"}, HeaderCase{"root\\readme", "text/html"},
                    HeaderCase{"root\\x.gif.exe", "text/html"}, HeaderCase{"root\\style.css\\x", "text/html"},
                    HeaderCase{"root\\x.jpgx", "text/html"}, HeaderCase{"root\\a.b\\c", "text/html"},
                    HeaderCase{"root\\x.gif\\c", "text/html"},  // the dot is in a directory name
                    HeaderCase{"root\\x.gif:c", "text/html"}, HeaderCase{"root\\x.", "text/html"},
                    HeaderCase{"root--", "text/html"}));

}  // namespace
}  // namespace korimo
