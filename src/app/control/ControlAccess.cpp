/*
 * Implements the control socket's access rules and the answer head. JudgePeer ranks a peer from
 * its credentials, MayRun checks that rank against a command's OwnerOnly flag, and
 * ControlAnswerHead formats the line that precedes each answer's bytes.
 */
#include "app/control/ControlAccess.h"

#include <algorithm>

namespace korimo {

std::string ControlAnswerHead(int status, std::size_t outBytes, std::size_t errBytes) {
  // Example: status 0 with 12 output bytes and none of error gives "0 12 0\n".
  return std::to_string(status) + " " + std::to_string(outBytes) + " " + std::to_string(errBytes) + "\n";
}

TPeerStanding JudgePeer(const TControlAccess& access, const TPeerCredentials& peer) {
  // Uid 0 (root) and the program's own user rank as owner before any group is looked at.
  if (peer.Uid == 0 || peer.Uid == access.Owner) return TPeerStanding::Owner;
  if (!access.Group) return TPeerStanding::Refused;
  const gid_t group = *access.Group;
  if (peer.Gid == group || std::find(peer.Groups.begin(), peer.Groups.end(), group) != peer.Groups.end())
    return TPeerStanding::Member;
  return TPeerStanding::Refused;
}

bool MayRun(TPeerStanding standing, const TOperatorCommand& command) {
  switch (standing) {
    case TPeerStanding::Owner: return true;
    case TPeerStanding::Member: return !command.OwnerOnly;
    case TPeerStanding::Refused: return false;
  }
  return false;
}

}  // namespace korimo
