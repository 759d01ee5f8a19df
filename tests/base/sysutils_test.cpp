// Integer reading of settings and headers, trimming, and the texts of error
// reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>

#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

// One row of the table: the text given to both readers, whether it must be accepted, and the value
// expected when it is; value is not looked at for refused texts.
struct IntCase {
  const char* text;
  bool ok;
  int value;
};

// Decimal rows pin both ends of the int range. Hex rows read the digits as a 32-bit pattern, so
// "$FFFFFFFF" gives -1 and "$80000000" gives INT_MIN, while "$100000000" needs a 33rd bit and is
// refused.
const IntCase kIntCases[] = {
    {"0", true, 0},
    {"123", true, 123},
    {"00012", true, 12},
    {" 42", true, 42},
    {"   -7", true, -7},
    {"+5", true, 5},
    {" +5", true, 5},
    {"-0", true, 0},
    {"2147483647", true, INT_MAX},
    {"-2147483648", true, INT_MIN},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"99999999999999999999", false, 0},
    // Hexadecimal: all 32 bits may be used.
    {"$10", true, 16},
    {"x1f", true, 31},
    {"X1F", true, 31},
    {"0x10", true, 16},
    {"0X10", true, 16},
    {"-$10", true, -16},
    {"-0x10", true, -16},
    {"0x7fffffff", true, INT_MAX},
    {"$FFFFFFFF", true, -1},
    {"$80000000", true, INT_MIN},
    {"$100000000", false, 0},
    {"$", false, 0},
    {"0x", false, 0},
    {"$1G", false, 0},
    {"$-1", false, 0},
    // Nothing may follow; something must be there.
    {"", false, 0},
    {" ", false, 0},
    {"7 ", false, 0},
    {"1 2", false, 0},
    {"+ 5", false, 0},
    {"abc", false, 0},
    {"12a", false, 0},
    {"+", false, 0},
    {"-", false, 0},
    {"--1", false, 0},
    {"+-1", false, 0},
    {"1.0", false, 0},
};

class StrToIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(StrToIntTest, ReadsOrRefuses) {
  const IntCase& c = GetParam();
  // 12345 matches none of the expected values, so a TryStrToInt that returned true without writing
  // its result would fail the next check.
  int value = 12345;
  EXPECT_EQ(TryStrToInt(c.text, value), c.ok);
  if (c.ok) {
    EXPECT_EQ(value, c.value);
    // StrToInt must agree with TryStrToInt: the same value where it reads, and EConvertError
    // wherever TryStrToInt returns false.
    EXPECT_EQ(StrToInt(c.text), c.value);
  } else {
    EXPECT_THROW(StrToInt(c.text), EConvertError);
  }
}

// Each case is named by its index (Case0, Case1, …) because texts such as " 42" hold characters a
// gtest name may not have.
INSTANTIATE_TEST_SUITE_P(Texts, StrToIntTest, testing::ValuesIn(kIntCases),
                         [](const testing::TestParamInfo<IntCase>& p) { return "Case" + std::to_string(p.index); });

TEST(StrToInt, MessageNamesTheTextInShiftJis) {
  try {
    StrToInt("abc");
    FAIL() << "no EConvertError";
  } catch (const Exception& e) {
    // The message is the text in single quotes followed by a fixed Shift_JIS phrase, compared byte
    // for byte. Catching the base Exception shows EConvertError reaches such handlers.
    EXPECT_STREQ(e.what(), "'abc' \x82\xCD\x90\xAE\x90\x94\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1");
  }
}

// A client's Content-Length is quoted in the error: cut at 64 bytes on a
// character boundary with "…" after it, control bytes shown as '?'.
TEST(StrToInt, MessageQuotesAClientsTextBoundedAndMasked) {
  // The closing quote and the same fixed phrase, so each expected message is "'" + quoted text +
  // notInteger.
  const std::string notInteger = "' \x82\xCD\x90\xAE\x90\x94\x82\xC5\x82\xCD\x82\xA0\x82\xE8\x82\xDC\x82\xB9\x82\xF1";
  const std::string a = "\x82\xA0";  // "あ"
  // 32 two-byte characters make exactly 64 bytes, the quoting cap, so this text is quoted whole.
  std::string thirtyTwo;
  for (int i = 0; i < 32; ++i) thirtyTwo += a;
  struct {
    std::string Text, Quoted;
  } const cases[] = {
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(64, 'x') + "\x81\x63"},
      {thirtyTwo, thirtyTwo},
      {"x" + thirtyTwo, "x" + thirtyTwo.substr(0, 62) + "\x81\x63"},  // never half of "あ"
      {"a\x1b]0;t\x07\r\nb\x7f", "a?]0;t???b?"},
      {std::string(1 << 20, '9') + "x", std::string(64, '9') + "\x81\x63"},
  };
  // Take "x" plus thirtyTwo, 65 bytes in all. A cut at 64 would end on a lead byte, so the quote
  // keeps "x" and 31 characters (63 bytes) before the ellipsis. The last case shows a 1 MiB text
  // still gives a 64-byte quote.
  for (const auto& c : cases) {
    try {
      StrToInt(c.Text);
      ADD_FAILURE() << "no EConvertError";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), "'" + c.Quoted + notInteger) << c.Text.substr(0, 80);
    }
  }
}

