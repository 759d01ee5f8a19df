// Who may use a program's control socket, and the few rules of its wire
// protocol that the program and korimo ctl share. No socket here: the
// decision is over the peer's credentials as the kernel gave them
// (SO_PEERCRED, SO_PEERGROUPS), so that a table of cases tests it.
//
// Thread contract: pure functions and constants; any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "app/control/Commands.h"

namespace korimo {

// The exit statuses of korimo ctl, which are also the statuses a reply
// carries (TCommandStatus's, but kControlNoProgram, which only the client
// knows): a command done,
// refused by the room, misused (unknown, a bad argument, a usage error),
// no program at the socket, the peer refused.
inline constexpr int kControlDone = 0;
inline constexpr int kControlRefused = 1;
inline constexpr int kControlMisused = 2;
inline constexpr int kControlNoProgram = 3;
inline constexpr int kControlPeerRefused = 4;

// The wire: the client sends a hello line, kControlHello then " tty" or
// " pipe" (whether its output is a terminal: /join's QR code follows it),
// then command lines (UTF-8, LF-ended). The program answers each line,
// the hello too, with a head "STATUS OUTBYTES ERRBYTES\n" and those bytes
// of output, then of error. A hello answered with a status other than 0
// ends the connection; a refused peer is answered so at once, before
// anything it sends is read.
inline constexpr const char* kControlHello = "korimo-ctl 1";
// The longest head of an answer, its line end included.
inline constexpr std::size_t kMaxControlHeadBytes = 64;
// "STATUS OUTBYTES ERRBYTES\n".
std::string ControlAnswerHead(int status, std::size_t outBytes, std::size_t errBytes);

// The peer of a control connection, as the kernel tells it.
struct TPeerCredentials {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;  // supplementary groups
};

// Whom a program serves: its own user and root, and with --control-group
// the members of that group (primary or supplementary).
struct TControlAccess {
  uid_t Owner = 0;
  std::optional<gid_t> Group;
};

enum class TPeerStanding {
  Refused,  // neither the owner, root nor a member: nothing is run
  Member,   // a member of the group: every command but the owner's own
  Owner,    // root or the program's user: every command
};

TPeerStanding JudgePeer(const TControlAccess& access, const TPeerCredentials& peer);
// Whether a peer of that standing may run `command` (OwnerOnly commands:
// the owner's alone).
bool MayRun(TPeerStanding standing, const TOperatorCommand& command);

}  // namespace korimo
