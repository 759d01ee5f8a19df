// Request parsing: method, path and guard, query, header lines, the body as
// received, and the file name used for dispatch.
#include <gtest/gtest.h>

#include <string>

#include "base/SysUtils.h"
#include "web/request/Command.h"

namespace korimo {
namespace {

// One row of the table: a raw request and the fields expected after ParseCommand. Any field left
// out of a row's initializer defaults to empty, so each row lists fields only up to its last
// non-empty one.
struct ParseCase {
  // Also becomes the test instance's name through the lambda at instantiation, so each value must
  // be unique and use only letters, digits or underscores.
  const char* name;
  // Handed to ParseCommand as it stands; it may be empty or carry no CRLF at all.
  std::string request;
  // Expected fields; Spare is always empty.
  std::string method{}, path{}, query{}, host{}, referer{}, contentType{}, contentLength{}, body{}, boundary{};
};

// Lets gtest print a failing parameter by its name rather than as raw struct bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Closes the header block after the last line. It is a std::string so that "literal" + kEnd
// concatenates.
const std::string kEnd = "\r\n\r\n";

// Boundary is expected as "--" whenever a Content-Type is present, plus the boundary parameter,
// unquoted, for a multipart type. For example, boundary="q r" gives "--q r". With no Content-Type
// it stays empty. Path "--" marks a request refused by the guard, as in DotDotInQuery, where the
// query is left empty.
const ParseCase kParseCases[] = {
    // Request line.
    {"QueryOfStatus", "GET /scripts/status.cgi?x=1 HTTP/1.0" + kEnd, "GET", "\\scripts\\status.cgi", "x=1"},
    {"Root", "GET / HTTP/1.0" + kEnd, "GET", "\\"},
    {"LowerCaseMethod", "get / HTTP/1.0" + kEnd, "UNKW", ""},
    {"PutFromPositionSix", "PUT /x HTTP/1.0" + kEnd, "UNKW", "x"},
    {"Post", "POST /scripts/append.cgi HTTP/1.0" + kEnd, "POST", "\\scripts\\append.cgi"},
    {"Head", "HEAD /index.html HTTP/1.0" + kEnd, "HEAD", "\\index.html"},
    {"NoVersion", "GET /a/b\r\n\r\n", "GET", "\\a\\b"},
    {"NotPercentDecoded", "GET /a%20b HTTP/1.0" + kEnd, "GET", "\\a%20b"},
    {"BackslashKept", "GET /a\\b HTTP/1.0" + kEnd, "GET", "\\a\\b"},
    {"LoneCrEndsPath", "GET /a\rb HTTP/1.0" + kEnd, "GET", "\\a"},
    {"NoCrLfAtAll", "GET /x HTTP/1.0", "GET"},
    {"ShortUnknown", "GE", "UNKW"},
    {"Empty", "", "UNKW"},
    // Path guard, applied before the query is split off.
    {"DotDotSegment", "GET /a/../b HTTP/1.0" + kEnd, "GET", "--"},
    {"DotDotInQuery", "GET /x?y=.. HTTP/1.0" + kEnd, "GET", "--"},
    {"DotDotInName", "GET /a..b HTTP/1.0" + kEnd, "GET", "--"},
    {"DoubleSlash", "GET //x HTTP/1.0" + kEnd, "GET", "--"},
    {"SlashBackslash", "GET /a/\\b HTTP/1.0" + kEnd, "GET", "--"},
    {"DoubleSlashInQuery", "GET /p?u=a//b HTTP/1.0" + kEnd, "GET", "--"},
    {"SingleDotsAllowed", "GET /a.b/.c HTTP/1.0" + kEnd, "GET", "\\a.b\\.c"},
    // Query.
    {"EmptyQuery", "GET /x? HTTP/1.0" + kEnd, "GET", "\\x"},
    {"LaterQuestionMarks", "GET /a?b?c HTTP/1.0" + kEnd, "GET", "\\a", "b?c"},
    {"SlashInQuery", "GET /p?u=a/b HTTP/1.0" + kEnd, "GET", "\\p", "u=a\\b"},
    // Header lines.
    {"HeadersWithoutBlankLine", "POST /x HTTP/1.0\r\nHost: h\r\nContent-Length: 1\r\nz", "POST", "\\x"},
    {"AllFour",
     "GET / HTTP/1.0\r\nHost: example\r\nReferer: http://r/\r\nContent-Type: text/plain\r\n"
     "Content-Length: 0" +
         kEnd,
     "GET", "\\", "", "example", "http://r/", "text/plain", "0", "", "--"},
    {"NameInAnyCase", "POST / HTTP/1.0\r\nCONTENT-LENGTH: 3\r\nhOsT: h" + kEnd + "abcdef", "POST", "\\", "", "h", "",
     "", "3", "abc"},
    {"PrefixMatchHostname", "GET / HTTP/1.0\r\nHostname: x" + kEnd, "GET", "\\", "", "ame: x"},
    {"ColonPositionNotChecked", "GET / HTTP/1.0\r\nReferer : x" + kEnd, "GET", "\\", "", "", ": x"},
    {"ValueTrimmedOfControls", "GET / HTTP/1.0\r\nHost:\t h \t" + kEnd, "GET", "\\", "", "h"},
    {"LastLineWins", "GET / HTTP/1.0\r\nHost: a\r\nHost: b" + kEnd, "GET", "\\", "", "b"},
    {"RequestLineNotAHeader", "Host: x" + kEnd, "UNKW", "", "", ""},
    {"LfAndCrAloneSplitLines", "GET / HTTP/1.0\nHost: a\rReferer: r" + kEnd, "GET", "\\", "", "a", "r"},
    {"NameOnly", "GET / HTTP/1.0\r\nHost" + kEnd, "GET", "\\", "", ""},
    // Body.
    {"BodyShorterThanLength", "POST / HTTP/1.0\r\nContent-Length: 5" + kEnd + "abc", "POST", "\\", "", "", "", "", "5",
     "abc"},
    {"BodyLongerThanLength", "POST / HTTP/1.0\r\nContent-Length: 2" + kEnd + "abcde", "POST", "\\", "", "", "", "", "2",
     "ab"},
    {"BodyKeepsLineBreaks", "POST / HTTP/1.0\r\nContent-Length: 6" + kEnd + "a\r\n\r\nb", "POST", "\\", "", "", "", "",
     "6", "a\r\n\r\nb"},
    {"HexLength", "POST / HTTP/1.0\r\nContent-Length: 0x10" + kEnd + "0123456789abcdefXYZ", "POST", "\\", "", "", "",
     "", "0x10", "0123456789abcdef"},
    {"NegativeLength", "POST / HTTP/1.0\r\nContent-Length: -1" + kEnd + "abc", "POST", "\\", "", "", "", "", "-1", ""},
    {"NoLengthNoBody", "POST / HTTP/1.0\r\nHost: h" + kEnd + "abc", "POST", "\\", "", "h"},
    // The body as received, whatever its type (a form's fields are decoded
    // one by one), and the boundary.
    {"FormBodyAsReceived",
     "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 15" + kEnd +
         "text=a+b%2Bc%41",
     "POST", "\\", "", "", "", "application/x-www-form-urlencoded", "15", "text=a+b%2Bc%41", "--"},
    {"FormTypeInUpperCase",
     "POST / HTTP/1.0\r\nContent-Type: APPLICATION/X-WWW-FORM-URLENCODED\r\nContent-Length: 3" + kEnd + "a+b", "POST",
     "\\", "", "", "", "APPLICATION/X-WWW-FORM-URLENCODED", "3", "a+b", "--"},
    {"FormTypeWithCharsetNotDecoded",
     "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded; charset=x\r\nContent-Length: 3" + kEnd +
         "a+b",
     "POST", "\\", "", "", "", "application/x-www-form-urlencoded; charset=x", "3", "a+b", "--"},
    {"MultipartBoundary",
     "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 3" + kEnd + "a+b", "POST",
     "\\", "", "", "", "multipart/form-data; boundary=xyz", "3", "a+b", "--xyz"},
    {"QuotedBoundary", "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=\"q r\"" + kEnd, "POST", "\\",
     "", "", "", "multipart/form-data; boundary=\"q r\"", "", "", "--q r"},
};

// A parameterized fixture with no state of its own; FillsFields runs once per row of kParseCases.
class ParseCommandTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandTest, FillsFields) {
  const ParseCase& c = GetParam();
  // A fresh TCommand for each row, so nothing carries over between rows; reuse of one object is
  // checked in the next test.
  TCommand cmd;
  ParseCommand(c.request, cmd);
  EXPECT_EQ(cmd.Method, c.method);
  EXPECT_EQ(cmd.Path, c.path);
  EXPECT_EQ(cmd.Query, c.query);
  EXPECT_EQ(cmd.Host, c.host);
  EXPECT_EQ(cmd.Referer, c.referer);
  EXPECT_EQ(cmd.ContentType, c.contentType);
  EXPECT_EQ(cmd.ContentLength, c.contentLength);
  EXPECT_EQ(cmd.Body, c.body);
  EXPECT_EQ(cmd.Boundary, c.boundary);
  // Parsing never writes Spare, so it stays empty for every row.
  EXPECT_EQ(cmd.Spare, "");
}

// The fourth argument names each instance after ParseCase::name, for example
// Requests/ParseCommandTest.FillsFields/Root.
INSTANTIATE_TEST_SUITE_P(Requests, ParseCommandTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& p) { return p.param.name; });

