/*
 * Decides whether a post may add its line, and shapes its fields. ReadPostSource gathers every
 * Origin, Host and Referer value. Decide checks them with SameSite or SameSiteReferer, then checks
 * the blocked set, the lock and slow mode; NoteAdded records when a line went in so that Decide
 * and SlowWaitSeconds can measure from it. BlockedSet is the working set, and each change to it
 * republishes an unchanging shared copy under a lock for PublishedBlocked. ShapePostFields cuts
 * the fields, then keeps only a few tags (KeepSimpleMarkup through SimpleTagLength) or escapes all
 * markup, as the room's markup says.
 */
#include "web/request/PostRules.h"

#include <algorithm>
#include <cstdio>

#include "base/SysUtils.h"
#include "web/request/Command.h"

namespace korimo {
namespace {

// "host[:port]" split in two; an IPv6 literal keeps its brackets. False
// when the port is there but not a number from 1 to 65535.
bool SplitHostPort(std::string_view text, std::string_view& host, int& port) {
  // npos here means no port was given.
  std::size_t colon = std::string_view::npos;
  // In a bracketed IPv6 literal the port's colon must follow the closing bracket at once:
  // "[::1]:8080" gives close 4, colon 5, host "[::1]".
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    // For a name or IPv4 host the first colon starts the port, so "h:80:1" fails on the second ':'
    // among the digits.
    colon = text.find(':');
  }
  host = text.substr(0, colon);
  // With no port both sides count as 80, so SameSite takes "h" and "h:80" as the same site.
  port = 80;
  if (colon == std::string_view::npos) return !host.empty();
  const std::string_view digits = text.substr(colon + 1);
  // More than five digits can never be 65535 or less, and the limit also keeps `value` small
  // enough for an int.
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return !host.empty();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A colour as `font` may take it: a name of letters, or '#' and 3 or 6 hex
// digits.
bool IsColourValue(std::string_view v) {
  if (v.empty()) return false;
  // "#f00" has size 4 and "#ff0000" has size 7; any other length after '#' is refused.
  if (v[0] == '#') return (v.size() == 4 || v.size() == 7) && std::all_of(v.begin() + 1, v.end(), IsHexDigit);
  return v.size() <= kMaxColourNameBytes && std::all_of(v.begin(), v.end(), IsAsciiLetter);
}

// The length of the simple tag at the start of `text` (which starts with
// '<'), or 0 when it is none.
std::size_t SimpleTagLength(std::string_view text) {
  // Index 0 is the '<' the caller guarantees.
  std::size_t i = 1;
  const bool closing = i < text.size() && text[i] == '/';
  if (closing) ++i;
  const std::size_t nameStart = i;
  while (i < text.size() && IsAsciiLetter(text[i])) ++i;
  // The name is lower-cased, so "<B>" passes; "<b1>" stops the name at '1', and endsHere then
  // gives 0.
  const std::string name = LowerCase(text.substr(nameStart, i - nameStart));
  auto skipSpace = [&] {
    while (i < text.size() && IsSpace(text[i])) ++i;
  };
  // On success it gives the whole tag's length including '>'; "</b >" gives 5.
  auto endsHere = [&]() -> std::size_t { return i < text.size() && text[i] == '>' ? i + 1 : 0; };
  const bool plain = name == "b" || name == "i" || name == "u" || name == "s";
  // Closing tags are kept for b, i, u, s and font only, never for br.
  if (closing) {
    if (!plain && name != "font") return 0;
    skipSpace();
    return endsHere();
  }
  if (plain || name == "br") {
    skipSpace();
    // "<br>", "<br/>" and "<br />" are all taken.
    if (name == "br" && i < text.size() && text[i] == '/') ++i;
    return endsHere();
  }
  // A font tag needs a blank after its name and then exactly one attribute, color.
  if (name != "font" || i >= text.size() || !IsSpace(text[i])) return 0;
  skipSpace();
  const std::size_t attrStart = i;
  while (i < text.size() && IsAsciiLetter(text[i])) ++i;
  if (LowerCase(text.substr(attrStart, i - attrStart)) != "color") return 0;
  skipSpace();
  if (i >= text.size() || text[i] != '=') return 0;
  ++i;
  skipSpace();
  std::string_view value;
  // A quoted value runs to the matching quote: `<font color="#f00">` gives "#f00".
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    const char quote = text[i++];
    const std::size_t close = text.find(quote, i);
    if (close == std::string_view::npos) return 0;
    value = text.substr(i, close - i);
    i = close + 1;
  } else {
    const std::size_t start = i;
    while (i < text.size() && (IsAsciiLetter(text[i]) || IsHexDigit(text[i]) || text[i] == '#')) ++i;
    value = text.substr(start, i - start);
  }
  // A value IsColourValue refuses, such as "#12", rejects the whole tag, and its '<' is then
  // escaped.
  if (!IsColourValue(value)) return 0;
  skipSpace();
  return endsHere();
}

}  // namespace

