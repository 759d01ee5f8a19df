#include "web/request/SameSite.h"

#include "base/SysUtils.h"
#include "web/request/Command.h"

namespace korimo {
namespace {

// "host[:port]" split in two; an IPv6 literal keeps its brackets. False
// when the port is there but not a number from 1 to 65535.
bool SplitHostPort(std::string_view text, std::string_view& host, int& port) {
  // Stays npos for a bracketed host with nothing after ']', so "[::1]" gives host "[::1]" and port
  // 80.
  std::size_t colon = std::string_view::npos;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 < text.size()) {
      // Only a colon may follow ']', so "[::1]x" is false.
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    // An unbracketed host splits at the first colon: "a:b:80" leaves the digits "b:80", which
    // fail.
    colon = text.find(':');
  }
  host = text.substr(0, colon);
  // The default lets "site" and "site:80" compare equal.
  port = 80;
  if (colon == std::string_view::npos) return !host.empty();
  const std::string_view digits = text.substr(colon + 1);
  // Five digits at most keep value under 100000, so the int cannot overflow; "site:8080" gives
  // 8080.
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  // ":80" reads a valid port but an empty host, so false.
  return !host.empty();
}

}  // namespace

TPostSource ReadPostSource(const std::string& request) {
  return {HeaderValues(request, "origin"), HeaderValues(request, "host"), HeaderValues(request, "referer")};
}

bool FromThisSite(const TPostSource& source) {
  // An Origin is checked even when a Referer is also present; two Origin or two Host values fail.
  if (!source.Origins.empty()) {
    return source.Origins.size() == 1 && source.Hosts.size() == 1 &&
           SameSite(source.Origins.front(), source.Hosts.front());
  }
  if (!source.Referers.empty()) {
    return source.Referers.size() == 1 && source.Hosts.size() == 1 &&
           SameSiteReferer(source.Referers.front(), source.Hosts.front());
  }
  // With neither header, the post is accepted.
  return true;
}

bool SameSite(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || LowerCase(origin.substr(0, kScheme.size())) != kScheme) return false;
  const std::string_view site = origin.substr(kScheme.size());
  if (site.find_first_of("/?#@\\ ") != std::string_view::npos) return false;
  std::string_view originHost, requestHost;
  int originPort = 0, requestPort = 0;
  if (!SplitHostPort(site, originHost, originPort) || !SplitHostPort(host, requestHost, requestPort)) return false;
  return originPort == requestPort && LowerCase(originHost) == LowerCase(requestHost);
}

bool SameSiteReferer(std::string_view referer, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (referer.size() <= kScheme.size()) return false;
  // The site is what comes before the path, query or fragment.
  const std::size_t end = referer.find_first_of("/?#", kScheme.size());
  return SameSite(referer.substr(0, end), host);
}

}  // namespace korimo
