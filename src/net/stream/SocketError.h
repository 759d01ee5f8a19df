// The socket error on its own: what a connection's user catches (the
// request path, which tests and the fuzzer run without a socket) comes
// without sockets, threads or a listener.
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

}  // namespace korimo
