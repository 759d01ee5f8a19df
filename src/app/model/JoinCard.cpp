/*
 * Finds the IPv4 addresses by which browsers on the LAN can reach this machine and renders them as
 * URLs and as a QR code. ListInterfaces and ReadDefaultRouteInterface gather the system's view;
 * JoinHosts filters it through ReachableHost and orders it with the default route's interface
 * first; JoinUrl and JoinAddressLines turn hosts into text. TQrCode copies a libqrencode symbol
 * into its own grid, which QrTerminalText draws at two module rows per text line.
 */
#include "app/model/JoinCard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/SysUtils.h"

namespace korimo {
namespace {

// A hexadecimal or decimal field of /proc/net/route; false when it is not one.
bool ReadNumber(const std::string& field, unsigned long& value, int base) {
  // from_chars must consume the whole field: "00000000" in base 16 reads as 0, while "0x0" stops
  // early and an empty field fails.
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value, base);
  return ec == std::errc() && ptr == end;
}

// The address in its usual form when it is one browsers on the LAN can
// reach; "" otherwise.
std::string ReachableHost(const TInterfaceAddress& a) {
  constexpr unsigned kNeeded = IFF_UP | IFF_RUNNING;
  // Up and running are both needed, and either loopback or point-to-point rules the interface out.
  if ((a.Flags & kNeeded) != kNeeded || (a.Flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) return "";
  in_addr addr{};
  if (inet_pton(AF_INET, a.Address.c_str(), &addr) != 1) return "";
  uint32_t host = ntohl(addr.s_addr);
  if ((host >> 24) == 127 || (host >> 16) == 0xA9FE || host == 0) return "";  // loopback, link-local, none
  char text[INET_ADDRSTRLEN];
  // The parsed address is printed back, so a host is returned only in inet_ntop's dotted form.
  return inet_ntop(AF_INET, &addr, text, sizeof text) ? text : "";
}

}  // namespace

std::vector<TInterfaceAddress> ListInterfaces() {
  std::vector<TInterfaceAddress> list;
  ifaddrs* head = nullptr;
  // A failing getifaddrs gives an empty list, which later shows as the no-network line.
  if (getifaddrs(&head) != 0) return list;
  // owner frees the system's list on every return after this point, a throwing push_back included.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(head, freeifaddrs);
  // Only the four flags ReachableHost tests are kept in each entry.
  constexpr unsigned kKept = IFF_UP | IFF_RUNNING | IFF_LOOPBACK | IFF_POINTOPOINT;
  for (const ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    // An interface with several IPv4 addresses gives one entry for each, in the system's order.
    list.push_back({i->ifa_name, text, i->ifa_flags & kKept});
  }
  return list;
}

std::string DefaultRouteInterface(std::string_view procNetRoute) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
  // after a line of headings; addresses and flags in hexadecimal.
  std::istringstream lines{std::string(procNetRoute)};
  std::string line, best;
  unsigned long bestMetric = ULONG_MAX;
  // The first line holds the headings and is dropped.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway, flags, refCount, use, metric, mask;
    // Lines with fewer than eight fields are skipped; MTU, Window and IRTT are never read.
    if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    unsigned long d = 0, f = 0, m = 0, k = 0;
    if (!ReadNumber(destination, d, 16) || !ReadNumber(flags, f, 16) || !ReadNumber(metric, m, 10) ||
        !ReadNumber(mask, k, 16)) {
      continue;
    }
    // A default route has destination and mask 0 with RTF_UP set; only a strictly lower metric
    // replaces the best, so on a tie the first listed stays. Example: eth0 at metric 100 and wlan0
    // at 600 give eth0.
    if (d == 0 && k == 0 && (f & RTF_UP) && (best.empty() || m < bestMetric)) {
      best = name;
      bestMetric = m;
    }
  }
  return best;
}

std::string ReadDefaultRouteInterface() {
  std::ifstream file("/proc/net/route");
  std::ostringstream text;
  // A file that cannot be opened yields no text, and an empty text finds no route, so the result
  // is "".
  text << file.rdbuf();
  return DefaultRouteInterface(text.str());
}

std::vector<std::string> JoinHosts(const std::vector<TInterfaceAddress>& interfaces,
                                   std::string_view defaultRouteInterface) {
  std::vector<std::string> hosts;
  auto take = [&](bool ofDefaultRoute) {
    for (const TInterfaceAddress& a : interfaces) {
      if ((a.Name == defaultRouteInterface) != ofDefaultRoute) continue;
      std::string host = ReachableHost(a);
      if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
  };
  take(true);
  take(false);
  return hosts;
}

std::string JoinUrl(std::string_view host, int port) {
  std::string url = "http://" + std::string(host);
  if (port != 80) url += ":" + std::to_string(port);
  return url + "/";
}

std::vector<std::string> JoinAddresses(const std::vector<TInterfaceAddress>& interfaces,
                                       std::string_view defaultRouteInterface, int port) {
  std::vector<std::string> urls;
  for (const std::string& host : JoinHosts(interfaces, defaultRouteInterface)) urls.push_back(JoinUrl(host, port));
  return urls;
}

std::vector<std::string> MachineJoinHosts() { return JoinHosts(ListInterfaces(), ReadDefaultRouteInterface()); }

const std::string& JoinCardTitle() {
  static const std::string k = Sjis("参加用アドレス");
  return k;
}

const std::string& NoJoinNetworkText() {
  static const std::string k = Sjis("参加に使えるネットワークがありません");
  return k;
}

std::string JoinAddressLines(const std::vector<std::string>& hosts, int port) {
  // With no host the card shows the single no-network line rather than nothing.
  if (hosts.empty()) return NoJoinNetworkText() + "\n";
  std::string lines;
  for (const std::string& host : hosts) lines += JoinUrl(host, port) + "\n";
  return lines;
}

TQrCode::TQrCode(std::string_view text) {
  // The library takes a terminated C string, which a string_view need not be.
  const std::string terminated(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  // errno as left by the failing call goes into the message.
  if (!code) throw Exception(CallFailedText("QRcode_encodeString", errno));
  Size = code->width;
  // Size is widened to size_t before squaring so the product is not computed in int.
  Modules.resize(static_cast<std::size_t>(Size) * Size);
  // The other bits of each byte are the library's own marks and are dropped.
  for (std::size_t i = 0; i < Modules.size(); ++i) Modules[i] = code->data[i] & 1;  // bit 0: dark
}

bool TQrCode::Dark(int x, int y) const {
  // Coordinates outside the symbol read light, which is how the quiet zone gets drawn without
  // being stored.
  if (x < 0 || y < 0 || x >= Size || y >= Size) return false;
  return Modules[static_cast<std::size_t>(y) * Size + x];
}

std::string QrTerminalText(const TQrCode& code, bool colours) {
  static const char* const kCells[] = {" ", "\u2584", "\u2580", "\u2588"};  // by upper * 2 + lower
  const int from = -TQrCode::kQuietZone, to = code.Width() + TQrCode::kQuietZone;
  std::string text;
  // Example: width 21 spans rows -4 to 24, 29 of them, so 15 text lines of 29 cells; the last
  // line's lower row, 25, lies outside.
  for (int y = from; y < to; y += 2) {
    if (colours) text += "\x1b[30;47m";
    for (int x = from; x < to; ++x) {
      // An odd last row pairs with a light one below the quiet zone.
      bool lower = y + 1 < to && code.Dark(x, y + 1);
      text += kCells[code.Dark(x, y) * 2 + lower];
    }
    if (colours) text += "\x1b[0m";
    text += "\n";
  }
  return text;
}

}  // namespace korimo
