// Reads a server-sent event stream as it arrives, in chunks of any size, and
// the id in a line event or in a say.cgi answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

struct Event {
  std::string name = "message";  // the `event:` field, "message" without one
  std::string id;                // the `id:` field, empty without one
  bool hasId = false;
  std::string data;  // the `data:` lines, joined with '\n'
};

// Thread contract: one instance per stream, used by one thread.
class EventParser {
 public:
  // A line longer than this breaks the stream: nothing more is parsed.
  static constexpr size_t kLineCap = 64 * 1024;

  // Parses the bytes, calling onEvent for each event a blank line completes.
  // Lines end with "\n" or "\r\n". False once the stream is broken.
  bool Feed(const char* data, size_t n, const std::function<void(const Event&)>& onEvent);

  uint64_t events() const { return events_; }
  uint64_t comments() const { return comments_; }
  bool broken() const { return broken_; }

 private:
  void Line(std::string_view line, const std::function<void(const Event&)>& onEvent);

  std::string partial_;  // an unfinished line from the previous chunk
  Event cur_;
  bool pending_ = false;   // a field has come since the last dispatch
  bool dataSeen_ = false;  // a data line has come since the last dispatch
  bool broken_ = false;
  uint64_t events_ = 0, comments_ = 0;
};

// A line event's id: its `id:` field, else the "id" member of its data.
std::optional<int64_t> LineId(const Event& e);

// The "id" member of a small JSON object: a number, or empty for null and
// for anything else. *isNull tells null apart.
std::optional<int64_t> JsonId(std::string_view json, bool* isNull = nullptr);

}  // namespace loadgen
