#include "web/live/LiveFeed.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

using Json = nlohmann::ordered_json;

std::string Event(std::string_view name, const Json& data, const std::uint64_t* id = nullptr) {
  std::string out = "event: ";
  out.append(name).append("\n");
  if (id) out.append("id: ").append(std::to_string(*id)).append("\n");
  // Text that is no valid UTF-8 never ends a stream: it is replaced.
  out.append("data: ").append(data.dump(-1, ' ', false, Json::error_handler_t::replace)).append("\n\n");
  return out;
}

// The id a Last-Event-ID names: decimal digits only, no sign, no blank.
bool ReadEventId(std::string_view text, std::uint64_t& id) {
  if (text.empty() || text.size() > 20) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return error == std::errc() && end == text.data() + text.size();
}

TLiveFeed::TPiece Piece(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// The clear of a stream that asked for what it missed and cannot be told:
// one piece, and one run of it, for every stream.
const TLiveFeed::TPiece& ClearPiece() {
  static const TLiveFeed::TPiece k = Piece(TLiveFeed::ClearEvent());
  return k;
}
const TLiveFeed::TRun& ClearRun() {
  static const TLiveFeed::TRun k = std::make_shared<const std::vector<TLiveFeed::TPiece>>(1, ClearPiece());
  return k;
}

const std::string& OperatorHandle() {
  static const std::string k = "管理者";
  return k;
}

}  // namespace

int LiveRefreshSeconds(const std::string& refreshText) {
  int value = 0;
  if (!TryStrToInt(refreshText, value)) return 5;
  return std::clamp(value, 1, 3600);
}

TLiveFeed::TLiveFeed(ChatLog& log, Sink publish, TLiveSettings settings)
    : Current(settings), Publish(std::move(publish)) {
  RequireMainThread("TLiveFeed");
  {
    TLockScope lock(Lock);
    for (const TChatEntry& entry : log.Entries()) {
      Kept.push_back({entry.Id, entry.RunFirstId, Piece(LineEvent(entry))});
    }
    CurrentEvent = Piece(SettingsEvent(Current));
    RoomChanged();
  }
  Subscription = log.Subscribe([this](const TChatChange& change) { Changed(change); });
}

std::string TLiveFeed::LineEvent(const TChatEntry& entry) {
  const TLineParts& p = entry.Parts;
  Json data;
  data["id"] = entry.Id;
  data["time"] = entry.Time;
  // The operator's line carries the operator's name whatever it was given,
  // and a browser's never claims to be the operator's.
  data["handle"] = p.Operator ? OperatorHandle() : Utf8FromSjis(p.Handle);
  data["text"] = Utf8FromSjis(p.Text);
  data["color"] = p.Operator || p.Colour.empty() ? std::string("Black") : p.Colour;
  data["operator"] = p.Operator;
  return Event("line", data, &entry.Id);
}

std::string TLiveFeed::DeleteEvent(std::uint64_t id) {
  Json data;
  data["id"] = id;
  return Event("delete", data);
}

std::string TLiveFeed::ClearEvent() { return Event("clear", Json::object()); }

std::string TLiveFeed::ResyncEvent() {
  Json data;
  data["resync"] = true;
  // "id:" alone: the page's last id is none, so that one cut right after
  // this comes back as a new page, not with an id of lines it dropped.
  return "event: clear\nid:\ndata: " + data.dump() + "\n\n";
}

std::string TLiveFeed::SettingsEvent(const TLiveSettings& settings) {
  Json data;
  data["refresh"] = settings.RefreshSeconds;
  data["readonly"] = settings.ReadOnly;
  data["slow"] = settings.SlowSeconds;
  return Event("settings", data);
}

std::string TLiveFeed::PresenceEvent(int reading) {
  Json data;
  data["reading"] = reading;
  return Event("presence", data);
}

void TLiveFeed::RoomChanged() {
  static const TPiece resync = Piece(ResyncEvent());
  auto room = std::make_shared<std::vector<TPiece>>();
  room->reserve(Kept.size() + 2);
  room->push_back(resync);
  for (const TKept& k : Kept) room->push_back(k.Event);
  room->push_back(CurrentEvent);
  Room = std::move(room);
}

