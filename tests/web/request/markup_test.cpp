// Posted markup under each mode, for the handle and the text alike: as
// typed keeps every byte, as text escapes & < > ", and simple (the
// default) keeps b, i, u, s and font with a colour, writing every other
// '<' as "&lt;" so that no script, form, image, style or meta reaches a
// page, and balances each field on its own so that nothing of it reaches
// past its line: an unclosed tag is closed at the field's end, a closer
// with no opener is dropped, crossed tags are closed in order, and no more
// than kMaxOpenMarkupTags are open at once.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/Limits.h"
#include "web/request/Markup.h"
#include "web/request/RoomRules.h"

namespace korimo {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PostMarkup, TagsKeptEscapedAndBalancedUnderEachMode) {
  const std::string sjis = "\x82\xA0\x83\x5C";  // あソ: a trail byte 0x5C
  const int most = kMaxOpenMarkupTags;
  struct {
    std::string Posted, Simple;
  } const cases[] = {
      // Kept: the simple tags, in any case, closed.
      {"<b>b</b><i>i</i><u>u</u><s>s</s>", "<b>b</b><i>i</i><u>u</u><s>s</s>"},
      {"<B>x</B><I >y</I >", "<B>x</B><I >y</I >"},
      {"<font color=red>r</font>", "<font color=red>r</font>"},
      {"<FONT COLOR=\"#ff8c00\">o</FONT>", "<FONT COLOR=\"#ff8c00\">o</FONT>"},
      {"<font color='#AbC'>c</font>", "<font color='#AbC'>c</font>"},
      {sjis + "<b>" + sjis + "</b>", sjis + "<b>" + sjis + "</b>"},
      {"a > b & c", "a > b & c"},
      // Balanced: left open, closed at the end, innermost first.
      {"<b>x", "<b>x</b>"},
      {"<s>struck", "<s>struck</s>"},
      {"<font color=white>", "<font color=white></font>"},
      {"<font  color = Blue >x<U>y", "<font  color = Blue >x<U>y</u></font>"},
      // Closers with no opener are dropped.
      {"</b>x</i>", "x"},
      {"x</font></s>", "x"},
      {"<b>x</b></b>", "<b>x</b>"},
      // Crossed: a closer closes what was opened after its opener first.
      {"<b><i>x</b></i>", "<b><i>x</i></b>"},
      {"<b>a<i>b</B>c</i>", "<b>a<i>b</i></B>c"},
      {"<i>a<b>b<i>c</i>d</i>e", "<i>a<b>b<i>c</i>d</b></i>e"},
      {"<font color=red><b>x</font>y</b>", "<font color=red><b>x</b></font>y"},
      // At most kMaxOpenMarkupTags open at once; a further opener is text.
      {Repeat("<b>", most) + "x", Repeat("<b>", most) + "x" + Repeat("</b>", most)},
      {Repeat("<i>", most) + "<b>x</b>", Repeat("<i>", most) + "&lt;b>x" + Repeat("</i>", most)},
      {Repeat("<b>", most) + "</b><u>x", Repeat("<b>", most) + "</b><u>x</u>" + Repeat("</b>", most - 1)},
      // <br> is no simple tag: a posted line is one line.
      {"a<br>b<BR/>c<br />d", "a&lt;br>b&lt;BR/>c&lt;br />d"},
      {"</br>", "&lt;/br>"},
      // Escaped: anything that could act.
      {"<script>fetch('/')</script>", "&lt;script>fetch('/')&lt;/script>"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)>"},
      {"<img name=Form1>", "&lt;img name=Form1>"},
      {"<a href=\"javascript:alert(1)\">l</a>", "&lt;a href=\"javascript:alert(1)\">l&lt;/a>"},
      {"<form name=Form1 action=/scripts/append.cgi method=post>",
       "&lt;form name=Form1 action=/scripts/append.cgi method=post>"},
      {"<meta http-equiv=refresh content=\"0;url=//x\">", "&lt;meta http-equiv=refresh content=\"0;url=//x\">"},
      {"<style>*{display:none}</style>", "&lt;style>*{display:none}&lt;/style>"},
      {"<!-- hide the rest", "&lt;!-- hide the rest"},
      {"<svg onload=x>", "&lt;svg onload=x>"},
      // Escaped: simple tags with anything more (their closers then close
      // nothing).
      {"<b onclick=x>b</b>", "&lt;b onclick=x>b"},
      {"<b/>", "&lt;b/>"},
      {"< b>", "&lt; b>"},
      {"<bx><brr><fonts color=red>", "&lt;bx>&lt;brr>&lt;fonts color=red>"},
      {"<font>x</font>", "&lt;font>x"},
      {"<font color=red onmouseover=x>", "&lt;font color=red onmouseover=x>"},
      {"<font color=red size=7>", "&lt;font color=red size=7>"},
      {"<font color=red color=blue>", "&lt;font color=red color=blue>"},
      {"<font color=\"url(x)\">", "&lt;font color=\"url(x)\">"},
      {"<font color=\"red\"style=x>", "&lt;font color=\"red\"style=x>"},
      {"<font color=red/>", "&lt;font color=red/>"},
      {"<font color=#12345>", "&lt;font color=#12345>"},
      {"<font color=\"red>", "&lt;font color=\"red>"},
      {"<font color=" + std::string(21, 'a') + ">", "&lt;font color=" + std::string(21, 'a') + ">"},
      {"<font style=color:red>", "&lt;font style=color:red>"},
      // Escaped: a lone '<', an unterminated tag, a '<' inside a tag.
      {"1 < 2", "1 &lt; 2"},
      {"<", "&lt;"},
      {"x<b", "x&lt;b"},
      {"<b<script>>", "&lt;b&lt;script>>"},
      {"<<b>>", "&lt;<b>></b>"},
      {"<font color=<b>>", "&lt;font color=<b>></b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Posted);
    const std::pair<TMarkup, std::string> modes[] = {
        {TMarkup::Simple, c.Simple}, {TMarkup::Html, c.Posted}, {TMarkup::Text, EscapeMarkup(c.Posted)}};
    for (const auto& [mode, expected] : modes) {
      TRoomRules rules;
      rules.SetMarkup(mode);
      const TPostFields shaped = ShapePostFields({c.Posted, c.Posted, "Red"}, rules);
      EXPECT_EQ(shaped.Handle, expected) << static_cast<int>(mode);
      EXPECT_EQ(shaped.Text, expected) << static_cast<int>(mode);
      EXPECT_EQ(shaped.Colour, "Red");
    }
  }
  EXPECT_EQ(TRoomRules().Markup(), TMarkup::Simple);
}

TEST(PostMarkup, HandleAndTextAreBalancedEachOnItsOwn) {
  TRoomRules rules;
  // A closer in the text closes nothing the handle opened, and the reverse.
  const TPostFields shaped = ShapePostFields({"<font color=white>ann</b>", "</font><s>gone", "Red"}, rules);
  EXPECT_EQ(shaped.Handle, "<font color=white>ann</font>");
  EXPECT_EQ(shaped.Text, "<s>gone</s>");
}

// Every sequence of up to four of these pieces, as a handle: what simple
// markup serves is balanced (each closer closes the innermost open tag, and
// none is left open), never more than kMaxOpenMarkupTags deep, holds no '<'
// but those of simple tags, and comes back unchanged through the filter.
TEST(PostMarkup, SimpleMarkupIsAlwaysBalanced) {
  const std::vector<std::string> pieces = {
      "<b>", "</b>", "<I>", "</i>", "<font color=red>", "</font>", "<br>", "x<", Repeat("<u>", 3) + "y", "</s>"};
  const std::regex tag("<(/?)(b|i|u|s|font)(?: color=red)?>", std::regex::icase);
  std::vector<std::string> posted = {""}, last = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& p : last)
      for (const std::string& piece : pieces) longer.push_back(p + piece);
    posted.insert(posted.end(), longer.begin(), longer.end());
    last = std::move(longer);
  }
  for (const std::string& p : posted) {
    const std::string served = KeepSimpleMarkup(p);
    SCOPED_TRACE(p + " -> " + served);
    std::vector<std::string> open;
    std::size_t deepest = 0;
    for (std::size_t at = served.find('<'); at != std::string::npos; at = served.find('<', at + 1)) {
      std::smatch m;
      const std::string rest = served.substr(at);
      ASSERT_TRUE(std::regex_search(rest, m, tag, std::regex_constants::match_continuous)) << "a '<' of no simple tag";
      std::string name = m[2];
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (m[1].length() == 0) {
        open.push_back(name);
        deepest = std::max(deepest, open.size());
      } else {
        ASSERT_FALSE(open.empty()) << "a closer with nothing open";
        ASSERT_EQ(open.back(), name) << "crossed";
        open.pop_back();
      }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_LE(deepest, static_cast<std::size_t>(kMaxOpenMarkupTags));
    EXPECT_EQ(KeepSimpleMarkup(served), served);
  }
}

}  // namespace
}  // namespace korimo
