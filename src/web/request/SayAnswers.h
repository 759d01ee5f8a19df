// The answers of a post made at once (/scripts/say.cgi): its fields read
// from UTF-8, and what became of it as JSON.
#pragma once

#include <cstdint>
#include <string>

#include "web/request/Command.h"
#include "web/request/PostFields.h"

namespace korimo {

// The fields of a say.cgi post, in Shift-JIS, or why the request is bad:
// a Content-Type other than application/x-www-form-urlencoded (with or
// without parameters), a Content-Length that is missing, not decimal, over
// kMaxSayBodyBytes or not reached. Each field is looked up in the body as
// received, then decoded and put on one line (OneLine); its UTF-8 becomes
// Shift-JIS ('?' for what code page 932 cannot hold). `handleUtf8` is the
// handle before that conversion.
bool ReadSayFields(const TCommand& command, TPostFields& fields, std::string& handleUtf8);

// What became of a post, as say.cgi answers it.
struct TSayOutcome {
  enum Kind { Added, Slow, Flood, ReadOnly, Name, Refused } What = Refused;
  std::uint64_t Id = 0;  // Added: the line's id
  int WaitSeconds = 0;   // Slow, Flood: until the writer may post again, rounded up
};
// 200 with {"id": N}, {"id": null, "reason": "slow", "wait": S},
// {"id": null, "reason": "flood", "wait": S}, {"id": null, "reason":
// "read-only"}, {"id": null, "reason": "name"} or {"id": null}.
std::string SayAnswer(const TSayOutcome& outcome);
// 400 with {"id": null, "reason": "bad-request"}.
const std::string& SayBadRequestAnswer();

}  // namespace korimo