TEST(SjisCut, KeepsWholeCharactersOnly) {
  struct {
    std::string In;
    std::size_t Max;
    std::string Out;
  } const cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"\x82\xA0\x82\xA2", 3, "\x82\xA0"},
      {"\x82\xA0\x82\xA2", 4, "\x82\xA0\x82\xA2"},
      {"a\x82\xA0", 2, "a"},
      {"\xB1\xB2", 1, "\xB1"},  // half-width kana: one byte each
      {"ab\x82", 3, "ab\x82"},  // a lone lead byte at the end is one byte
      {"", 0, ""},
  };
  // Take "\x82\xA0\x82\xA2" with max 3: the second character would need bytes 3 and 4, so only the
  // first two bytes stay.
  for (const auto& c : cases) EXPECT_EQ(SjisCut(c.In, c.Max), c.Out) << testing::PrintToString(c.In) << " " << c.Max;
}

TEST(Sjis, OneReplacementPerCharacterWithoutCp932Form) {
  struct {
    std::string utf8, sjis;
  } const cases[] = {
      {"あ整", "\x82\xA0\x90\xAE"},
      {"\xF0\x9F\x98\x80"
       "a",
       "?a"},             // U+1F600: four bytes, one '?'
      {"\xC3\xA9", "?"},  // U+00E9
      {"a\xFF"
       "b",
       "a?b"},              // not UTF-8 at all
      {"a\xE3\x81", "a?"},  // cut-off character
  };
  // Each character that has no CP932 form becomes a single '?', and so does each malformed or
  // cut-off sequence. U+1F600 uses four UTF-8 bytes and still gives one '?'.
  for (const auto& c : cases) EXPECT_EQ(Sjis(c.utf8), c.sjis) << testing::PrintToString(c.utf8);
  // The reverse direction uses U+FFFD (EF BF BD) instead. The invalid \xFF and the lone trailing
  // lead byte \x82 each become one such character.
  EXPECT_EQ(Utf8FromSjis("\x82\xA0\xFF"
                         "a\x82"),
            "あ\xEF\xBF\xBD"
            "a\xEF\xBF\xBD");
}

TEST(Trim, StripsCodesUpToBlankFromBothEnds) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\x01"
       "a\x1F",
       "a"},
      {std::string("\0x\0", 3), "x"},
      {"", ""},
      {"   ", ""},
      {"\xA0x\xFF", "\xA0x\xFF"},  // high bytes are text, not blanks
      {"!a!", "!a!"},
  };
  // Bytes 0 to 32 are stripped from both ends, NUL included, which is why one case is built with
  // an explicit length of 3.
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(ErrorReportText, FullStopOnlyAfterCharactersSortingAfterIt) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"", ""},
      {"abc", "abc."},
      {"abc.", "abc."},
      {"abc!", "abc!"},
      {"a-", "a-"},
      {"a/", "a/."},
      {"\x83\x47\x83\x89\x81\x5B", "\x83\x47\x83\x89\x81\x5B."},  // ends in a double-byte character
      {"a\xFF", "a\xFF."},
  };
  // '.' is 0x2E. '!' (0x21) and '-' (0x2D) sort before it and get no stop; '/' (0x2F) sorts after
  // it and gets one, as does a high byte. An empty text stays empty.
  for (const auto& c : cases) EXPECT_EQ(ErrorReportText(c.in), c.out) << c.in;
}

TEST(ProgramTitle, FileNameCutAtFirstDotRestLowerCase) {
  struct {
    const char* argv0;
    const char* title;
  } const cases[] = {
      {"/usr/bin/korimo", "korimo"},
      {"/opt/KORIMO.EXE", "Korimo"},
      {"korimo.bin.x", "korimo"},
      {"./Korimo", "Korimo"},
      {"/a.b/Server", "Server"},
      {"aBC", "abc"},
      {"X", "X"},
      {"", ""},
  };
  // Only the part after the last '/' counts, so the dot in "/a.b/" cuts nothing. "KORIMO.EXE"
  // becomes "Korimo": the first letter kept, the rest lowered.
  for (const auto& c : cases) EXPECT_EQ(ProgramTitle(c.argv0), c.title) << c.argv0;
}

TEST(SysErrorMessage, PlatformTextWithoutTrailingStop) {
  // The last byte must be above a blank, so no trailing newline or space may remain. 987654 is no
  // error number and yields an empty string.
  const std::string text = SysErrorMessage(ECONNRESET);
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), 256u);
  EXPECT_NE(text.back(), '.');
  EXPECT_GT(static_cast<unsigned char>(text.back()), 32);
  EXPECT_EQ(SysErrorMessage(987654), "");
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

// Main-thread-only operations check where they run in every build: from
// any other thread the process ends, naming the operation.
TEST(ThreadCheck, MainThreadOperationsRefuseOtherThreads) {
  // The "threadsafe" style runs each death statement in a fresh run of the test binary, which
  // matters here because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_TRUE(IsMainThread());
  RequireMainThread("a main-thread operation");  // passes here
  // EXPECT_DEATH matches this text as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        std::thread other([] { RequireMainThread("ChatLog::AddChatLine"); });
        other.join();
      },
      "ChatLog::AddChatLine must run on the main thread \\(called from another thread\\)");
}

}  // namespace
}  // namespace korimo
