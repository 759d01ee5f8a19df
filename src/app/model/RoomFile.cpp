/*
 * Writes a kept chat room as JSON text and reads it back, checking every field against the bounds
 * the writer keeps. RoomFileText keeps the newest lines within a byte budget and a line cap,
 * clamps ids, block list and settings into the ranges RoomFromText enforces, and stores each
 * Shift-JIS text as UTF-8 or, when that would not convert back byte for byte, as hex bytes.
 * RoomFromText parses the document, requires every member but next, and turns any mismatch into an
 * Exception naming the field's path, such as lines[3].id.
 */
#include "app/model/RoomFile.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/SysUtils.h"
#include "web/request/PostFields.h"

namespace korimo {
namespace {

using Json = nlohmann::ordered_json;

// The version of the file's shape; a file of another is a bad file.
constexpr int kRoomFileVersion = 1;

// A text goes as plain UTF-8 only when converting it back gives the same bytes; otherwise each
// byte becomes two lowercase hex digits, so bytes 0xFF 0x01 become {"sjis": "ff01"} and no byte is
// lost or replaced.
Json TextValue(const std::string& sjis) {
  std::string utf8 = Utf8FromSjis(sjis);
  if (Sjis(utf8) == sjis) return utf8;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sjis.size() * 2);
  for (unsigned char c : sjis) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return Json{{"sjis", hex}};
}

// Every read error ends here, as an Exception reading "field: why".
[[noreturn]] void Bad(const std::string& field, const std::string& why) { throw Exception(field + ": " + why); }

// where is the path so far: "lines[2]." with name "time" gives "lines[2].time: missing".
const Json& Member(const Json& object, const char* name, const std::string& where) {
  auto it = object.find(name);
  if (it == object.end()) Bad(where + name, "missing");
  return *it;
}

std::string ReadText(const Json& value, const std::string& field, std::size_t most) {
  std::string sjis;
  if (value.is_string()) {
    const std::string& utf8 = value.get_ref<const std::string&>();
    // The UTF-8 form is bounded at twice most before converting, so an oversized text is refused
    // unconverted; the Shift-JIS bytes are bounded again below.
    if (utf8.size() > most * 2) Bad(field, "too long");
    sjis = Sjis(utf8);
    // Only a text that converts back byte for byte is written as UTF-8.
    if (Utf8FromSjis(sjis) != utf8) Bad(field, "not a Shift-JIS text");
  } else if (value.is_object() && value.size() == 1 && value.contains("sjis") && value["sjis"].is_string()) {
    const std::string& hex = value["sjis"].get_ref<const std::string&>();
    // Two hex digits a byte: with most 4, up to 8 digits pass, and an odd count never does.
    if (hex.size() % 2 != 0 || hex.size() > most * 2) Bad(field, "not hex bytes within bounds");
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
      // A negative value from HexDigit for either character refuses the field.
      if (high < 0 || low < 0) Bad(field, "not hex bytes");
      sjis += static_cast<char>(high * 16 + low);
    }
  } else {
    Bad(field, "not a text");
  }
  // Both forms meet the same byte bound on the Shift-JIS result.
  if (sjis.size() > most) Bad(field, "too long");
  return sjis;
}

// A number of the file within least..most.
long long ReadNumber(const Json& value, const std::string& field, long long least, long long most) {
  if (!value.is_number_integer()) Bad(field, "not an integer");
  long long n = 0;
  // Unsigned values above LLONG_MAX are refused first, so the cast to long long only sees values
  // it can hold.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(LLONG_MAX)) Bad(field, "out of bounds");
    n = static_cast<long long>(u);
  } else {
    n = value.get<long long>();
  }
  if (n < least || n > most) Bad(field, "out of bounds");
  return n;
}

std::uint64_t ReadId(const Json& value, const std::string& field) {
  // An id must be held as unsigned and be above 0; a negative JSON number is held as signed and
  // fails here.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) Bad(field, "not an id");
  return value.get<std::uint64_t>();
}

bool ReadFlag(const Json& value, const std::string& field) {
  if (!value.is_boolean()) Bad(field, "not true or false");
  return value.get<bool>();
}

std::string ReadAddress(const Json& value, const std::string& field, bool emptyAllowed) {
  if (!value.is_string()) Bad(field, "not a text");
  const std::string& a = value.get_ref<const std::string&>();
  // The empty address is allowed only where the caller says so: a line may carry none, as operator
  // lines do, while a block entry must be an address.
  if (!(emptyAllowed && a.empty()) && !IsIPv4Address(a)) Bad(field, "not a dotted IPv4 address");
  return a;
}

