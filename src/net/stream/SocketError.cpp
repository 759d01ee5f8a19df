#include "net/stream/SocketError.h"

#include <cerrno>

namespace korimo {

bool ESocketError::PeerGone() const {
  switch (Code) {
    case EPIPE:       // it closed, and we wrote on
    case ECONNRESET:  // it reset (a closed tab, a reload)
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:     // it stopped reading for the whole send limit
    case EHOSTUNREACH:  // it left the network
      return true;
    default: return false;
  }
}

namespace {

// The texts, as Shift-JIS.
std::string ApiText(const std::string& call, int code) {
  static const std::string kMiddle = Sjis("' API でWindows ソケットエラー: ");
  return "'" + call + kMiddle + SysErrorMessage(code) + " (" + std::to_string(code) + ")";
}

std::string TransferText(const std::string& call, int code) {
  static const std::string kError = Sjis(" エラー ");
  return call + kError + std::to_string(code) + ", " + SysErrorMessage(code);
}

}  // namespace

void CheckSocketCall(long result, const char* call, TSocketCallText text) {
  if (result < 0) SocketCallFailed(call, errno, text);
}

void SocketCallFailed(const char* call, int code, TSocketCallText text, const std::string& detail) {
  const std::string what = text == TSocketCallText::Api ? ApiText(call, code) : TransferText(call, code);
  throw ESocketError(what + detail, code);
}

}  // namespace korimo
