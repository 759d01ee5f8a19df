// The operator's name is the operator's alone: whether a writer's handle,
// as a browser renders it, is that name or starts a line as the operator's
// line does.
//
// Thread contract: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace korimo {

// The operator's name, "管理者", in UTF-8.
const std::string& OperatorNameUtf8();

// `handle` (UTF-8) as a reader sees it: tags stripped, character
// references decoded, in NFKC, with white space and format characters
// (zero-width spaces and joiners, and every other default-ignorable code
// point) removed. Bytes that are no UTF-8 become U+FFFD.
std::string RenderedHandle(std::string_view handle);

// True when `handle` (UTF-8), rendered, is the operator's name or starts
// with it and '>'. A longer name that only contains it ("管理者さん") is
// a name of its own.
bool ClaimsOperatorName(std::string_view handle);

}  // namespace korimo
