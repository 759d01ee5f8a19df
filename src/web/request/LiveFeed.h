// The chat as a stream of server-sent events: each change of the chat log
// becomes one event's text, made once and handed to whatever writes it to
// the open streams; a new stream starts with the text of the lines kept
// (or, after a reconnection, of what it missed) and the room's settings.
//
// Events: "line" (with "id: N", the line's chat-log id), "delete", "clear",
// "settings"; each is "event: NAME", the id line for a line, one "data:"
// line of JSON (UTF-8), then a blank line.
//
// Thread contract: the feed follows the log on the main thread (its changes
// and SetSettings); OpenStream and Opening may be called from any thread.
// Lock, a short unranked lock, guards the kept events and the settings; it
// is held while an event is published and while a new stream is taken with
// its opening, so that nothing falls between the two (the sink and `take`
// may take one lock of their own under it, the stream loop's).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/Sync.h"
#include "base/ThreadSafety.h"
#include "chat/ChatLog.h"

namespace korimo {

// The room's settings as the stream tells them.
struct TLiveSettings {
  int RefreshSeconds = 5;  // the Refresh field as LiveRefreshSeconds reads it
  bool ReadOnly = false;
  int SlowSeconds = 0;
  bool operator==(const TLiveSettings&) const = default;
};
// The Refresh field's number clamped to 1..3600, or 5 when it holds none.
int LiveRefreshSeconds(const std::string& refreshText);

class TLiveFeed {
 public:
  using Sink = std::function<void(std::string event)>;
  // Follows `log` (which must outlive the feed) from its present lines on;
  // each change's events go to `publish`.
  TLiveFeed(ChatLog& log, Sink publish, TLiveSettings settings = {});
  TLiveFeed(const TLiveFeed&) = delete;
  TLiveFeed& operator=(const TLiveFeed&) = delete;

  // What a new stream is sent before the events published after this call:
  // without `lastEventId` (empty), a line event per kept line, oldest
  // first, then the settings. With the id of a kept line, a delete for each
  // id from the oldest kept line up to it that is gone, then the lines
  // after it, then the settings; with any other text, a clear, every kept
  // line, then the settings.
  std::string Opening(std::string_view lastEventId) const KORIMO_EXCLUDES(Lock);
  // Calls `take` with the opening for `lastEventId`, with no event
  // published meanwhile: what `take` accepts (true) is then sent every
  // event published after it. Returns what `take` returned.
  bool OpenStream(std::string_view lastEventId, const std::function<bool(const std::string& opening)>& take)
      KORIMO_EXCLUDES(Lock);

  // Publishes a settings event when `settings` differ from the last told.
  void SetSettings(const TLiveSettings& settings) KORIMO_EXCLUDES(Lock);

  // The events, as the stream carries them.
  static std::string LineEvent(const TChatEntry& entry);
  static std::string DeleteEvent(std::uint64_t id);
  static std::string ClearEvent();
  static std::string SettingsEvent(const TLiveSettings& settings);

 private:
  void Changed(const TChatChange& change) KORIMO_EXCLUDES(Lock);
  std::string OpeningHeld(std::string_view lastEventId) const KORIMO_REQUIRES(Lock);

  struct TKept {
    std::uint64_t Id;
    std::string Event;  // made once, sent to every stream that opens
  };
  mutable TMutex Lock;
  std::deque<TKept> Kept KORIMO_GUARDED_BY(Lock);  // in the log's order
  TLiveSettings Current KORIMO_GUARDED_BY(Lock);
  Sink Publish;
  ChatLog::TSubscription Subscription;  // last: ends before the rest goes
};

}  // namespace korimo
