// Whether a post adds its line: one decision (TRoomRules::Decide), taken on
// the main thread in the post branch whatever the front end, with the
// operator's rules of the room; and how a post's fields are shaped (cut to
// their bounds, markup kept simple or made text) before its line is built.
//
// Thread contract: ReadPostSource runs on the worker that read the
// request; TRoomRules and the shaping run on the main thread (the post's
// hand-off, the operator's actions; the decision and every change are
// KORIMO_MAIN_THREAD_ONLY), except PublishedBlocked, which any thread
// reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Limits.h"
#include "base/Sync.h"
#include "base/ThreadCheck.h"
#include "base/ThreadSafety.h"
#include "web/request/AddressNotices.h"
#include "web/request/Markup.h"
#include "web/request/PostFields.h"
#include "web/request/SameSite.h"

namespace korimo {

enum class TPostVerdict {
  Added,
  // Posted from a page of another site (or a sandboxed one), by its Origin
  // or, without one, by its Referer: any site a writer visits could
  // otherwise post into the chat through the writer's browser. Answered
  // from empty fields: nothing of it is echoed.
  CrossSite,
  // The rest are answered as any post, so the writer learns nothing, but
  // for say.cgi's reasons (read-only, name, slow, flood).
  Blocked,   // from an address the operator blocked
  ReadOnly,  // the operator locked the chat
  Name,      // the handle, as it renders, is the operator's name
  Slow,      // a line of that address was added less than the slow time ago
  Flood,     // that address had the flood rule's lines within its window
};

// What the rules made of one post: the verdict and, for Slow and Flood,
// the whole seconds (at least 1) until one more line of that address would
// go in.
struct TRuling {
  TPostVerdict Verdict = TPostVerdict::Added;
  int WaitSeconds = 0;
};

// At most Lines lines of one address in any Seconds seconds; off when
// Lines is 0.
struct TFloodRule {
  int Lines = 0;
  int Seconds = 0;
  bool On() const { return Lines > 0; }
  bool operator==(const TFloodRule&) const = default;
};
// Off ({0, 0}), or N 1..kMaxFloodLines lines in S 1..kMaxFloodSeconds
// seconds.
bool FloodRuleFits(const TFloodRule& rule);
// "N/S" (decimal digits, within FloodRuleFits) or "off"; none for anything
// else.
std::optional<TFloodRule> FloodRuleFromText(std::string_view text);
// "8/10", "off".
std::string FloodRuleText(const TFloodRule& rule);

// The room's settings, one value: what the operator changes while the room
// runs, and what the pages that follow the stream are told of. Kept on
// disk only with --keep-room (app/model/RoomFile.h).
struct TRoomSettings {
  // The Refresh field's text as typed: the chat view serves it unchanged,
  // the stream derives its seconds from it (LiveRefreshSeconds).
  std::string Refresh = std::to_string(kDefaultRefreshSeconds);
  bool ReadOnly = false;
  int SlowSeconds = 0;  // 0: off
  TMarkup Markup = TMarkup::Simple;
  // Off by default here (the program's default is TStartSettings').
  TFloodRule Flood;
  bool operator==(const TRoomSettings&) const = default;
};

// The blocked addresses as the main thread last published them: a copy
// that never changes, for workers to look at without asking it.
using TBlockedAddresses = std::shared_ptr<const std::set<std::string>>;

// The operator's rules of the room and the one decision made with them.
// Each takes effect with the next post; whoever keeps them on disk follows
// OnSettingsChanged and OnBlockedChanged.
class TRoomRules {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunction = std::function<Clock::time_point()>;
  // `now` (default: the steady clock) is what slow mode measures with.
  explicit TRoomRules(NowFunction now = nullptr);

  // Is this post, from `address` (the connection's, taken at accept), with
  // `handles` (UTF-8: as posted, and as its line would show it), added, and
  // why not. Cross-site first, then blocked, read-only, the operator's name,
  // slow mode and the flood rule; when slow mode and the flood rule both
  // refuse, the one with the longer wait is named.
  TRuling Decide(const TPostSource& source, const std::string& address,
                 std::initializer_list<std::string_view> handles) KORIMO_MAIN_THREAD_ONLY;
  // Seconds, rounded up, until `address` may post again under slow mode;
  // 0 when it may now.
  int SlowWaitSeconds(const std::string& address) const KORIMO_MAIN_THREAD_ONLY;
  // The same under the flood rule.
  int FloodWaitSeconds(const std::string& address) const KORIMO_MAIN_THREAD_ONLY;
  // A browser's line from `address` went in: slow mode counts from now, and
  // the flood rule counts it.
  void NoteAdded(const std::string& address) KORIMO_MAIN_THREAD_ONLY;
  // A post of `address` was held back by the flood rule. Returns the
  // operator's report (one summed line for the address, naming the remedy
  // for a shared address) when one is due: the first at once, then at most
  // one per kHeldBackReportMs with what was held back meanwhile.
  std::optional<std::string> NoteHeldBack(const std::string& address) KORIMO_MAIN_THREAD_ONLY;

