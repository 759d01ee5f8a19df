// The listener's own error texts, as Shift-JIS. A failed socket call's
// text is the check's (net/stream/SocketError.h).
#pragma once

#include <string>

namespace korimo::SocketMessages {

// "開かれているソケットを Listen 状態にはできません"
const std::string& CannotListenOnOpen();
// "新しいソケットを作成できません"
const std::string& CannotCreateSocket();
// Appended to a refused bind's text: " (HELPER'S LINE)" when the bind
// helper said why it did not bind, and, when it did not because the port
// or address is not allowed, "。許可するポートは /etc/korimo/bind-ports に書きます".
std::string HelperRefused(const std::string& helperSaid, bool notAllowed);

}  // namespace korimo::SocketMessages
