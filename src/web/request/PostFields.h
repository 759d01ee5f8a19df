// What a post carries, read once from its body, and the colours a
// writer may choose: one table for the line that is posted and for the
// post form that offers them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korimo {

// The fields "handle", "text" and "color" of a post (Shift-JIS, trimmed).
struct TPostFields {
  std::string Handle;
  std::string Text;
  std::string Colour;
};
// From the body as received: one field at a time, decoded when the body
// is `formEncoded` (FormFieldValue), otherwise looked up as it stands
// (GetFormField), each on one line (OneLine).
TPostFields ReadPostFields(const std::string& body, bool formEncoded);
// `field` with each CR and each LF as a blank: a posted line is one line,
// never one that breaks into another that looks like the operator's.
// Nothing else changes.
std::string OneLine(std::string field);

struct TColour {
  std::string_view Name;      // the form's value, matched exactly
  std::string_view FontOpen;  // wraps the posted text; empty: not wrapped
  std::string_view Word;      // UTF-8; the form's label
};
// In the form's order; the first is the default colour, which wraps nothing.
const std::array<TColour, 6>& Colours();

// The posted text as it goes into its line: wrapped in the colour's font
// tag when `colour` names one that has it.
std::string ColouredText(const std::string& text, const std::string& colour);
// The colour a line is shown in: `colour` when it names one that wraps the
// text, the default colour's name otherwise.
std::string ColourName(const std::string& colour);

}  // namespace korimo