// Reparsing into a used TCommand must reset every field, including Spare set by hand. No value
// from the first request may survive where the second request has none.
TEST(ParseCommand, OverwritesEveryFieldOfAnEarlierRequest) {
  TCommand cmd;
  ParseCommand(
      "POST /a?q HTTP/1.0\r\nHost: h\r\nReferer: r\r\nContent-Type: multipart/x; boundary=b\r\n"
      "Content-Length: 1\r\n\r\nz",
      cmd);
  // Stops here if the first parse did not fill Body; otherwise the later checks could pass
  // trivially on an object that was never filled.
  ASSERT_EQ(cmd.Body, "z");
  // Set by the test rather than by parsing, to show that the second parse clears it as well.
  cmd.Spare = "left over";
  ParseCommand("GET / HTTP/1.0\r\n\r\n", cmd);
  TCommand fresh;
  // Method and Path are compared against a fresh parse instead of literals, so the request-line
  // rules already covered by the table are not restated here.
  ParseCommand("GET / HTTP/1.0\r\n\r\n", fresh);
  EXPECT_EQ(cmd.Method, fresh.Method);
  EXPECT_EQ(cmd.Path, fresh.Path);
  EXPECT_EQ(cmd.Query, "");
  EXPECT_EQ(cmd.Host, "");
  EXPECT_EQ(cmd.Referer, "");
  EXPECT_EQ(cmd.ContentType, "");
  EXPECT_EQ(cmd.ContentLength, "");
  EXPECT_EQ(cmd.Body, "");
  EXPECT_EQ(cmd.Boundary, "");
  EXPECT_EQ(cmd.Spare, "");
}

