// The one place a post is decided, whatever the front end: over the chat
// log and the room's rules, both below the room that owns them, a post is
// judged (TRoomRules::Decide), its fields shaped, and its line added when it
// may. And the two values a post crosses the threads as: the post, made on
// its worker (TPostRequest), and what became of it (TPostOutcome).
//
// Thread contract: a desk is made and used on the main thread (Post). A
// TPostRequest is made and owned by its worker; the main thread reads it,
// const, only while that worker waits in the hand-off
// (TChatHost::RunOnMainThread), and writes the worker's TPostOutcome only
// then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/ThreadCheck.h"
#include "chat/ChatLog.h"
#include "web/request/PostFields.h"
#include "web/request/RoomRules.h"
#include "web/request/SameSite.h"

namespace korimo {

// One post as it crosses from its worker to the main thread: a value made
// on the worker from the request and its connection.
struct TPostRequest {
  TPostFields Fields;  // as read from the body; Post shapes them
  // The handle as the writer posted it, in UTF-8: say.cgi's before its
  // conversion to Shift-JIS (which would turn what code page 932 lacks into
  // '?'), append.cgi's decoded from Shift-JIS. The operator's-name rule
  // judges it.
  std::string HandleAsPosted;
  // The writer's address as the connection took it at accept: what the
  // rules judge, and what the line keeps for the operator.
  std::string Address;
  // The name a line without handle goes under: the peer's address as read
  // on the worker (empty once the connection closed). Read only for a post
  // without handle.
  std::string Peer;
  // Not empty when reading Peer failed: that error's text, raised by Post
  // should the line need the name.
  std::string PeerError;
  // The Origin, Host and Referer headers, for the cross-site rule.
  TPostSource Source;
};

// What became of one post, decided on the main thread.
struct TPostOutcome {
  TPostVerdict Verdict = TPostVerdict::Added;
  TPostFields Shown;     // the fields as shaped for the line; empty when cross-site
  std::uint64_t Id = 0;  // Added: the line's id
  int WaitSeconds = 0;   // Slow, Flood: until the address may post again, rounded up
  // Flood: the operator's summed report, when one is due (TRoomRules::
  // NoteHeldBack); the worker hands it on as a client's error.
  std::optional<std::string> Report;
};

class TPostDesk {
 public:
  // Over `log` and `rules`, which outlive the desk.
  TPostDesk(ChatLog& log, TRoomRules& rules) : Log(log), Rules(rules) {}
  TPostDesk(const TPostDesk&) = delete;
  TPostDesk& operator=(const TPostDesk&) = delete;

  // The one way a post adds its line (append.cgi and say.cgi): decides it
  // with the room's rules, shapes its fields, adds its line when it may,
  // and tells what became of it. It reads nothing of the worker that made
  // `post`. Raises the post's PeerError when a line without handle needs
  // the peer's name that could not be read; nothing is added then.
  TPostOutcome Post(const TPostRequest& post) KORIMO_MAIN_THREAD_ONLY;

 private:
  ChatLog& Log;
  TRoomRules& Rules;
};

}  // namespace korimo