// "hh:nn" of digits, as the chat log writes its times.
std::string ReadTime(const Json& value, const std::string& field) {
  if (!value.is_string()) Bad(field, "not a text");
  const std::string& t = value.get_ref<const std::string&>();
  auto digit = [](char c, char most) { return c >= '0' && c <= most; };
  // Checks the shape only: hour tens 0 to 2, minute tens 0 to 5, so "09:41" passes and "9:41" does
  // not.
  const bool fits = t.size() == 5 && t[2] == ':' && digit(t[0], '2') && digit(t[1], '9') && digit(t[3], '5') &&
                    digit(t[4], '9');
  if (!fits) Bad(field, "not hh:nn");
  return t;
}

std::string ReadColour(const Json& value, const std::string& field) {
  if (!value.is_string()) Bad(field, "not a text");
  const std::string& c = value.get_ref<const std::string&>();
  // Only names that Colours() lists are accepted; Bad is noreturn, so leaving the loop never
  // reaches the function's end.
  for (const TColour& known : Colours()) {
    if (known.Name == c) return c;
  }
  Bad(field, "not a colour of the form");
}

TChatEntry ReadLine(const Json& line, const std::string& where) {
  if (!line.is_object()) Bad(where, "not an object");
  TChatEntry e;
  e.Id = ReadId(Member(line, "id", where), where + "id");
  e.RunFirstId = ReadId(Member(line, "run", where), where + "run");
  // run may not exceed id; the writer stores the smaller of the two, so its own files keep this.
  if (e.RunFirstId > e.Id) Bad(where + "run", "above the line's id");
  e.Address = ReadAddress(Member(line, "address", where), where + "address", true);
  e.Time = ReadTime(Member(line, "time", where), where + "time");
  e.Text = ReadText(Member(line, "line", where), where + "line", kMaxKeptTextBytes);
  e.Parts.Handle = ReadText(Member(line, "handle", where), where + "handle", kMaxKeptTextBytes);
  e.Parts.Text = ReadText(Member(line, "text", where), where + "text", kMaxKeptTextBytes);
  e.Parts.Colour = ReadColour(Member(line, "colour", where), where + "colour");
  e.Parts.Operator = ReadFlag(Member(line, "operator", where), where + "operator");
  return e;
}

}  // namespace

// Needs both the length bound and a text TryStrToInt reads as an int; anything else is replaced by
// the default on writing and refused on reading.
bool IsKeptRefresh(std::string_view refresh) {
  int seconds = 0;
  return refresh.size() <= kMaxKeptRefreshBytes && TryStrToInt(refresh, seconds);
}

std::string RoomFileText(const TKeptRoom& room, std::size_t lineBytes) {
  // The newest lines first, as many as the bounds take, then put back in
  // their order.
  std::vector<Json> newest;
  std::size_t bytes = 0;
  // Walks from the newest line back, stopping at the line cap or at the first line over the byte
  // budget; older lines past that point are dropped even when they alone would fit.
  for (std::size_t i = room.Lines.size(); i > 0 && newest.size() < kMaxKeptRoomLines; --i) {
    const TChatEntry& e = room.Lines[i - 1];
    // run is clamped to id so the reader's run check holds; the texts are cut by SjisCut to
    // kMaxKeptTextBytes before encoding, matching the reader's bound.
    Json line = {{"id", e.Id},
                 {"run", std::min(e.RunFirstId, e.Id)},
                 {"address", e.Address},
                 {"time", e.Time},
                 {"line", TextValue(SjisCut(e.Text, kMaxKeptTextBytes))},
                 {"handle", TextValue(SjisCut(e.Parts.Handle, kMaxKeptTextBytes))},
                 {"text", TextValue(SjisCut(e.Parts.Text, kMaxKeptTextBytes))},
                 {"colour", e.Parts.Colour},
                 {"operator", e.Parts.Operator}};
    // As the file holds it, with room for its indent within the list (two
    // blanks on each of its eleven lines) and the comma.
    bytes += line.dump(1, ' ', false, Json::error_handler_t::strict).size() + 32;
    // Example: with lineBytes 1000 and each line dumping to 268 bytes, 300 with the margin, three
    // lines fit and the fourth, at 1200, stops the walk.
    if (bytes > lineBytes) break;
    newest.push_back(std::move(line));
  }
  Json lines = Json::array();
  // Reversed back into rising id order, which the reader requires.
  for (auto it = newest.rbegin(); it != newest.rend(); ++it) lines.push_back(std::move(*it));
  // next is at least one past the last line's id, matching the reader's bound; with no lines the
  // kept NextId goes as it is.
  const std::uint64_t next = room.Lines.empty() ? room.NextId : std::max(room.NextId, room.Lines.back().Id + 1);
  std::vector<std::string> blocked = room.Blocked;
  // Sorted so the same blocks always write the same text, then cut to the count the reader
  // accepts.
  std::sort(blocked.begin(), blocked.end());
  if (blocked.size() > kMaxKeptBlockedAddresses) blocked.resize(kMaxKeptBlockedAddresses);
  const TRoomSettings& s = room.Settings;
  // Each bounded setting is clamped or defaulted here into what RoomFromText accepts; ordered_json
  // keeps the members in this order.
  Json out = {
      {"version", kRoomFileVersion},
      {"lines", std::move(lines)},
      {"next", next},
      {"blocked", blocked},
      {"slow", s.SlowSeconds},
      {"readOnly", s.ReadOnly},
      {"markup", MarkupName(s.Markup)},
      {"flood", FloodRuleText(s.Flood)},
      {"refresh", IsKeptRefresh(s.Refresh) ? s.Refresh : std::to_string(kDefaultRefreshSeconds)},
      {"maxStreamsPerAddress", std::max(0, room.MaxStreamsPerAddress)},
      {"maxLines", std::clamp(room.MaxLines, 1, static_cast<int>(kMaxKeptRoomLines))},
  };
  // Any byte a text could not carry as UTF-8 went as hex: nothing is
  // replaced here, and the dump cannot fail.
  return out.dump(1, ' ', false, Json::error_handler_t::strict) + "\n";
}

