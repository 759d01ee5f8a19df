// Who may use the control socket: the decision over a peer's credentials,
// and which commands a member of --control-group may not run.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/control/ControlAccess.h"

namespace korimo {
namespace {

constexpr uid_t kOwner = 1000, kOther = 1001;
constexpr gid_t kGroup = 500, kOtherGroup = 600;

TEST(ControlAccess, JudgesEachPeer) {
  struct TCase {
    const char* Name;
    TPeerCredentials Peer;
    bool WithGroup;
    TPeerStanding Expected;
  };
  const TCase cases[] = {
      {"root", {0, 0, {}}, false, TPeerStanding::Owner},
      {"root with a group set", {0, 0, {}}, true, TPeerStanding::Owner},
      {"the program's user", {kOwner, kOtherGroup, {}}, false, TPeerStanding::Owner},
      {"another user", {kOther, kOtherGroup, {}}, false, TPeerStanding::Refused},
      {"another user in the group, no group set", {kOther, kGroup, {kGroup}}, false, TPeerStanding::Refused},
      {"a member by primary group", {kOther, kGroup, {}}, true, TPeerStanding::Member},
      {"a member by a supplementary group", {kOther, kOtherGroup, {7, kGroup, 9}}, true, TPeerStanding::Member},
      {"not a member", {kOther, kOtherGroup, {7, 9}}, true, TPeerStanding::Refused},
      {"the owner's group but another user", {kOther, kOtherGroup, {kOtherGroup}}, true, TPeerStanding::Refused},
  };
  for (const TCase& c : cases) {
    TControlAccess access{.Owner = kOwner, .Group = {}};
    if (c.WithGroup) access.Group = kGroup;
    EXPECT_EQ(JudgePeer(access, c.Peer), c.Expected) << c.Name;
  }
}

// /quit, /port, /refresh (its text reaches every reader's page at once) and
// /update are root's and the program's user's; a member runs every other command, and a refused peer none.
TEST(ControlAccess, OwnerOnlyCommandsAreTheOwners) {
  const std::set<std::string> ownerOnly = {"/quit", "/port", "/refresh", "/update"};
  std::set<std::string> found;
  for (const TOperatorCommand& c : OperatorCommands()) {
    const bool only = ownerOnly.count(c.Name) > 0;
    if (only) found.insert(c.Name);
    EXPECT_TRUE(MayRun(TPeerStanding::Owner, c)) << c.Synopsis();
    EXPECT_EQ(MayRun(TPeerStanding::Member, c), !only) << c.Synopsis();
    EXPECT_FALSE(MayRun(TPeerStanding::Refused, c)) << c.Synopsis();
  }
  EXPECT_EQ(found, ownerOnly);
}

}  // namespace
}  // namespace korimo
