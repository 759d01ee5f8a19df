#include "web/request/HostNames.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "web/request/Command.h"
#include "web/request/RoomRules.h"

namespace korimo {
namespace {

// Lower case, one trailing dot dropped.
std::string Canonical(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return LowerCase(name);
}

// The name of a Host value "name[:port]" ("[v6]:port" for an IPv6
// literal). False when what follows the name is not a colon and digits.
bool HostName(std::string_view value, std::string_view& name) {
  std::size_t end = 0;
  if (!value.empty() && value.front() == '[') {
    end = value.find(']');
    if (end == std::string_view::npos) return false;
    ++end;
  } else {
    end = std::min(value.find(':'), value.size());
  }
  name = value.substr(0, end);
  const std::string_view port = value.substr(end);
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

THostNames::THostNames(const std::string& machine, const std::vector<std::string>& given) {
  const std::string own = Canonical(machine);
  if (!own.empty()) {
    Names.insert(own);
    Names.insert(own + ".local");
    // A full name ("box.lan"): the local network's name service knows the
    // machine by its first label ("box.local").
    const std::size_t dot = own.find('.');
    if (dot != std::string::npos && dot > 0) Names.insert(own.substr(0, dot) + ".local");
  }
  for (const std::string& name : given) {
    const std::string canonical = Canonical(name);
    if (!canonical.empty()) Names.insert(canonical);
  }
}

bool THostNames::Admits(std::string_view name) const {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    const std::string inner(name.substr(1, name.size() - 2));
    in6_addr address{};
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1;
  }
  const std::string canonical = Canonical(name);
  if (canonical.empty()) return false;
  // A site that rebinds a name to this machine needs a name in a domain of
  // its own, which has a dot: a dotless name (this machine's short name,
  // localhost) is no such name.
  if (canonical.find('.') == std::string::npos) return true;
  if (IsIPv4Address(canonical)) return true;
  return Names.count(canonical) != 0;
}

std::string MachineHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) throw Exception(CallFailedText("gethostname", errno));
  return name;
}

bool IsHostNameOption(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameBytes) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

THostCheck CheckRequestHost(const std::string& request, const THostNames& names) {
  const std::vector<std::string> values = HeaderValues(request, "host");
  if (values.empty() || (values.size() == 1 && values.front().empty())) return {};
  THostCheck check;
  for (const std::string& value : values) {
    std::string_view name;
    const bool parsed = HostName(value, name);
    if (!parsed || !names.Admits(name)) {
      check.Admitted = false;
      check.Refused = parsed ? std::string(name) : value;
      return check;
    }
  }
  // Every one admitted, but more than one: which one the browser meant is
  // unknown.
  if (values.size() > 1) check = {false, values.back()};
  return check;
}

}  // namespace korimo