TPostSource ReadPostSource(const std::string& request) {
  // Every occurrence is kept, so that Decide can treat a repeated header as not same-site.
  return {HeaderValues(request, "origin"), HeaderValues(request, "host"), HeaderValues(request, "referer")};
}

bool SameSite(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || LowerCase(origin.substr(0, kScheme.size())) != kScheme) return false;
  const std::string_view site = origin.substr(kScheme.size());
  if (site.find_first_of("/?#@\\ ") != std::string_view::npos) return false;
  std::string_view originHost, requestHost;
  int originPort = 0, requestPort = 0;
  if (!SplitHostPort(site, originHost, originPort) || !SplitHostPort(host, requestHost, requestPort)) return false;
  // Ports must match exactly; hosts match in any letter case.
  return originPort == requestPort && LowerCase(originHost) == LowerCase(requestHost);
}

bool SameSiteReferer(std::string_view referer, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (referer.size() <= kScheme.size()) return false;
  // The site is what comes before the path, query or fragment.
  const std::size_t end = referer.find_first_of("/?#", kScheme.size());
  return SameSite(referer.substr(0, end), host);
}

TRoomRules::TRoomRules(NowFunction now) : NowFn(std::move(now)) {}

// The injected function, when set, stands in for the steady clock.
TRoomRules::Clock::time_point TRoomRules::Now() const { return NowFn ? NowFn() : Clock::now(); }

TPostVerdict TRoomRules::Decide(const TPostSource& source, const std::string& address) {
  // An Origin that is there must name this very site, and only once.
  // Without one, a Referer that is there must, by its scheme, host and
  // port. Neither: an older browser or a script, taken as it always was.
  if (!source.Origins.empty()) {
    // Two Origin or two Host headers are refused even when each names this site.
    const bool same = source.Origins.size() == 1 && source.Hosts.size() == 1 &&
                      SameSite(source.Origins.front(), source.Hosts.front());
    if (!same) return TPostVerdict::CrossSite;
  } else if (!source.Referers.empty()) {
    const bool same = source.Referers.size() == 1 && source.Hosts.size() == 1 &&
                      SameSiteReferer(source.Referers.front(), source.Hosts.front());
    if (!same) return TPostVerdict::CrossSite;
  }
  // The order matters: a cross-site post is refused as such before the blocked, locked or slow
  // checks can tell it anything.
  if (IsBlocked(address)) return TPostVerdict::Blocked;
  if (Locked) return TPostVerdict::ReadOnly;
  if (Slow > 0) {
    auto last = LastAdded.find(address);
    // With Slow 5, a line at t=0 and a post at t=3 s, 3 s < 5 s, so the post is Slow.
    if (last != LastAdded.end() && Now() - last->second < std::chrono::seconds(Slow)) return TPostVerdict::Slow;
  }
  return TPostVerdict::Added;
}

int TRoomRules::SlowWaitSeconds(const std::string& address) const {
  if (Slow <= 0) return 0;
  auto last = LastAdded.find(address);
  if (last == LastAdded.end()) return 0;
  // Example: Slow 10, last line at 0, now 2.3 s: left is 7.7 s, which is rounded up to 8.
  const auto left = last->second + std::chrono::seconds(Slow) - Now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
}

void TRoomRules::NoteAdded(const std::string& address) {
  const auto now = Now();
  // Times older than the longest slow time refuse nothing: drop them, so
  // that a crowd of addresses does not grow the map for ever.
  if (LastAdded.size() >= kMaxSlowAddresses) {
    const auto horizon = std::chrono::seconds(kMaxSlowSeconds);
    std::erase_if(LastAdded, [&](const auto& entry) { return now - entry.second >= horizon; });
  }
  LastAdded[address] = now;
}

// A limit of 0 becomes 1, and anything above kMaxTextBytesLimit becomes the limit.
void TRoomRules::SetMaxTextBytes(std::size_t bytes) { MaxText = std::clamp<std::size_t>(bytes, 1, kMaxTextBytesLimit); }

