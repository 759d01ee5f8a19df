/*
 * Holds the room's settings and the per-address times that Decide uses to add or refuse a post.
 * Decide runs its checks in a fixed order. For slow mode and the flood rule it asks
 * SlowWaitSeconds and FloodWaitSeconds, which measure from the times NoteAdded stores in LastAdded
 * and RecentLines. Every settings change goes through Change, which checks the whole
 * TRoomSettings, clears flood history when the rule changes, republishes the Refresh text under
 * the publication lock, then calls OnSettingsChanged; each Set helper copies Current, alters one
 * part and calls Change. Block and Unblock keep BlockedSet and republish an unchanging copy for
 * other threads.
 */
#include "web/request/RoomRules.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/SysUtils.h"
#include "web/request/Command.h"
#include "web/request/OperatorName.h"

namespace korimo {

TRoomRules::TRoomRules(NowFunction now) : NowFn(std::move(now)) {}

TRoomRules::Clock::time_point TRoomRules::Now() const { return NowFn ? NowFn() : Clock::now(); }

TRuling TRoomRules::Decide(const TPostSource& source, const std::string& address,
                           std::initializer_list<std::string_view> handles) {
  // A cross-site post gets CrossSite whatever else would also apply.
  if (!FromThisSite(source)) return {TPostVerdict::CrossSite};
  if (IsBlocked(address)) return {TPostVerdict::Blocked};
  if (Current.ReadOnly) return {TPostVerdict::ReadOnly};
  // Every handle passed is checked, and any one of them is enough to refuse.
  for (std::string_view handle : handles) {
    if (ClaimsOperatorName(handle)) return {TPostVerdict::Name};
  }
  const int slow = SlowWaitSeconds(address);
  const int flood = FloodWaitSeconds(address);
  if (slow == 0 && flood == 0) return {TPostVerdict::Added};
  // Both refuse: the longer wait is the one that tells the writer when.
  return slow >= flood ? TRuling{TPostVerdict::Slow, slow} : TRuling{TPostVerdict::Flood, flood};
}

namespace {
int WholeSecondsLeft(TRoomRules::Clock::duration left) {
  if (left <= TRoomRules::Clock::duration::zero()) return 0;
  // A positive wait is never reported as 0: 0.2 s left rounds up to 1.
  return std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count()));
}
}  // namespace

int TRoomRules::SlowWaitSeconds(const std::string& address) const {
  if (Current.SlowSeconds <= 0) return 0;
  auto last = LastAdded.find(address);
  if (last == LastAdded.end()) return 0;
  return WholeSecondsLeft(last->second + std::chrono::seconds(Current.SlowSeconds) - Now());
}

int TRoomRules::FloodWaitSeconds(const std::string& address) const {
  if (!Current.Flood.On()) return 0;
  auto recent = RecentLines.find(address);
  if (recent == RecentLines.end()) return 0;
  const std::deque<Clock::time_point>& times = recent->second;
  // Fewer recorded lines than the rule allows can never exceed it.
  if (times.size() < static_cast<std::size_t>(Current.Flood.Lines)) return 0;
  // The window holds Lines lines while the oldest of the last Lines is in
  // it: one more goes in once that one has left.
  const Clock::time_point oldest = times[times.size() - static_cast<std::size_t>(Current.Flood.Lines)];
  return WholeSecondsLeft(oldest + std::chrono::seconds(Current.Flood.Seconds) - Now());
}

void TRoomRules::NoteAdded(const std::string& address) {
  const auto now = Now();
  // Times older than the longest slow time refuse nothing: drop them, so
  // that a crowd of addresses does not grow the map for ever.
  if (LastAdded.size() >= kMaxSlowAddresses) {
    const auto horizon = std::chrono::seconds(kMaxSlowSeconds);
    // Only entries older than kMaxSlowSeconds are dropped, and only once the map is full.
    std::erase_if(LastAdded, [&](const auto& entry) { return now - entry.second >= horizon; });
  }
  LastAdded[address] = now;
  // LastAdded is always updated, but RecentLines only while the flood rule is on.
  if (!Current.Flood.On()) return;
  // The same for the flood rule: an address whose newest line has left the
  // window can refuse nothing.
  if (RecentLines.size() >= kMaxSlowAddresses) {
    const auto window = std::chrono::seconds(Current.Flood.Seconds);
    // back() is the newest time; each deque holds at least one, since every entry is created with
    // a push.
    std::erase_if(RecentLines, [&](const auto& entry) { return now - entry.second.back() >= window; });
  }
  std::deque<Clock::time_point>& times = RecentLines[address];
  times.push_back(now);
  while (times.size() > static_cast<std::size_t>(Current.Flood.Lines)) times.pop_front();
}

std::optional<std::string> TRoomRules::NoteHeldBack(const std::string& address) {
  const int count = HeldBack.Note(address, Now());
  // A count of 0 from HeldBack means no report is due yet.
  if (count == 0) return std::nullopt;
  return address + ": " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " held back by the flood rule (if many share this address: /flood off)";
}

bool FloodRuleFits(const TFloodRule& rule) {
  // {0, 0} is off and fits; {0, 5} or {5, 0} does not.
  if (rule.Lines == 0 && rule.Seconds == 0) return true;
  return rule.Lines >= 1 && rule.Lines <= kMaxFloodLines && rule.Seconds >= 1 && rule.Seconds <= kMaxFloodSeconds;
}

