/*
 * Reads a post's handle, text and colour from a request body and turns the colour into markup.
 * Each field is read with the decoder that the body's encoding calls for, then folded onto one
 * line. The colour name is looked up in a fixed six-entry table whose first entry, which has no
 * font tag, serves as the default.
 */
#include "web/request/PostFields.h"

#include "web/request/Command.h"

namespace korimo {

TPostFields ReadPostFields(const std::string& body, bool formEncoded) {
  const auto read = formEncoded ? FormFieldValue : GetFormField;
  auto field = [&](const char* name) { return OneLine(read(body, name)); };
  return {field("handle"), field("text"), field("color")};
}

// Each CR and each LF becomes its own space, so 'a\r\nb' gives 'a  b'.
std::string OneLine(std::string field) {
  for (char& c : field) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return field;
}

const std::array<TColour, 6>& Colours() {
  static constexpr std::array<TColour, 6> kColours = {{
      {"Black", "", "黒"},
      {"Red", "<font color=\"red\">", "赤"},
      {"Blue", "<font color=\"blue\">", "青"},
      {"Green", "<font color=\"green\">", "緑"},
      {"Orange", "<font color=\"#ff8c00\">", "オレンジ"},
      {"Purple", "<font color=\"#9400d3\">", "紫"},
  }};
  return kColours;
}

namespace {
// The colour `name` names, when it is one that wraps the text.
const TColour* WrappingColour(const std::string& name) {
  for (const TColour& c : Colours()) {
    if (name == c.Name && !c.FontOpen.empty()) return &c;
  }
  return nullptr;
}
}  // namespace

std::string ColouredText(const std::string& text, const std::string& colour) {
  const TColour* c = WrappingColour(colour);
  return c ? std::string(c->FontOpen) + text + "</font>" : text;
}

std::string ColourName(const std::string& colour) {
  const TColour* c = WrappingColour(colour);
  // Any name without a wrapping entry, unknown names included, reports the first entry's name.
  return std::string(c ? c->Name : Colours().front().Name);
}

}  // namespace korimo
