/*
 * Keeps the display lines as one shared list that no change ever edits in place: each change
 * copies it, edits the copy and swaps it in with Publish under Mutex. Meta holds the ids,
 * addresses, parts and times, one entry per line at the same index, and only the main thread
 * touches it. Snapshot, on any thread, copies only the shared pointer. After each change Tell
 * informs the single listener and then each subscriber. Restore and SetFirstId work only before
 * the first AddChatLine, because Added and FirstIdSet make them refuse afterwards.
 */
#include "chat/ChatLog.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "base/Limits.h"
#include "base/ThreadCheck.h"

namespace korimo {

namespace {

// The default clock: the current local time, filled in by the reentrant localtime_r.
std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// One shared empty list serves an empty or cleared log, so Snapshot never returns null.
const ChatLines& EmptyLines() {
  static const ChatLines kEmpty = std::make_shared<const std::vector<std::string>>();
  return kEmpty;
}

}  // namespace

ChatLog::ChatLog(Clock clock)
    : Now(clock ? std::move(clock) : Clock(LocalNow)), Lines(EmptyLines()), Cap(kDefaultMaxLines) {}

std::uint64_t ChatLog::AddChatLine(const std::string& text, const std::string& address, TLineParts parts) {
  RequireMainThread("ChatLog::AddChatLine");
  // The clock is read before the lock is taken, so a slow clock never holds Mutex.
  const std::string suffix = TimeSuffix(Now());
  std::string line = text + suffix;
  auto next = std::make_shared<std::vector<std::string>>();
  {
    TLockScope lock(Mutex);
    const std::vector<std::string>& cur = *Lines;
    // At or above the cap exactly one oldest line goes, however far above.
    const std::size_t drop = (!cur.empty() && static_cast<long long>(cur.size()) >= Cap) ? 1 : 0;
    next->reserve(cur.size() - drop + 1);
    next->insert(next->end(), cur.begin() + static_cast<std::ptrdiff_t>(drop), cur.end());
    // Meta drops its oldest entry together with the list's, so index i still names the same line
    // in both.
    if (drop) Meta.erase(Meta.begin());
  }
  next->push_back(std::move(line));
  // Ids rise by one for each line and are never reused, even after Delete or Clear.
  const std::uint64_t id = NextId++;
  Added = true;
  // " (hh:nn)" without its blank and parentheses.
  Meta.push_back({id, address, std::move(parts), suffix.substr(2, suffix.size() - 3), RunFirst});
  const TLineMeta& meta = Meta.back();
  // Listeners get a pointer to this local entry, which is valid only while Tell runs.
  TChatEntry entry{id, address, next->back(), meta.Parts, meta.Time, meta.RunFirstId};
  Publish(std::move(next));
  Tell({TChatChange::Added, &entry, 0, Meta.size()});
  return id;
}

bool ChatLog::Delete(std::uint64_t id) {
  RequireMainThread("ChatLog::Delete");
  std::size_t index = 0;
  while (index < Meta.size() && Meta[index].Id != id) ++index;
  if (index == Meta.size()) return false;
  TChatEntry gone{Meta[index].Id,
                  std::move(Meta[index].Address),
                  std::string(),
                  std::move(Meta[index].Parts),
                  std::move(Meta[index].Time),
                  Meta[index].RunFirstId};
  Meta.erase(Meta.begin() + static_cast<std::ptrdiff_t>(index));
  auto next = std::make_shared<std::vector<std::string>>();
  {
    TLockScope lock(Mutex);
    *next = *Lines;
  }
  // The removed text moves into the event, so listeners see what was deleted.
  gone.Text = std::move((*next)[index]);
  next->erase(next->begin() + static_cast<std::ptrdiff_t>(index));
  Publish(std::move(next));
  Tell({TChatChange::Deleted, &gone, index, Meta.size()});
  return true;
}

void ChatLog::Publish(std::shared_ptr<std::vector<std::string>> next) {
  ChatLines old;  // released after the lock, by whoever holds it last
  {
    TLockScope lock(Mutex);
    old = std::exchange(Lines, std::move(next));
  }
}

void ChatLog::Clear() {
  RequireMainThread("ChatLog::Clear");
  ChatLines old;
  {
    TLockScope lock(Mutex);
    old = std::exchange(Lines, EmptyLines());
  }
  old.reset();  // the last holder frees the lines outside the lock
  Meta.clear();
  // Cleared carries no entry and a Count of 0.
  Tell({TChatChange::Cleared, nullptr, 0, 0});
}

std::vector<TChatEntry> ChatLog::Entries() const {
  RequireMainThread("ChatLog::Entries");
  ChatLines lines = Snapshot();
  std::vector<TChatEntry> entries;
  entries.reserve(Meta.size());
  // Both bounds keep the indexing inside both containers; after every change their lengths are
  // equal.
  for (std::size_t i = 0; i < Meta.size() && i < lines->size(); ++i) {
    entries.push_back({Meta[i].Id, Meta[i].Address, (*lines)[i], Meta[i].Parts, Meta[i].Time, Meta[i].RunFirstId});
  }
  return entries;
}

ChatLines ChatLog::Snapshot() const {
  TLockScope lock(Mutex);
  return Lines;
}

bool ChatLog::SetFirstId(std::uint64_t id) {
  RequireMainThread("ChatLog::SetFirstId");
  // Example: if Restore left NextId at 120, SetFirstId(50) keeps 120 and SetFirstId(200) gives
  // 200. RunFirst follows either result.
  if (Added || FirstIdSet || id == 0) return false;
  NextId = std::max(id, NextId);
  RunFirst = NextId;
  FirstIdSet = true;
  return true;
}

bool ChatLog::Restore(const std::vector<TChatEntry>& entries, std::uint64_t next) {
  RequireMainThread("ChatLog::Restore");
  if (Added || FirstIdSet || !Meta.empty()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Ids must be nonzero and strictly rising. One bad id rejects the whole list before anything
    // changes.
    if (entries[i].Id == 0 || (i > 0 && entries[i].Id <= entries[i - 1].Id)) return false;
  }
  if (entries.empty() && next <= 1) return true;
  if (!entries.empty()) {
    auto lines = std::make_shared<std::vector<std::string>>();
    lines->reserve(entries.size());
    for (const TChatEntry& e : entries) {
      lines->push_back(e.Text);
      Meta.push_back({e.Id, e.Address, e.Parts, e.Time, e.RunFirstId});
    }
    Publish(std::move(lines));
    // Example: with the last kept id 41, next 0 becomes 42 and next 50 stays 50. kRestoredIdMargin
    // is then added to that.
    next = std::max(next, entries.back().Id + 1);
  }
  NextId = next + kRestoredIdMargin;
  RunFirst = NextId;
  return true;
}

std::uint64_t ChatLog::NextLineId() const {
  RequireMainThread("ChatLog::NextLineId");
  return NextId;
}

void ChatLog::SetMaxLines(int n) {
  RequireMainThread("ChatLog::SetMaxLines");
  TLockScope lock(Mutex);
  Cap = n;
}

int ChatLog::MaxLines() const {
  TLockScope lock(Mutex);
  return Cap;
}

// Replaces any earlier listener. A null listener silences it, because Tell tests it before
// calling.
void ChatLog::SetListener(Listener listener) { OnChange = std::move(listener); }

void ChatLog::Tell(const TChatChange& change) {
  if (OnChange) OnChange(change);
  // A subscriber may end its own subscription while it is told: walk a copy
  // of the keys and look each one up again.
  std::vector<std::uint64_t> keys;
  keys.reserve(Subscribers.size());
  for (const auto& s : Subscribers) keys.push_back(s.first);
  // Subscribers added during this walk are not in keys, so they are told from the next change on.
  for (std::uint64_t key : keys) {
    for (const auto& s : Subscribers) {
      if (s.first != key) continue;
      Listener listener = s.second;  // may outlive its entry while it runs
      listener(change);
      break;
    }
  }
}

ChatLog::TSubscription ChatLog::Subscribe(Listener listener) {
  RequireMainThread("ChatLog::Subscribe");
  // Keys start at 1 and are never reused, so an old subscription cannot remove a newer one's
  // entry.
  const std::uint64_t key = NextSubscriber++;
  Subscribers.emplace_back(key, std::move(listener));
  return TSubscription(this, key);
}

ChatLog::TSubscription::TSubscription(TSubscription&& other) noexcept
    : Log(std::exchange(other.Log, nullptr)), Key(other.Key) {}

ChatLog::TSubscription& ChatLog::TSubscription::operator=(TSubscription&& other) noexcept {
  if (this != &other) {
    Reset();
    Log = std::exchange(other.Log, nullptr);
    Key = other.Key;
  }
  return *this;
}

ChatLog::TSubscription::~TSubscription() { Reset(); }

void ChatLog::TSubscription::Reset() {
  if (!Log) return;
  std::erase_if(Log->Subscribers, [this](const auto& s) { return s.first == Key; });
  Log = nullptr;
}

// Example: 9:05 gives " (09:05)". Values above 99 keep their last two digits, and negative values
// print as 00.
std::string ChatLog::TimeSuffix(const std::tm& t) {
  auto two = [](int v, char* out) {
    if (v < 0) v = 0;
    out[0] = static_cast<char>('0' + (v / 10) % 10);
    out[1] = static_cast<char>('0' + v % 10);
  };
  // The buffer holds eight bytes with no terminator, so the string is built from its exact size.
  char buf[8] = {' ', '(', 0, 0, ':', 0, 0, ')'};
  two(t.tm_hour, buf + 2);
  two(t.tm_min, buf + 5);
  return std::string(buf, sizeof buf);
}

}  // namespace korimo
