// Whether a post adds its line: one decision, taken on the main thread in
// the post branch whatever the front end, and the bounds a post's fields
// are cut to before its line is built.
//
// Thread contract: ReadPostSource runs on the worker that read the
// request; DecidePost and BoundPostFields on the main thread, in the
// hand-off of that worker's post.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/Limits.h"
#include "web/Posting.h"

namespace korimo {

// Where a post says it came from: every value of its Origin and Host
// headers, as sent. Kept apart from the parsed request's fields.
struct TPostSource {
  std::vector<std::string> Origins;
  std::vector<std::string> Hosts;
};
TPostSource ReadPostSource(const std::string& request);

// What the decision reads of the operator's settings (main thread).
struct TPostPolicy {
  std::size_t MaxTextBytes = kDefaultMaxTextBytes;  // the text's bound
};

enum class TPostVerdict {
  Added,
  // Posted from a page of another site (or a sandboxed one): any site a
  // writer visits could otherwise post into the chat through the writer's
  // browser. The post is answered as any other, from empty fields.
  CrossSite,
};

// Is this post added, and why not.
TPostVerdict DecidePost(const TPostSource& source, const TPostPolicy& policy);

// True when `origin` ("http://host[:port]") names the same scheme, host and
// port as the request's `host` header ("host[:port]"): hosts without regard
// to case, no port meaning 80. "null", another scheme, anything after the
// port, an empty or malformed host on either side: false.
bool SameSite(std::string_view origin, std::string_view host);

// The handle cut to kMaxHandleBytes and the text to `maxText`, each at a
// Shift-JIS character boundary.
void BoundPostFields(TPostFields& fields, std::size_t maxText);

}  // namespace korimo