void TLiveFeed::Changed(const TChatChange& change) {
  TLockScope lock(Lock);
  std::vector<TPiece> events;
  switch (change.What) {
    case TChatChange::Added: {
      // At the cap the log dropped its oldest lines first: tell of them
      // before the new line.
      while (!Kept.empty() && Kept.size() + 1 > change.Count) {
        events.push_back(Piece(DeleteEvent(Kept.front().Id)));
        Kept.pop_front();
      }
      Kept.push_back({change.Entry->Id, change.Entry->RunFirstId, Piece(LineEvent(*change.Entry))});
      events.push_back(Kept.back().Event);
      break;
    }
    case TChatChange::Deleted: {
      const std::uint64_t id = change.Entry->Id;
      auto it = std::find_if(Kept.begin(), Kept.end(), [id](const TKept& k) { return k.Id == id; });
      if (it != Kept.end()) Kept.erase(it);
      events.push_back(Piece(DeleteEvent(id)));
      break;
    }
    case TChatChange::Cleared:
      Kept.clear();
      events.push_back(ClearPiece());
      break;
  }
  RoomChanged();
  Publish(std::move(events), Room);
}

TLiveFeed::TOpening TLiveFeed::OpeningParts(std::string_view lastEventId) const {
  TLockScope lock(Lock);
  return OpeningHeld(lastEventId);
}

std::string TLiveFeed::Opening(std::string_view lastEventId) const {
  std::string out;
  for (const TPart& part : OpeningParts(lastEventId).Parts) {
    for (std::size_t i = part.From; i < part.To; ++i) out += *(*part.Run)[i];
  }
  return out;
}

TLiveFeed::TRun TLiveFeed::Resync() const {
  TLockScope lock(Lock);
  return Room;
}

TLiveFeed::TOpening TLiveFeed::OpeningHeld(std::string_view lastEventId) const {
  // Room: the resync clear, the kept lines, the settings.
  const std::size_t end = Room->size();
  TOpening out;
  out.Resync = Room;
  if (lastEventId.empty()) {
    out.Parts.push_back(TPart{Room, 1, end});
    return out;
  }
  std::uint64_t last = 0;
  auto at = Kept.end();
  if (ReadEventId(lastEventId, last)) {
    at = std::find_if(Kept.begin(), Kept.end(), [last](const TKept& k) { return k.Id == last; });
  }
  if (at != Kept.end()) {
    // Ids run up with every line of a run: those between two kept lines up
    // to the last seen, from the later one's run, were deleted meanwhile.
    // Ids between one run's last line and the next run's first were never
    // given: the walk goes from kept line to kept line, never through them.
    auto gap = [](const TKept& before, const TKept& after) {
      return std::pair(std::max(before.Id + 1, after.RunFirstId), after.Id);
    };
    std::uint64_t gone = 0;
    for (auto k = Kept.begin(); k != at && gone <= kMaxLiveGapDeletes; ++k) {
      const auto [from, to] = gap(*k, *(k + 1));
      gone += to > from ? to - from : 0;
    }
    if (gone <= kMaxLiveGapDeletes) {
      std::string deletes;
      for (auto k = Kept.begin(); k != at; ++k) {
        const auto [from, to] = gap(*k, *(k + 1));
        for (std::uint64_t id = from; id < to; ++id) deletes += DeleteEvent(id);
      }
      if (!deletes.empty()) {
        out.Parts.push_back(TPart{std::make_shared<const std::vector<TPiece>>(1, Piece(std::move(deletes))), 0, 1});
      }
      const std::size_t keptBefore = static_cast<std::size_t>(at - Kept.begin());
      out.Parts.push_back(TPart{Room, keptBefore + 2, end});
      return out;
    }
  }
  out.Parts.push_back(TPart{ClearRun(), 0, 1});
  out.Parts.push_back(TPart{Room, 1, end});
  return out;
}

void TLiveFeed::SetSettings(const TLiveSettings& settings) {
  TLockScope lock(Lock);
  if (settings == Current) return;
  Current = settings;
  CurrentEvent = Piece(SettingsEvent(Current));
  RoomChanged();
  Publish({CurrentEvent}, Room);
}

}  // namespace korimo
