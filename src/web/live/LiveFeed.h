// The chat as a stream of server-sent events: each change of the chat log
// becomes one event's text, made once and handed to whatever writes it to
// the open streams; a new stream starts with the text of the lines kept
// (or, after a reconnection, of what it missed) and the room's settings.
//
// Events: "line" (with "id: N", the line's chat-log id), "delete", "clear"
// (its data {"resync":true} and an empty "id:" when a stream that fell
// behind is sent the room again), "settings", and "presence" (how many
// pages follow the stream; the stream loop sends it, made here); each is
// "event: NAME", the id line, one "data:" line of JSON (UTF-8), then a
// blank line. Every event
// and every state of the room (Resync) is built once and shared by the
// streams as pieces; an opening is parts of them.
//
// Thread contract: the feed follows the log on the main thread (its changes
// and SetSettings); the openings and Resync may be read from any thread.
// Lock (TLockRank::LiveFeed) guards the kept events and the settings; it
// is held while an event is published, and whoever adds a stream holds it
// (PublishLock) from its opening (OpeningHeld) until the stream is taken,
// so that nothing falls between the two. The sink, and whoever adds a
// stream, may take the stream loop's lock under it, and nothing else.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Sync.h"
#include "base/ThreadSafety.h"
#include "chat/ChatLog.h"
#include "net/loop/SharedRun.h"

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
  // Bytes shared by every stream that sends them, as the stream loop
  // takes them (SharedRun.h): a piece, a run of pieces, a part of a run.
  using TPiece = TSharedPiece;
  using TRun = TSharedRun;
  using TPart = TRunPart;
  // What a new stream is sent, as parts of runs built once per state of
  // the room (a returning page's deletes aside, a few bytes of its own),
  // and the room as it stands for a stream that falls behind (Resync()).
  struct TOpening {
    std::vector<TPart> Parts;
    TRun Resync;
  };
  // Gets the events of one change, in order, and the room after them.
  using Sink = std::function<void(std::vector<TPiece> events, TRun resync)>;
  // Follows `log` (which must outlive the feed) from its present lines on;
  // each change's events go to `publish`.
  TLiveFeed(ChatLog& log, Sink publish, TLiveSettings settings = {});
  TLiveFeed(const TLiveFeed&) = delete;
  TLiveFeed& operator=(const TLiveFeed&) = delete;

  // What a new stream is sent before the events published after this call:
  // without `lastEventId` (empty), a line event per kept line, oldest
  // first, then the settings. With the id of a kept line, a delete for each
  // id from the oldest kept line up to it that is gone (past
  // kMaxLiveGapDeletes of them, as for any other text), then the lines
  // after it, then the settings; with any other text, a clear, every kept
  // line, then the settings. The ids between two runs' lines (a room kept
  // across a restart) were never given: no delete is made for them, and
  // the opening's cost follows the kept lines, not the ids between.
  TOpening OpeningParts(std::string_view lastEventId) const KORIMO_EXCLUDES(Lock);
  // The same, its bytes joined.
  std::string Opening(std::string_view lastEventId) const KORIMO_EXCLUDES(Lock);
  // The lock under which events are published. Held, nothing is published:
  // a stream taken with OpeningHeld before it is let go is sent every event
  // published after that opening, and none twice.
  TMutex& PublishLock() const KORIMO_RETURN_CAPABILITY(Lock) { return Lock; }
  // The opening for `lastEventId`, under PublishLock.
  TOpening OpeningHeld(std::string_view lastEventId) const KORIMO_REQUIRES(Lock);
  // What a stream that fell behind is sent instead of the events it
  // waits for: a resync clear (with an empty id, so that a page cut right
  // after it comes back as a new one), every kept line, the settings.
  // Built once per change of the room and shared.
  TRun Resync() const KORIMO_EXCLUDES(Lock);

  // Publishes a settings event when `settings` differ from the last told.
  void SetSettings(const TLiveSettings& settings) KORIMO_EXCLUDES(Lock);

  // The events, as the stream carries them.
  static std::string LineEvent(const TChatEntry& entry);
  static std::string DeleteEvent(std::uint64_t id);
  static std::string ClearEvent();
  static std::string ResyncEvent();
  static std::string SettingsEvent(const TLiveSettings& settings);
  // {"reading": N}, without an id line: no page asks for it again.
  static std::string PresenceEvent(int reading);

 private:
  void Changed(const TChatChange& change) KORIMO_EXCLUDES(Lock);
  // Builds Room again from the kept lines and the settings.
  void RoomChanged() KORIMO_REQUIRES(Lock);

  struct TKept {
    std::uint64_t Id;
    std::uint64_t RunFirstId;  // the first id of the run that added it (TChatEntry)
    TPiece Event;              // made once, sent to every stream that opens
  };
  mutable TMutex Lock{TLockRank::LiveFeed};
  std::deque<TKept> Kept KORIMO_GUARDED_BY(Lock);  // in the log's order
  TLiveSettings Current KORIMO_GUARDED_BY(Lock);
  TPiece CurrentEvent KORIMO_GUARDED_BY(Lock);  // Current's settings event
  // The room as it stands: the resync clear, a line event per kept line,
  // the settings event. A new stream's opening is made of parts of it.
  TRun Room KORIMO_GUARDED_BY(Lock);
  Sink Publish;
  ChatLog::TSubscription Subscription;  // last: ends before the rest goes
};

}  // namespace korimo