  std::size_t MaxTextBytes() const { return MaxText; }
  // 1..kMaxTextBytesLimit; other values are clamped.
  void SetMaxTextBytes(std::size_t bytes) KORIMO_MAIN_THREAD_ONLY;
  // The room's settings, and the one way they change: `next` whole, when
  // each part is within its bounds (slow mode 0..kMaxSlowSeconds, the flood
  // rule off or within FloodRuleFromText's); false (no change) otherwise.
  // A change is told once, to OnSettingsChanged, whatever part changed.
  const TRoomSettings& Settings() const { return Current; }
  bool Change(const TRoomSettings& next) KORIMO_MAIN_THREAD_ONLY;
  // Told after the settings changed (the live stream tells the pages).
  std::function<void(const TRoomSettings&)> OnSettingsChanged;
  // Any thread: the Refresh text as last changed, for the chat view.
  std::string PublishedRefresh() const;

  // Each part alone, through Change.
  int SlowSeconds() const { return Current.SlowSeconds; }
  bool SetSlowSeconds(int seconds) KORIMO_MAIN_THREAD_ONLY;
  bool ReadOnly() const { return Current.ReadOnly; }
  void SetReadOnly(bool on) KORIMO_MAIN_THREAD_ONLY;
  TMarkup Markup() const { return Current.Markup; }
  void SetMarkup(TMarkup markup) KORIMO_MAIN_THREAD_ONLY;
  TFloodRule Flood() const { return Current.Flood; }
  bool SetFlood(const TFloodRule& rule) KORIMO_MAIN_THREAD_ONLY;
  const std::string& Refresh() const { return Current.Refresh; }
  void SetRefresh(const std::string& text) KORIMO_MAIN_THREAD_ONLY;

  // `address` must be a dotted IPv4 address (IsIPv4Address); false (no
  // change) otherwise.
  bool Block(const std::string& address) KORIMO_MAIN_THREAD_ONLY;
  // False when it was not blocked.
  bool Unblock(const std::string& address) KORIMO_MAIN_THREAD_ONLY;
  bool IsBlocked(const std::string& address) const KORIMO_MAIN_THREAD_ONLY { return BlockedSet.count(address) != 0; }
  // In address order.
  std::vector<std::string> Blocked() const KORIMO_MAIN_THREAD_ONLY;
  // Told after Block or Unblock changed the blocked addresses (the kept
  // room writes them).
  std::function<void()> OnBlockedChanged;
  // Any thread: the blocked set as of the last Block or Unblock (never
  // null). A worker answers a blocked writer's post from it before the
  // post reaches the main thread; Decide still decides.
  TBlockedAddresses PublishedBlocked() const;

 private:
  // The copy workers read, swapped under its lock on every change. Held
  // apart so that the rules stay movable (tests replace them whole).
  struct TPublication {
    mutable TMutex Lock;
    TBlockedAddresses Current KORIMO_GUARDED_BY(Lock) = std::make_shared<const std::set<std::string>>();
    std::string Refresh KORIMO_GUARDED_BY(Lock) = std::to_string(kDefaultRefreshSeconds);
  };
  void Publish();
  Clock::time_point Now() const;
  NowFunction NowFn;
  std::size_t MaxText = kDefaultMaxTextBytes;
  TRoomSettings Current;
  std::set<std::string> BlockedSet;
  std::unique_ptr<TPublication> Published = std::make_unique<TPublication>();
  // When each address last had a line added; kept only while slow mode may
  // still refuse it.
  std::map<std::string, Clock::time_point> LastAdded;
  // The times of each address's last lines, newest last, at most the flood
  // rule's count; kept only while the rule may still refuse it.
  std::map<std::string, std::deque<Clock::time_point>> RecentLines;
  // The held-back lines told to the operator, per address.
  TAddressNotices HeldBack{std::chrono::milliseconds(kHeldBackReportMs), kMaxSlowAddresses};
};

// A dotted IPv4 address, four decimal parts 0..255 without leading zeros.
bool IsIPv4Address(std::string_view text);

// The handle cut to kMaxHandleBytes and the text to `maxText`, each at a
// Shift-JIS character boundary.
void BoundPostFields(TPostFields& fields, std::size_t maxText);
// The fields as the rules shape them: cut, then the handle and the text
// kept to simple markup (TMarkup::Simple) or escaped (TMarkup::Text). The
// colour is only ever matched by name.
TPostFields ShapePostFields(TPostFields fields, const TRoomRules& rules);

}  // namespace korimo
