/*
 * Builds the listener's error texts, converting each fixed message through Sjis once, on first
 * use, into a function-local static that later calls return by reference.
 */
#include "net/server/SocketMessages.h"

#include "base/SysUtils.h"
#include "net/server/BindHelper.h"

namespace korimo::SocketMessages {

const std::string& CannotListenOnOpen() {
  static const std::string k = Sjis("開かれているソケットを Listen 状態にはできません");
  return k;
}

const std::string& CannotCreateSocket() {
  static const std::string k = Sjis("新しいソケットを作成できません");
  return k;
}

std::string HelperRefused(const std::string& helperSaid, bool notAllowed) {
  static const std::string kWhere = Sjis("。許可するポートは ") + kBindPortsFile + Sjis(" に書きます");
  // An empty helper line adds no parenthesis, so helperSaid "" with notAllowed false gives an
  // empty string; helperSaid "x" gives " (x)".
  std::string text = helperSaid.empty() ? "" : " (" + helperSaid + ")";
  return notAllowed ? text + kWhere : text;
}

}  // namespace korimo::SocketMessages