std::optional<TFloodRule> FloodRuleFromText(std::string_view text) {
  if (text == "off") return TFloodRule{};
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Digits only, no sign or blank; a bound's worth of them at most.
  auto number = [](std::string_view digits) -> std::optional<int> {
    // At most four digits keeps `value` below 10000, so it cannot overflow.
    if (digits.empty() || digits.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  // "8/10" gives 8 and 10. "8/" and "/10" fail on an empty part, and "8/10/2" fails on the '/'
  // among the digits.
  const std::optional<int> lines = number(text.substr(0, slash));
  const std::optional<int> seconds = number(text.substr(slash + 1));
  if (!lines || !seconds) return std::nullopt;
  const TFloodRule rule{*lines, *seconds};
  // "0/0" is no way to say off.
  if (rule.Lines == 0 || !FloodRuleFits(rule)) return std::nullopt;
  return rule;
}

std::string FloodRuleText(const TFloodRule& rule) {
  if (!rule.On()) return "off";
  return std::to_string(rule.Lines) + "/" + std::to_string(rule.Seconds);
}

void TRoomRules::SetMaxTextBytes(std::size_t bytes) { MaxText = std::clamp<std::size_t>(bytes, 1, kMaxTextBytesLimit); }

bool TRoomRules::Change(const TRoomSettings& next) {
  // A refused `next` changes nothing at all, not even the parts that were within bounds.
  if (next.SlowSeconds < 0 || next.SlowSeconds > kMaxSlowSeconds || !FloodRuleFits(next.Flood)) return false;
  // Equal settings succeed without calling OnSettingsChanged.
  if (next == Current) return true;
  // LastAdded is kept; only the flood history is dropped.
  if (!(next.Flood == Current.Flood)) RecentLines.clear();  // counted under another rule
  if (next.Refresh != Current.Refresh) {
    // The copy is made before the lock, and since it is declared first, the old text it receives
    // is freed after the lock is released.
    std::string copy = next.Refresh;
    TLockScope lock(Published->Lock);
    Published->Refresh.swap(copy);
  }
  // Current is set before the callback, which therefore sees the new settings.
  Current = next;
  if (OnSettingsChanged) OnSettingsChanged(Current);
  return true;
}

std::string TRoomRules::PublishedRefresh() const {
  TLockScope lock(Published->Lock);
  return Published->Refresh;
}

bool TRoomRules::SetSlowSeconds(int seconds) {
  TRoomSettings next = Current;
  next.SlowSeconds = seconds;
  return Change(next);
}

void TRoomRules::SetReadOnly(bool on) {
  TRoomSettings next = Current;
  next.ReadOnly = on;
  Change(next);
}

void TRoomRules::SetMarkup(TMarkup markup) {
  TRoomSettings next = Current;
  next.Markup = markup;
  Change(next);
}

bool TRoomRules::SetFlood(const TFloodRule& rule) {
  TRoomSettings next = Current;
  next.Flood = rule;
  return Change(next);
}

void TRoomRules::SetRefresh(const std::string& text) {
  TRoomSettings next = Current;
  next.Refresh = text;
  Change(next);
}

bool TRoomRules::Block(const std::string& address) {
  if (!IsIPv4Address(address)) return false;
  // A repeat block succeeds without republishing or calling OnBlockedChanged.
  if (!BlockedSet.insert(address).second) return true;
  Publish();
  if (OnBlockedChanged) OnBlockedChanged();
  return true;
}

bool TRoomRules::Unblock(const std::string& address) {
  // An address that was not blocked leaves everything unchanged and tells no one.
  if (BlockedSet.erase(address) == 0) return false;
  Publish();
  if (OnBlockedChanged) OnBlockedChanged();
  return true;
}

void TRoomRules::Publish() {
  // Made before the lock is taken: a reader waits for a pointer swap only.
  TBlockedAddresses copy = std::make_shared<const std::set<std::string>>(BlockedSet);
  TLockScope lock(Published->Lock);
  Published->Current.swap(copy);
}

TBlockedAddresses TRoomRules::PublishedBlocked() const {
  // The returned pointer keeps this snapshot alive through later swaps.
  TLockScope lock(Published->Lock);
  return Published->Current;
}

std::vector<std::string> TRoomRules::Blocked() const {
  std::vector<std::string> list(BlockedSet.begin(), BlockedSet.end());
  // In numeric order: 10.0.0.9 before 10.0.0.10.
  auto key = [](const std::string& a) {
    unsigned p[4] = {0, 0, 0, 0};
    sscanf(a.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]);
    return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  std::sort(list.begin(), list.end(), [&](const std::string& x, const std::string& y) { return key(x) < key(y); });
  return list;
}

bool IsIPv4Address(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    // This refuses "256", an empty part and a leading zero as in "01".
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  // Trailing text, as in "1.2.3.4.5", fails here.
  return i == text.size();
}

void BoundPostFields(TPostFields& fields, std::size_t maxText) {
  // Each cut ends on a Shift-JIS character boundary, so no two-byte character is split.
  fields.Handle.resize(SjisCutLength(fields.Handle, kMaxHandleBytes));
  fields.Text.resize(SjisCutLength(fields.Text, maxText));
}

TPostFields ShapePostFields(TPostFields fields, const TRoomRules& rules) {
  // The byte bounds apply before escaping, so escaping can grow the text: '<' becomes "&lt;".
  BoundPostFields(fields, rules.MaxTextBytes());
  switch (rules.Markup()) {
    case TMarkup::Simple:
      fields.Handle = KeepSimpleMarkup(fields.Handle);
      fields.Text = KeepSimpleMarkup(fields.Text);
      break;
    case TMarkup::Text:
      fields.Handle = EscapeMarkup(fields.Handle);
      fields.Text = EscapeMarkup(fields.Text);
      break;
    case TMarkup::Html: break;
  }
  return fields;
}

}  // namespace korimo
