// Binding a listener's address through a helper program, for a process
// that may not bind a privileged port itself.
//
// The helper is a separate, tiny program that holds the bind capability as
// a file capability; the process asking for the port holds none. It is run
// as
//     HELPER ADDRESS PORT
// (ADDRESS dotted IPv4, PORT decimal) with an AF_UNIX stream socket as its
// standard input, a pipe as its standard error, and no environment. It
// binds only the any-address 0.0.0.0, at a port that root allows in
// /etc/korimo/bind-ports (src/helper/BindPorts.h); anything else it
// refuses with EPERM. It creates a TCP socket, sets SO_REUSEADDR as the
// listener does, binds it, listens on it with a queue of
// kHelperListenBacklog (the listener sets its own queue after), and answers
// on that socket with one TBindReply, carrying the listening socket as
// SCM_RIGHTS when Error is 0. A refusal or failure is one line on its
// standard error. It runs no other code.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korimo {

inline constexpr int kHelperListenBacklog = 5;

// Where root lists the ports the installed helper may bind.
inline constexpr char kBindPortsFile[] = "/etc/korimo/bind-ports";

// The helper's one message back.
struct TBindReply {
  int32_t Error;  // 0, EPERM for an address or port not allowed, or the errno of the helper's failed call
};

// Asks `helper` for a TCP socket bound to `address` and listening. Returns
// the socket (close-on-exec), or -1 with errno set: the helper's own error,
// or the error of running it (ENOENT for a missing helper, EPROTO when it
// ended without an answer). `said`, when given, receives what the helper
// wrote on its standard error (see HelperText); empty when it wrote
// nothing or did not run.
int BindThroughHelper(const std::string& helper, const sockaddr_in& address, std::string* said = nullptr);

// The helper's standard error as the operator is shown it: blanks cut from
// both ends, at most kMaxErrorTextBytes bytes, every byte below 0x20, 0x7F
// and every byte above (which would read as Shift-JIS) shown as '?'.
std::string HelperText(std::string_view raw);

// Why the helper did not bind, for the operator.
struct THelperRefusal {
  std::string Said;         // its standard error (HelperText); empty when not asked or silent
  bool NotAllowed = false;  // it refused the address or port (EPERM): see kBindPortsFile
};

// bind(2) for a listener's socket `fd`. When the system refuses the address
// with EACCES and `helper` names one (empty: none), the helper's socket takes fd's place
// (the same number, close-on-exec, already listening) and the result is 0.
// Otherwise bind's own result: -1 with the original errno, whatever the
// helper reported; `refusal`, when given, then says why the helper did not
// bind.
int BindListener(int fd, const sockaddr_in& address, const std::string& helper, THelperRefusal* refusal = nullptr);

}  // namespace korimo