TKeptRoom RoomFromText(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // A parse failure becomes the same Exception type as every other bad file, carrying the
    // parser's message.
    throw Exception(std::string("not JSON: ") + e.what());
  }
  if (!doc.is_object()) Bad("the file", "not an object");
  // version is first read as any non-negative int, so a wrong type and a wrong number give
  // different messages.
  if (ReadNumber(Member(doc, "version", ""), "version", 0, INT_MAX) != kRoomFileVersion) {
    Bad("version", "not " + std::to_string(kRoomFileVersion));
  }
  TKeptRoom room;
  const Json& lines = Member(doc, "lines", "");
  if (!lines.is_array() || lines.size() > kMaxKeptRoomLines) Bad("lines", "not a list within bounds");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    room.Lines.push_back(ReadLine(lines[i], "lines[" + std::to_string(i) + "]."));
    // Ids must rise strictly, so a repeated id is refused too.
    if (i > 0 && room.Lines[i].Id <= room.Lines[i - 1].Id) Bad("lines[" + std::to_string(i) + "].id", "not rising");
  }
  // A file of before the next id was kept names none: one past the last.
  const std::uint64_t least = room.Lines.empty() ? 0 : room.Lines.back().Id + 1;
  room.NextId = least;
  if (auto next = doc.find("next"); next != doc.end()) {
    // next is optional; when given it must be unsigned and at least one past the last line's id.
    // Example: a last id of 41 needs next of 42 or more.
    if (!next->is_number_unsigned() || next->get<std::uint64_t>() < least) Bad("next", "not an id above the lines'");
    room.NextId = next->get<std::uint64_t>();
  }
  const Json& blocked = Member(doc, "blocked", "");
  if (!blocked.is_array() || blocked.size() > kMaxKeptBlockedAddresses) Bad("blocked", "not a list within bounds");
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    // Block entries must be dotted IPv4; an empty text is refused here.
    room.Blocked.push_back(ReadAddress(blocked[i], "blocked[" + std::to_string(i) + "]", false));
  }
  TRoomSettings& s = room.Settings;
  s.SlowSeconds = static_cast<int>(ReadNumber(Member(doc, "slow", ""), "slow", 0, kMaxSlowSeconds));
  s.ReadOnly = ReadFlag(Member(doc, "readOnly", ""), "readOnly");
  const Json& markup = Member(doc, "markup", "");
  // A markup or flood that is not a string is treated as an unknown name, so it fails with the
  // same message.
  std::optional<TMarkup> mode = markup.is_string() ? MarkupFromName(markup.get<std::string>()) : std::nullopt;
  if (!mode) Bad("markup", "not simple, html or text");
  s.Markup = *mode;
  const Json& flood = Member(doc, "flood", "");
  std::optional<TFloodRule> rule = flood.is_string() ? FloodRuleFromText(flood.get<std::string>()) : std::nullopt;
  if (!rule) Bad("flood", "not N/S within bounds or off");
  s.Flood = *rule;
  const Json& refresh = Member(doc, "refresh", "");
  if (!refresh.is_string() || !IsKeptRefresh(refresh.get_ref<const std::string&>())) Bad("refresh", "not a number");
  s.Refresh = refresh.get<std::string>();
  // A negative stream limit is refused on reading; the writer clamps it to 0.
  room.MaxStreamsPerAddress = static_cast<int>(
      ReadNumber(Member(doc, "maxStreamsPerAddress", ""), "maxStreamsPerAddress", 0, INT_MAX));
  // maxLines must lie in 1..kMaxKeptRoomLines, the same range RoomFileText clamps to.
  room.MaxLines = static_cast<int>(
      ReadNumber(Member(doc, "maxLines", ""), "maxLines", 1, static_cast<long long>(kMaxKeptRoomLines)));
  return room;
}

}  // namespace korimo