// A Content-Length that does not convert as a whole to an int throws EConvertError, whose message
// starts with the value in quotes. "2147483648" is one past the largest 32-bit signed value. Hex
// and negative lengths convert, as the HexLength and NegativeLength rows show.
TEST(ParseCommand, BadContentLengthRaisesConvertError) {
  struct {
    const char* value;
    // The expected message bytes, compared exactly, in the code page the comment names.
    std::string message;  // CP932
  } const cases[] = {
      {"abc", "'abc' \x82\xCD\x90\xAE\x90\x94\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1"},
      {"1 2", "'1 2' \x82\xCD\x90\xAE\x90\x94\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1"},
      {"2147483648", "'2147483648' \x82\xCD\x90\xAE\x90\x94\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TCommand cmd;
    try {
      ParseCommand(std::string("POST / HTTP/1.0\r\nContent-Length: ") + c.value + "\r\n\r\nbody", cmd);
      // Reached only when nothing was thrown. It fails this case without leaving the loop.
      ADD_FAILURE() << "no EConvertError";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.message(), c.message);
      // Body is still empty after the throw, even though four body bytes followed the blank line.
      EXPECT_EQ(cmd.Body, "");
    }
  }
}

// Which bodies have their fields decoded: the form type in any letter
// case, with nothing after it.
TEST(IsFormEncoded, TypeInAnyCaseAndNothingElse) {
  // These spellings differ only in letter case, and each must match.
  for (const char* type : {"application/x-www-form-urlencoded", "APPLICATION/X-WWW-FORM-URLENCODED",
                           "Application/X-Www-Form-Urlencoded"}) {
    EXPECT_TRUE(IsFormEncoded(type)) << type;
  }
  // Rejected: the empty type, any parameter after the type, other types, a name one letter short,
  // and a leading space. Only an exact match, ignoring case, counts.
  for (const char* type : {"", "application/x-www-form-urlencoded; charset=x", "multipart/form-data; boundary=x",
                           "text/plain", "application/x-www-form-urlencode", " application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(IsFormEncoded(type)) << type;
  }
}

// The result is what follows the last backslash or colon, lower-cased. A byte that follows a
// double-byte lead byte is skipped as a delimiter. For example, "\\a:b\\c:d" gives "d", and
// "\\dir\\" gives "" because nothing follows its last backslash.
TEST(RequestFileName, LastSegmentLowerCased) {
  struct {
    const char* path;
    const char* name;
  } const cases[] = {
      {"\\scripts\\status.cgi", "status.cgi"},
      {"\\Scripts\\STATUS.CGI", "status.cgi"},
      {"\\deep\\dir\\append.cgi", "append.cgi"},
      {"append.cgi", "append.cgi"},
      {"\\", ""},
      {"", ""},
      {"\\dir\\", ""},
      {"c:status.cgi", "status.cgi"},
      {"\\a:b\\c:d", "d"},
      // 0x95 0x5C is one double-byte character: its 0x5C is no delimiter.
      {"\\dir\\\x95\\status.cgi", "\x95\\status.cgi"},
      {"\\\x95\\", "\x95\\"},
      // ... but after a complete double-byte character it is one again.
      {"\\\x95\\\\status.cgi", "status.cgi"},
      {"\\\x82\xA0\\Status.cgi", "status.cgi"},
      // A lead byte at the very end has no trail byte to swallow.
      {"\\dir\\a\x81", "a\x81"},
  };
  // SCOPED_TRACE tags any failure with its path, since all cases share one test body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RequestFileName(c.path), c.name);
  }
}

}  // namespace
}  // namespace korimo
