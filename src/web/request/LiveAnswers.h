// The live stream's own answers (/scripts/live.cgi): its head, its refusal
// when every stream is taken, and its heartbeat.
#pragma once

#include <string>

namespace korimo {

// 200, text/event-stream in UTF-8, never cached; no end.
const std::string& LiveStreamHead();
// 503: every stream is taken; the page falls back to polling.
const std::string& StreamsFullAnswer();
// What an idle stream is sent now and then, so that neither the browser
// nor anything between gives it up: a comment.
const std::string& LiveHeartbeat();

}  // namespace korimo
