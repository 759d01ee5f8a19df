/*
 * Turns chat-log changes into server-sent event text, and keeps one ready-made event for each line
 * still in the log, so a new stream can be opened with the lines it lacks. The constructor fills
 * Kept from the log and only then subscribes. Changed updates Kept and publishes while holding
 * Lock. OpenStream builds the opening and calls take under that same Lock, so no event can fall
 * between a stream's opening and its live feed. Settings are published only when they differ from
 * the last ones told.
 */
#include "web/request/LiveFeed.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

using Json = nlohmann::ordered_json;

// Builds an "event:" line, an optional "id:" line and one "data:" line. dump with indent -1 writes
// no newline, and newlines inside strings are escaped, so the JSON always fits on that single data
// line.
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
  // Twenty digits is the most any uint64 can have; from_chars still rejects a 20-digit number that
  // overflows, such as 99999999999999999999.
  if (text.empty() || text.size() > 20) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  return error == std::errc() && end == text.data() + text.size();
}

const std::string& OperatorHandle() {
  static const std::string k = "管理者";
  return k;
}

}  // namespace

int LiveRefreshSeconds(const std::string& refreshText) {
  int value = 0;
  // Examples: "abc" gives 5, "0" gives 1, "9999" gives 3600.
  if (!TryStrToInt(refreshText, value)) return 5;
  return std::clamp(value, 1, 3600);
}

TLiveFeed::TLiveFeed(ChatLog& log, Sink publish, TLiveSettings settings)
    : Current(settings), Publish(std::move(publish)) {
  RequireMainThread("TLiveFeed");
  {
    TLockScope lock(Lock);
    for (const TChatEntry& entry : log.Entries()) Kept.push_back({entry.Id, LineEvent(entry)});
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

std::string TLiveFeed::SettingsEvent(const TLiveSettings& settings) {
  Json data;
  data["refresh"] = settings.RefreshSeconds;
  data["readonly"] = settings.ReadOnly;
  data["slow"] = settings.SlowSeconds;
  return Event("settings", data);
}

void TLiveFeed::Changed(const TChatChange& change) {
  TLockScope lock(Lock);
  switch (change.What) {
    case TChatChange::Added: {
      // At the cap the log dropped its oldest lines first: tell of them
      // before the new line.
      while (!Kept.empty() && Kept.size() + 1 > change.Count) {
        Publish(DeleteEvent(Kept.front().Id));
        Kept.pop_front();
      }
      Kept.push_back({change.Entry->Id, LineEvent(*change.Entry)});
      Publish(Kept.back().Event);
      break;
    }
    case TChatChange::Deleted: {
      const std::uint64_t id = change.Entry->Id;
      auto it = std::find_if(Kept.begin(), Kept.end(), [id](const TKept& k) { return k.Id == id; });
      if (it != Kept.end()) Kept.erase(it);
      // The delete is published even when the id was not among the kept lines.
      Publish(DeleteEvent(id));
      break;
    }
    case TChatChange::Cleared:
      Kept.clear();
      Publish(ClearEvent());
      break;
  }
}

std::string TLiveFeed::Opening(std::string_view lastEventId) const {
  TLockScope lock(Lock);
  return OpeningHeld(lastEventId);
}

bool TLiveFeed::OpenStream(std::string_view lastEventId, const std::function<bool(const std::string& opening)>& take) {
  TLockScope lock(Lock);
  // take runs under Lock, so Changed cannot publish between building the opening and the stream
  // joining.
  return take(OpeningHeld(lastEventId));
}

std::string TLiveFeed::OpeningHeld(std::string_view lastEventId) const {
  std::string out;
  std::uint64_t last = 0;
  auto from = Kept.begin();
  if (!lastEventId.empty()) {
    auto at = Kept.end();
    if (ReadEventId(lastEventId, last)) {
      at = std::find_if(Kept.begin(), Kept.end(), [last](const TKept& k) { return k.Id == last; });
    }
    if (at == Kept.end()) {
      out += ClearEvent();
    } else {
      // Ids run up with every line: those between the oldest kept and the
      // last seen that are not kept any more were deleted meanwhile.
      auto kept = Kept.begin();
      // Example: with kept ids 3, 5, 7 and last 7, deletes go out for 4 and 6. The loop stops
      // before last, so kept never runs past at.
      for (std::uint64_t id = Kept.front().Id; id < last; ++id) {
        if (kept->Id == id) {
          ++kept;
        } else {
          out += DeleteEvent(id);
        }
      }
      from = at + 1;
    }
  }
  for (auto it = from; it != Kept.end(); ++it) out += it->Event;
  // The settings always end the opening, whatever the id.
  out += SettingsEvent(Current);
  return out;
}

void TLiveFeed::SetSettings(const TLiveSettings& settings) {
  TLockScope lock(Lock);
  if (settings == Current) return;
  Current = settings;
  Publish(SettingsEvent(Current));
}

}  // namespace korimo
