// What the request path needs of the room it serves (TChatHost), and the
// two values a post crosses the threads as: the post, made on its worker
// (TPostRequest), and what became of it, decided on the main thread
// (TPostOutcome).
//
// Thread contract: each call of TChatHost says where it runs. A
// TPostRequest is made and owned by its worker; the main thread reads it,
// const, only while that worker waits in the hand-off, and writes the
// worker's TPostOutcome only then.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/ThreadCheck.h"
#include "chat/ChatLog.h"
#include "net/stream/Stream.h"
#include "web/request/Connection.h"
#include "web/request/HostNames.h"
#include "web/request/PostRules.h"
#include "web/request/Posting.h"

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
};

// What the service needs from the operator window.
class TChatHost {
 public:
  virtual ~TChatHost() = default;
  // Any thread: one consistent copy of the chat lines.
  virtual ChatLines ChatSnapshot() = 0;
  // Any thread: a copy of the Refresh field's current text.
  virtual std::string RefreshText() = 0;
  // Main thread only: adds a browser's line, posted from `address` and made
  // of `parts`; returns its id (Post's last step).
  virtual std::uint64_t AddChatLine(const std::string& line, const std::string& address,
                                    const TLineParts& parts) KORIMO_MAIN_THREAD_ONLY = 0;
  // Main thread only: the rules that decide and shape a post.
  virtual TRoomRules& RoomRules() KORIMO_MAIN_THREAD_ONLY = 0;
  // Any thread: the names the server answers to, built before the
  // listener opened and unchanged while any worker runs.
  virtual const THostNames& HostNames() const = 0;
  // Any thread: the directory the files GET asks for come from, held (or
  // not) before the listener opened and unchanged while any worker runs.
  virtual const TFileRoot& DocumentRoot() const = 0;
  // Any worker thread: returns once `routine` has run on the main thread;
  // an error it raised is raised again here.
  virtual void RunOnMainThread(const std::function<void()>& routine) = 0;

  // Main thread only: the one way a post adds its line (append.cgi and
  // say.cgi). Decides it with the room's rules (TRoomRules::Decide), shapes
  // its fields, adds its line when it may, and tells what became of it. It
  // reads nothing of the worker that made `post`.
  TPostOutcome Post(const TPostRequest& post) KORIMO_MAIN_THREAD_ONLY;
  // Any worker thread: `post` crosses to the main thread (RunOnMainThread),
  // Post decides it there, and its verdict comes back; an error raised
  // there is raised again here.
  TPostOutcome PostOnMainThread(const TPostRequest& post);
  // Any thread, never waits: an error a client caused, for the operator
  // (`message` is its report text, Shift-JIS).
  virtual void ReportClientError(const std::string& message) = 0;
  // Any thread: the blocked addresses as the main thread last published
  // them (TRoomRules::PublishedBlocked).
  virtual TBlockedAddresses BlockedAddresses() = 0;
};

}  // namespace korimo
