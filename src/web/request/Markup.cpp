#include "web/request/Markup.h"

#include <algorithm>
#include <vector>

#include "base/Limits.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A colour as `font` may take it: a name of letters, or '#' and 3 or 6 hex
// digits.
bool IsColourValue(std::string_view v) {
  if (v.empty()) return false;
  if (v[0] == '#') return (v.size() == 4 || v.size() == 7) && std::all_of(v.begin() + 1, v.end(), IsHexDigit);
  return v.size() <= kMaxColourNameBytes && std::all_of(v.begin(), v.end(), IsAsciiLetter);
}

// A simple tag as posted: its length from the '<' (0 when it is none), its
// name in lower case, and whether it closes.
struct TSimpleTag {
  std::size_t Length = 0;
  std::string Name;
  bool Closing = false;
};

// The simple tag at the start of `text` (which starts with '<').
TSimpleTag ReadSimpleTag(std::string_view text) {
  TSimpleTag tag;
  std::size_t i = 1;
  tag.Closing = i < text.size() && text[i] == '/';
  if (tag.Closing) ++i;
  const std::size_t nameStart = i;
  while (i < text.size() && IsAsciiLetter(text[i])) ++i;
  tag.Name = LowerCase(text.substr(nameStart, i - nameStart));
  auto skipSpace = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  auto endsHere = [&]() -> std::size_t { return i < text.size() && text[i] == '>' ? i + 1 : 0; };
  const bool plain = tag.Name == "b" || tag.Name == "i" || tag.Name == "u" || tag.Name == "s";
  if (tag.Closing || plain) {
    if (!plain && tag.Name != "font") return tag;
    skipSpace();
    tag.Length = endsHere();
    return tag;
  }
  if (tag.Name != "font" || i >= text.size() || !IsSpace(text[i])) return tag;
  skipSpace();
  const std::size_t attrStart = i;
  while (i < text.size() && IsAsciiLetter(text[i])) ++i;
  if (LowerCase(text.substr(attrStart, i - attrStart)) != "color") return tag;
  skipSpace();
  if (i >= text.size() || text[i] != '=') return tag;
  ++i;
  skipSpace();
  std::string_view value;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    const char quote = text[i++];
    const std::size_t close = text.find(quote, i);
    if (close == std::string_view::npos) return tag;
    value = text.substr(i, close - i);
    i = close + 1;
  } else {
    const std::size_t start = i;
    while (i < text.size() && (IsAsciiLetter(text[i]) || IsHexDigit(text[i]) || text[i] == '#')) ++i;
    value = text.substr(start, i - start);
  }
  if (!IsColourValue(value)) return tag;
  skipSpace();
  tag.Length = endsHere();
  return tag;
}

}  // namespace

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string KeepSimpleMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The tags open at this point of the field, innermost last.
  std::vector<std::string> open;
  auto closeDownTo = [&](std::size_t depth) {
    for (; open.size() > depth; open.pop_back()) out.append("</").append(open.back()).append(">");
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    out.append(text.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    const TSimpleTag tag = ReadSimpleTag(text.substr(lt));
    const bool roomToOpen = open.size() < static_cast<std::size_t>(kMaxOpenMarkupTags);
    if (tag.Length == 0 || (!tag.Closing && !roomToOpen)) {
      out += "&lt;";  // what follows is read again, as text
      i = lt + 1;
      continue;
    }
    i = lt + tag.Length;
    if (!tag.Closing) {
      out.append(text.substr(lt, tag.Length));
      open.push_back(tag.Name);
      continue;
    }
    // A closing tag closes its innermost opener and every tag opened
    // after it, those first; one that closes nothing is dropped.
    const auto opener = std::find(open.rbegin(), open.rend(), tag.Name);
    if (opener == open.rend()) continue;
    closeDownTo(static_cast<std::size_t>(open.rend() - opener));
    out.append(text.substr(lt, tag.Length));
    open.pop_back();
  }
  closeDownTo(0);
  return out;
}

std::optional<TMarkup> MarkupFromName(std::string_view name) {
  if (name == "simple") return TMarkup::Simple;
  if (name == "html") return TMarkup::Html;
  if (name == "text") return TMarkup::Text;
  return std::nullopt;
}

const char* MarkupName(TMarkup markup) {
  switch (markup) {
    case TMarkup::Html: return "html";
    case TMarkup::Text: return "text";
    case TMarkup::Simple: break;
  }
  return "simple";
}

}  // namespace korimo
