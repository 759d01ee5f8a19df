// The kept room's file (--keep-room, room.json): what of the room outlives
// a restart, as one value, its JSON text (nlohmann-json) and the reading
// back of that text, every field checked against the bounds the options
// and the console hold it to. A text that does not read back whole is a
// bad file: nothing of it is taken.
//
// Thread contract: plain values and functions, for any thread; the model
// takes a TKeptRoom on the main thread and writes its text elsewhere
// (RoomKeeper.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/Limits.h"
#include "chat/ChatLog.h"
#include "web/request/RoomRules.h"

namespace korimo {

// The room's file in the working directory.
inline constexpr const char* kRoomFileName = "room.json";

// What is kept: the lines as the chat log holds them (ids, runs, times,
// handles, colours, operator marks, writers' addresses, the line as
// browsers see it), the blocked addresses, the room's settings (slow mode,
// read-only, markup, the flood rule, the Refresh text), the stream share
// of one address and the line count field.
struct TKeptRoom {
  std::vector<TChatEntry> Lines;
  // The id the log would give next (ChatLog::NextLineId): above every id
  // the run gave, kept or not. 0: not known (a file of before it was kept).
  std::uint64_t NextId = 0;
  std::vector<std::string> Blocked;
  TRoomSettings Settings{.Flood = {kDefaultFloodLines, kDefaultFloodSeconds}};
  int MaxStreamsPerAddress = kDefaultMaxStreamsPerAddress;
  int MaxLines = kDefaultMaxLines;
};

// The file's text. A Shift-JIS text is kept as UTF-8 when it converts back
// byte for byte, otherwise as {"sjis": HEX}. Past kMaxKeptRoomLines lines,
// or past `lineBytes` bytes of the lines' JSON, only the newest are kept;
// past kMaxKeptBlockedAddresses blocks the first in address order; the
// line count is kept within 1..kMaxKeptRoomLines, the next id at least one
// past the last line's, and a Refresh text that is no kept one
// (IsKeptRefresh) as the default (as Update would make it), so that every
// text made here reads back, and within kMaxRoomFileBytes.
std::string RoomFileText(const TKeptRoom& room, std::size_t lineBytes = kMaxRoomFileLineBytes);

// Whether a Refresh text is kept as it is: within kMaxKeptRefreshBytes and
// read as a number. The one rule of the writer and the reader.
bool IsKeptRefresh(std::string_view refresh);

// The room a file's text holds. Raises Exception naming the first field
// that is missing, of the wrong kind or out of its bounds (the line's
// ids rising, the next id above them (a file without one: one past the
// last line's), addresses dotted IPv4, the flood rule and slow mode within
// their options' bounds, markup a name --markup takes, texts within
// kMaxKeptTextBytes), or the JSON's own error.
TKeptRoom RoomFromText(std::string_view text);

}  // namespace korimo
