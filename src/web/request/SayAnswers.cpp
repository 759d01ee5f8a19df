/*
 * Reads a say.cgi form post into Shift-JIS fields once its Content-Type and Content-Length pass.
 * It also turns what became of the post into a JSON HTTP answer. Both SayAnswer and
 * SayBadRequestAnswer build that answer through JsonAnswer.
 */
#include "web/request/SayAnswers.h"

#include <nlohmann/json.hpp>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "web/request/Pages.h"

namespace korimo {
namespace {

using Json = nlohmann::ordered_json;

// Content-Length is the dumped body's size in bytes, and no-store keeps caches from keeping the
// answer.
std::string JsonAnswer(int code, const Json& body) {
  const std::string text = body.dump();
  return ResponseHead(code, "application/json; charset=utf-8",
                      "Content-Length: " + std::to_string(text.size()) + "\r\nCache-Control: no-store\r\n") +
         text;
}

// Decimal digits only: no sign, no blank, no hexadecimal prefix.
bool ReadDecimal(const std::string& text, std::size_t limit, std::size_t& value) {
  // Nine digits at most keep the value below 10^9 before it is compared with limit; "0" passes as
  // zero.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value <= limit;
}

}  // namespace

bool ReadSayFields(const TCommand& command, TPostFields& fields, std::string& handleUtf8) {
  // Parameters after ';' are dropped, so "application/x-www-form-urlencoded; charset=UTF-8"
  // passes.
  const std::string type = command.ContentType.substr(0, command.ContentType.find(';'));
  if (!IsFormEncoded(Trim(type))) return false;
  std::size_t length = 0;
  if (!ReadDecimal(command.ContentLength, kMaxSayBodyBytes, length)) return false;
  // Only a body shorter than the declared length is refused.
  if (command.Body.size() < length) return false;  // not all of it came
  handleUtf8 = OneLine(FormFieldValue(command.Body, "handle"));
  fields.Handle = Sjis(handleUtf8);
  fields.Text = Sjis(OneLine(FormFieldValue(command.Body, "text")));
  fields.Colour = OneLine(FormFieldValue(command.Body, "color"));
  return true;
}

std::string SayAnswer(const TSayOutcome& outcome) {
  // ordered_json writes the keys in the order they are set, with "id" first.
  Json body;
  switch (outcome.What) {
    case TSayOutcome::Added: body["id"] = outcome.Id; break;
    case TSayOutcome::Slow:
      body["id"] = nullptr;
      body["reason"] = "slow";
      body["wait"] = outcome.WaitSeconds;
      break;
    case TSayOutcome::Flood:
      body["id"] = nullptr;
      body["reason"] = "flood";
      body["wait"] = outcome.WaitSeconds;
      break;
    case TSayOutcome::ReadOnly:
      body["id"] = nullptr;
      body["reason"] = "read-only";
      break;
    case TSayOutcome::Name:
      body["id"] = nullptr;
      body["reason"] = "name";
      break;
    case TSayOutcome::Refused: body["id"] = nullptr; break;
  }
  // Every outcome answers 200; a post that was not added shows it only in the body.
  return JsonAnswer(200, body);
}

const std::string& SayBadRequestAnswer() {
  // Built once, on the first call, and shared after that.
  static const std::string k = JsonAnswer(400, Json{{"id", nullptr}, {"reason", "bad-request"}});
  return k;
}

}  // namespace korimo
