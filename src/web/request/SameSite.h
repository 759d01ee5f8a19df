// Whether a post comes from a page of this very site: its Origin, or
// without one its Referer, against its Host. Any site a writer visits could
// otherwise post into the chat through the writer's browser.
//
// Thread contract: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korimo {

// Where a post says it came from: every value of its Origin, Host and
// Referer headers, as sent. Kept apart from the parsed request's fields.
struct TPostSource {
  std::vector<std::string> Origins;
  std::vector<std::string> Hosts;
  std::vector<std::string> Referers;
};
TPostSource ReadPostSource(const std::string& request);
// An Origin that is there must name this very site, and only once; without
// one, a Referer that is there must, by its scheme, host and port. Neither:
// an older browser or a script, taken as it always was.
bool FromThisSite(const TPostSource& source);

// True when `origin` ("http://host[:port]") names the same scheme, host and
// port as the request's `host` header ("host[:port]"): hosts without regard
// to case, no port meaning 80. "null", another scheme, anything after the
// port, an empty or malformed host on either side: false.
bool SameSite(std::string_view origin, std::string_view host);
// The same for a Referer ("http://host[:port]" and then, optionally, a
// path, query or fragment, which are not compared).
bool SameSiteReferer(std::string_view referer, std::string_view host);

}  // namespace korimo
