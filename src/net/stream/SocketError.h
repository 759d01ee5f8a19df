// The socket error on its own: what a connection's user catches (the
// request path, which tests and the fuzzer run without a socket) comes
// without sockets, threads or a listener. Beside it the one check that
// turns a failed socket call into it, shared by every layer that makes
// socket calls.
//
// Thread contract: none needed; the check reads the calling thread's errno.
#pragma once

#include <string>

#include "base/SysUtils.h"

namespace korimo {

class ESocketError : public Exception {
 public:
  explicit ESocketError(std::string message, int code = 0) : Exception(std::move(message)), Code(code) {}
  // The platform's error number behind it; 0 when none (a state error).
  int ErrorCode() const { return Code; }
  // True when the error says the peer has gone: it reset or closed the
  // connection, or stopped taking data for the whole send limit.
  bool PeerGone() const;

 private:
  int Code;
};

// How the text of a failed call reads: Api, "'CALL' API でWindows
// ソケットエラー: TEXT (CODE)", for every call but a socket stream's;
// Transfer, "CALL エラー CODE, TEXT", for a socket stream's reads and
// writes ("Read", "Write").
enum class TSocketCallText { Api, Transfer };

// The one check of a socket call (or of a call on a descriptor the socket
// layer watches with): `result` >= 0 is success; a failure raises
// ESocketError for errno (SocketCallFailed). A caller that retries a
// would-block looks at errno itself before it checks.
void CheckSocketCall(long result, const char* call, TSocketCallText text = TSocketCallText::Api);
// Raises the ESocketError of `call` failing with `code` (an errno): its
// text names the call and gives the platform's text and the number, then
// `detail`. CheckSocketCall's raise, for a failure whose number is already
// known (a send's time-out, a closed socket's EBADF).
[[noreturn]] void SocketCallFailed(const char* call, int code, TSocketCallText text = TSocketCallText::Api,
                                   const std::string& detail = {});

}  // namespace korimo
