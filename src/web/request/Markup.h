// How posted markup is served: kept to simple formatting, as typed, or
// as text, and the filters that make it so.
//
// Thread contract: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korimo {

// How a post's handle and text are served: kept to simple formatting (the
// default: `b`, `i`, `u`, `s` and `font` with a colour act, each field
// balanced on its own; every other `<` is served as `&lt;`), as typed
// (markup takes effect in every browser), or with & < > " as character
// references.
enum class TMarkup { Simple, Html, Text };
// The mode a name gives ("simple", "html", "text"), as the command line and
// the console take it; none for any other name.
std::optional<TMarkup> MarkupFromName(std::string_view name);
// The name of a mode, as MarkupFromName takes it.
const char* MarkupName(TMarkup markup);

// & < > " as character references.
std::string EscapeMarkup(std::string_view text);
// `text` kept to simple formatting and balanced, so that nothing of it
// reaches past its own field. Kept: `<b>`, `<i>`, `<u>`, `<s>` without
// attributes, `<font>` whose one attribute is `color` with a colour name or
// `#` and 3 or 6 hex digits (quoted or not), and the closing tags of these;
// names and `color` in any case. Every other `<` is written as `&lt;`: any
// other tag (`<br>` too: a line is one line), a lone `<`, an unterminated
// tag, a `<` inside a tag, and an opening tag past kMaxOpenMarkupTags open
// at once. A closing tag closes its innermost opener and, before it, every
// tag opened after that one (`<b><i>x</b></i>` gives `<b><i>x</i></b>`); a
// closing tag that closes nothing is dropped; tags still open at the end
// are closed there, innermost first. The closing tags the filter adds are
// written `</name>` in lower case.
std::string KeepSimpleMarkup(std::string_view text);

}  // namespace korimo