bool TRoomRules::SetSlowSeconds(int seconds) {
  // An out-of-range value leaves Slow unchanged and does not call OnSettingsChanged.
  if (seconds < 0 || seconds > kMaxSlowSeconds) return false;
  Slow = seconds;
  // This runs on every accepted call, even one that sets the value it already had.
  if (OnSettingsChanged) OnSettingsChanged();
  return true;
}

void TRoomRules::SetReadOnly(bool on) {
  Locked = on;
  if (OnSettingsChanged) OnSettingsChanged();
}

bool TRoomRules::Block(const std::string& address) {
  // Blocking an address that is already blocked returns true but does not republish.
  if (!IsIPv4Address(address)) return false;
  if (BlockedSet.insert(address).second) Publish();
  return true;
}

bool TRoomRules::Unblock(const std::string& address) {
  // An address that was not blocked returns false and publishes nothing.
  if (BlockedSet.erase(address) == 0) return false;
  Publish();
  return true;
}

void TRoomRules::Publish() {
  // Made before the lock is taken: a reader waits for a pointer swap only.
  TBlockedAddresses copy = std::make_shared<const std::set<std::string>>(BlockedSet);
  // The lock is declared after `copy`, so the old set, swapped into `copy`, is released only after
  // the lock is dropped.
  TLockScope lock(Published->Lock);
  Published->Current.swap(copy);
}

TBlockedAddresses TRoomRules::PublishedBlocked() const {
  TLockScope lock(Published->Lock);
  // The caller's shared pointer keeps this snapshot alive through later swaps.
  return Published->Current;
}

std::vector<std::string> TRoomRules::Blocked() const {
  std::vector<std::string> list(BlockedSet.begin(), BlockedSet.end());
  // In numeric order: 10.0.0.9 before 10.0.0.10.
  auto key = [](const std::string& a) {
    unsigned p[4] = {0, 0, 0, 0};
    sscanf(a.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]);
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  std::sort(list.begin(), list.end(), [&](const std::string& x, const std::string& y) { return key(x) < key(y); });
  return list;
}

bool IsIPv4Address(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    // This refuses "256", an empty part as in "1..2.3", and a leading zero as in "01".
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Trailing text such as in "1.2.3.4.5" fails here.
  return i == text.size();
}

void BoundPostFields(TPostFields& fields, std::size_t maxText) {
  // SjisCutLength gives a length that ends on a Shift-JIS character boundary, so the cut never
  // splits a two-byte character.
  fields.Handle.resize(SjisCutLength(fields.Handle, kMaxHandleBytes));
  fields.Text.resize(SjisCutLength(fields.Text, maxText));
}

// Example: "a<b" becomes "a&lt;b".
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

// Text is copied up to each '<'. A simple tag starting there is kept whole; any other '<' becomes
// "&lt;". Example: "<b>x</b><p>" becomes "<b>x</b>&lt;p>".
std::string KeepSimpleMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    out.append(text.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    // Passing the text from '<' onward meets SimpleTagLength's precondition.
    const std::size_t tag = SimpleTagLength(text.substr(lt));
    if (tag == 0) {
      out += "&lt;";  // what follows is read again, as text
      i = lt + 1;
    } else {
      out.append(text.substr(lt, tag));
      i = lt + tag;
    }
  }
  return out;
}

TPostFields ShapePostFields(TPostFields fields, const TRoomRules& rules) {
  // The byte bound applies before shaping, so escaping can lengthen the result: one '<' becomes
  // four bytes.
  BoundPostFields(fields, rules.MaxTextBytes());
  switch (rules.Markup()) {
    case TMarkup::Simple:
      fields.Handle = KeepSimpleMarkup(fields.Handle);
      fields.Text = KeepSimpleMarkup(fields.Text);
      break;
    case TMarkup::Text:
      fields.Handle = EscapeMarkup(fields.Handle);
      fields.Text = EscapeMarkup(fields.Text);
      break;
    // Html leaves both fields exactly as they were cut.
    case TMarkup::Html: break;
  }
  return fields;
}

std::optional<TMarkup> MarkupFromName(std::string_view name) {
  // The names are matched exactly in lower case; anything else gives none.
  if (name == "simple") return TMarkup::Simple;
  if (name == "html") return TMarkup::Html;
  if (name == "text") return TMarkup::Text;
  return std::nullopt;
}

}  // namespace korimo
