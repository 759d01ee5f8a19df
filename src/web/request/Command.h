// One parsed request, and the reading of requests and form fields. These
// touch no worker state and run on any number of workers at once. The
// request's reading is in RequestParser.cpp, the form fields' in
// FormCodec.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korimo {

struct TCommand {
  std::string Method;  // "GET", "POST", "HEAD" or "UNKW"
  std::string Path;    // target up to its first '?', '/' turned into '\'; "--" when refused
  std::string Query;   // target after its first '?'
  std::string Host;
  std::string Referer;
  std::string ContentType;
  std::string ContentLength;  // as text
  std::string Body;           // as received; a form's fields are decoded one by one (FormFieldValue)
  std::string Boundary;       // "--" + boundary parameter of the Content-Type line
  std::string Spare;          // always empty
};

// Fills every field of `command` from the raw request text. Raises
// EConvertError when Content-Length is not an integer, with every field
// but Body (left empty) filled.
void ParseCommand(const std::string& request, TCommand& command);

// The number of body bytes that a request's header block announces: its
// Content-Length, the line ParseCommand takes (the last), when its value
// reads as a non-negative decimal number; -1 when there is no such line, or
// its value reads otherwise, or the header block has not ended (CR LF CR
// LF). Larger numbers than any request can carry read as the largest.
long long AnnouncedBodyLength(std::string_view request);

// Every value of the header `name` (lower case; matched without regard to
// case, then optional blanks, then its colon; not a prefix of a longer
// name) in the request's header block, in order, with blanks and control
// characters stripped from both ends.
std::vector<std::string> HeaderValues(const std::string& request, std::string_view name);

// Whether the request line asks to post to say.cgi (POST, the target's file
// name "say.cgi" in any letter case, before any query).
bool IsSayRequest(std::string_view request);
// Whether the request line asks for the live stream (GET, live.cgi).
bool IsLiveRequest(std::string_view request);

// File name part of a parsed Path, lower-cased: what follows its last
// backslash or colon. A backslash that is the second byte of a Shift-JIS
// double-byte character is not a delimiter.
std::string RequestFileName(const std::string& path);

// Value 0..15 of one hexadecimal digit; any other byte is 0.
int HexDigitValue(char c);
// URL-decodes `text` in place ('+' -> blank, %XY -> byte). Never raises.
void DecodeFormText(std::string& text);
// Value of field `name` in name=value&... text; empty when missing or
// unusable. Never raises.
std::string GetFormField(const std::string& text, const std::string& name);
// Value of field `name` in a form-encoded body as received: found by the
// rules of GetFormField on the encoded text (so an escaped '&' or '=' is
// data, never a separator), then decoded, cut at its first NUL, trimmed and
// unquoted, in that order. Never raises.
std::string FormFieldValue(const std::string& body, const std::string& name);

// Whether a Content-Type names a form-encoded body (letter case aside,
// nothing after it).
bool IsFormEncoded(std::string_view contentType);

}  // namespace korimo
