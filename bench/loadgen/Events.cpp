/*
 * An incremental server-sent event parser and the id lookups used on its events. Feed splits each
 * chunk into lines and joins a line split across chunks through partial_. Line applies each line
 * to the event being built and hands it to the callback on a blank line. JsonId finds a numeric
 * "id" in a small JSON object, and LineId prefers the event's id: field over it.
 */
#include "Events.h"

#include <charconv>
#include <cstring>

namespace loadgen {

// Lines wholly inside the chunk go to Line without copying; only a line split across chunks is
// gathered in partial_. The cap is checked before appending, so partial_ never grows past
// kLineCap, and once broken every later call returns false at once.
bool EventParser::Feed(const char* data, size_t n, const std::function<void(const Event&)>& onEvent) {
  if (broken_) return false;
  const char* p = data;
  const char* end = data + n;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // No newline left: the rest is an unfinished line, kept for the next chunk.
    if (!nl) {
      if (partial_.size() + static_cast<size_t>(end - p) > kLineCap) {
        broken_ = true;
        return false;
      }
      partial_.append(p, end);
      return true;
    }
    if (partial_.empty()) {
      Line(std::string_view(p, static_cast<size_t>(nl - p)), onEvent);
    } else {
      if (partial_.size() + static_cast<size_t>(nl - p) > kLineCap) {
        broken_ = true;
        return false;
      }
      partial_.append(p, nl);
      std::string line;
      // The swap moves the gathered line out and leaves partial_ empty for the next one.
      line.swap(partial_);
      Line(line, onEvent);
    }
    p = nl + 1;
  }
  return true;
}

void EventParser::Line(std::string_view line, const std::function<void(const Event&)>& onEvent) {
  // Drops a trailing CR so "\r\n" lines read like "\n" ones.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A blank line dispatches only when some known field came since the last one. cur_ is then
  // reset, so the next event's name starts as "message". "event: line\ndata: x\n\n" gives one
  // event named line with data x.
  if (line.empty()) {
    if (pending_) {
      ++events_;
      onEvent(cur_);
    }
    cur_ = Event{};
    pending_ = false;
    dataSeen_ = false;
    return;
  }
  // Comment lines, keep-alives among them, are counted and never dispatched.
  if (line.front() == ':') {
    ++comments_;
    return;
  }
  // A line with no colon is a field name with an empty value. One space after the colon is
  // dropped.
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    cur_.name.assign(value);
  } else if (field == "data") {
    // Data lines are joined with '\n': "data: a" then "data: b" gives "a\nb".
    if (dataSeen_) cur_.data.push_back('\n');
    dataSeen_ = true;
    cur_.data.append(value);
  } else if (field == "id") {
    cur_.id.assign(value);
    cur_.hasId = true;
  } else {
    return;  // unknown fields are ignored
  }
  pending_ = true;
}

// Stops at the first "id" followed by a colon; an "id" without a colon, such as a string value, is
// skipped. For example, {"id": 42} gives 42. Null, a negative number, or a number followed by
// anything but ',', '}' or whitespace ({"id": 4x}) gives nullopt.
std::optional<int64_t> JsonId(std::string_view json, bool* isNull) {
  if (isNull) *isNull = false;
  // The first "id" key: the name in quotes, then a colon.
  for (size_t at = json.find("\"id\""); at != std::string_view::npos; at = json.find("\"id\"", at + 1)) {
    size_t i = at + 4;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t')) ++i;
    if (i >= json.size() || json[i] != ':') continue;
    ++i;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t')) ++i;
    std::string_view rest = json.substr(i);
    if (rest.substr(0, 4) == "null") {
      if (isNull) *isNull = true;
      return std::nullopt;
    }
    int64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || v < 0) return std::nullopt;
    if (p != rest.data() + rest.size() && std::strchr(",} \t\r\n", *p) == nullptr) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<int64_t> LineId(const Event& e) {
  if (e.hasId) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(e.id.data(), e.id.data() + e.id.size(), v);
    // The id: field must be wholly a nonnegative number, so "12 " or "" is rejected with no
    // fallback to the data.
    if (ec == std::errc() && p == e.id.data() + e.id.size() && v >= 0) return v;
    return std::nullopt;
  }
  return JsonId(e.data);
}

}  // namespace loadgen
