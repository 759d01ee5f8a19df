/*
 * Decides whether a writer's handle, once rendered the way a browser shows it, claims the
 * operator's name. RenderedHandle strips tags with AsText, which decodes numeric and a few named
 * references into UTF-8 through ReadReference and AppendUtf8. It then normalises the text to NFKC
 * and drops every code point Invisible accepts. ClaimsOperatorName compares the start of that
 * result with OperatorNameUtf8.
 */
#include "web/request/OperatorName.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace korimo {
namespace {

// The references a browser decodes that matter here: numeric ones (the
// ';' may be left out) and the few names a handle may use for a blank or
// a '>'. Anything else stays as typed.
struct TNamedReference {
  std::string_view Name;
  char32_t Code;
};
// Searched in order: the first name that begins the text after '&' is taken, with no check on what
// follows it.
constexpr TNamedReference kNamedReferences[] = {
    {"amp", U'&'},   {"lt", U'<'},     {"gt", U'>'},     {"quot", U'"'},     {"apos", U'\''},
    {"nbsp", 0xA0},  {"ensp", 0x2002}, {"emsp", 0x2003}, {"thinsp", 0x2009}, {"zwnj", 0x200C},
    {"zwj", 0x200D}, {"shy", 0xAD},    {"lrm", 0x200E},  {"rlm", 0x200F},
};

void AppendUtf8(std::string& out, char32_t c) {
  // Zero, values past the Unicode range and surrogates are written as U+FFFD, so an out-of-range
  // numeric reference never yields invalid UTF-8. For example, U+00E9 takes the two-byte branch
  // and comes out as C3 A9.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The reference at the start of `text` (which starts with '&'): its code
// point and its length, or a length of 0 when it is none.
std::size_t ReadReference(std::string_view text, char32_t& code) {
  std::size_t i = 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const std::size_t start = i;
    std::uint32_t value = 0;
    while (i < text.size()) {
      const char c = text[i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) break;
      // Growth stops once the value passes 0x10FFFF, so a long run of digits cannot wrap the
      // 32-bit value back into range. AppendUtf8 later turns such a value into U+FFFD.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      ++i;
    }
    // '&#;' or '&#x' with no digits is no reference, and the '&' stays as typed.
    if (i == start) return 0;
    if (i < text.size() && text[i] == ';') ++i;
    code = value;
    return i;
  }
  for (const TNamedReference& r : kNamedReferences) {
    if (text.substr(1, r.Name.size()) == r.Name) {
      std::size_t end = 1 + r.Name.size();
      if (end < text.size() && text[end] == ';') ++end;
      code = r.Code;
      return end;
    }
  }
  return 0;
}

// Tags out, references decoded.
std::string AsText(std::string_view handle) {
  std::string out;
  out.reserve(handle.size());
  for (std::size_t i = 0; i < handle.size();) {
    const char c = handle[i];
    if (c == '<') {
      // A '<' with no later '>' is kept as text. Otherwise everything through the '>' is dropped,
      // so '<b>ab</b>c' gives 'abc'.
      const std::size_t close = handle.find('>', i);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    } else if (c == '&') {
      char32_t code = 0;
      if (const std::size_t length = ReadReference(handle.substr(i), code)) {
        AppendUtf8(out, code);
        i += length;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

bool Invisible(UChar32 c) {
  return u_isUWhiteSpace(c) || u_charType(c) == U_FORMAT_CHAR ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || u_charType(c) == U_CONTROL_CHAR;
}

}  // namespace

const std::string& OperatorNameUtf8() {
  static const std::string k = "管理者";
  return k;
}

std::string RenderedHandle(std::string_view handle) {
  const std::string text = AsText(handle);
  const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // When the normaliser is unavailable or normalising fails, the decoded text goes on
  // unnormalised.
  icu::UnicodeString normal = U_SUCCESS(status) ? nfkc->normalize(decoded, status) : decoded;
  if (U_FAILURE(status)) normal = decoded;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < normal.length();) {
    const UChar32 c = normal.char32At(i);
    if (!Invisible(c)) kept.append(c);
    // Steps by the code point's UTF-16 length, so a supplementary character is read once rather
    // than as two halves.
    i += U16_LENGTH(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

bool ClaimsOperatorName(std::string_view handle) {
  if (handle.empty()) return false;
  const std::string rendered = RenderedHandle(handle);
  const std::string& name = OperatorNameUtf8();
  // A rendered handle shorter than the name, or one differing in its first bytes, fails here.
  if (rendered.compare(0, name.size(), name) != 0) return false;
  // The byte right after the name must be '>', so a rendered '管理者>hi' claims the name.
  return rendered.size() == name.size() || rendered[name.size()] == '>';
}

}  // namespace korimo
