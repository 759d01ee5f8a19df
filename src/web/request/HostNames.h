// The names this server answers to, and the decision whether a request's
// Host is one of them. A web page on another site can have a visitor's
// browser reach the chat under a name of that site (its name made to
// resolve to the chat's address); such a request carries that name as its
// Host and is refused, so the page can neither read the room nor post.
//
// Thread contract: a THostNames is built on the main thread before the
// listener opens and never changes after; every worker reads it at once
// without a lock. CheckRequestHost touches nothing else and makes no
// system call.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korimo {

class THostNames {
 public:
  // `machine`: the machine's host name (empty: none); `given`: the names
  // the operator admits (--host-name). Compared without regard to letter
  // case, a trailing dot ignored.
  THostNames(const std::string& machine, const std::vector<std::string>& given);

  // Whether `name` (a Host's name without its port) is admitted: an IPv4
  // literal, an IPv6 literal in brackets, a name without a dot, the
  // machine's name or that name (or, for a full name, its first label)
  // with ".local", or a given name.
  bool Admits(std::string_view name) const;

 private:
  std::set<std::string> Names;  // lower case, without a trailing dot
};

// The machine's host name (gethostname). Raises Exception naming the call
// when it fails.
std::string MachineHostName();

// Whether `name` may be given with --host-name: 1 to kMaxHostNameBytes
// letters, digits, '-' and '.'.
bool IsHostNameOption(std::string_view name);

struct THostCheck {
  bool Admitted = true;
  // The refused name, as sent (its port left off when it has one).
  std::string Refused;
};

// The request's Host headers (named exactly "Host", any letter case)
// against `names`. None, or one that is empty: admitted (HTTP/1.0 clients
// send none). Two or more: refused. One: admitted when its name is, the
// port not compared.
THostCheck CheckRequestHost(const std::string& request, const THostNames& names);

}  // namespace korimo
