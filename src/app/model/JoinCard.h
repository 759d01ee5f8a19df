// The join card: where the browsers of the room connect, as addresses and
// as a QR code. Free of any toolkit; the console prints it (/join, and the
// addresses at start-up) and the window shows it (QtJoinCard.h).
//
// An address is offered for each IPv4 address of an interface that is up
// and running, not loopback, not point-to-point and not link-local
// (169.254/16): the addresses other machines on the LAN can reach. Those of
// the default route's interface come first, then the others in the order
// the system lists them; each address once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korimo {

// One IPv4 address of a network interface, as the system lists it.
struct TInterfaceAddress {
  std::string Name;     // "eth0"
  std::string Address;  // "192.168.1.10"
  unsigned Flags = 0;   // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, IFF_POINTOPOINT (<net/if.h>)
};

// The machine's IPv4 interface addresses (getifaddrs); empty when they
// cannot be listed.
std::vector<TInterfaceAddress> ListInterfaces();
// The interface of the default route in the text of /proc/net/route (the
// one of least metric when there are several); "" when there is none.
std::string DefaultRouteInterface(std::string_view procNetRoute);
// The same from the machine's /proc/net/route; "" when it cannot be read.
std::string ReadDefaultRouteInterface();

// The hosts browsers can use, by the rules above.
std::vector<std::string> JoinHosts(const std::vector<TInterfaceAddress>& interfaces,
                                   std::string_view defaultRouteInterface);
// "http://HOST/" on port 80, else "http://HOST:PORT/".
std::string JoinUrl(std::string_view host, int port);
// JoinUrl of each of JoinHosts.
std::vector<std::string> JoinAddresses(const std::vector<TInterfaceAddress>& interfaces,
                                       std::string_view defaultRouteInterface, int port);

// Where a view takes the hosts from: the machine, or a test's table.
using TJoinHostSource = std::function<std::vector<std::string>()>;
// JoinHosts of the machine's interfaces and default route, now.
std::vector<std::string> MachineJoinHosts();

// The operator's texts, Shift-JIS like every text of the model (the views
// convert at their edge): "参加用アドレス", and the line saying that no
// interface offers an address.
const std::string& JoinCardTitle();
const std::string& NoJoinNetworkText();
// The addresses one a line, or NoJoinNetworkText() alone (Shift-JIS).
std::string JoinAddressLines(const std::vector<std::string>& hosts, int port);

// A QR code of a text, made by libqrencode (error correction level M),
// with its modules copied out: the object owns nothing of the library's.
class TQrCode {
 public:
  // Raises EConvertError when the text cannot be encoded (too long).
  explicit TQrCode(std::string_view text);
  // Modules on a side, without the quiet zone.
  int Width() const { return Size; }
  // True for a dark module; every module outside the symbol is light.
  bool Dark(int x, int y) const;

  // The light margin a reader needs around the symbol, in modules.
  static constexpr int kQuietZone = 4;

 private:
  int Size = 0;
  std::vector<bool> Modules;  // row by row
};

// The code for a terminal (UTF-8), one text line per two rows of modules,
// the quiet zone included: ' ' neither, '▀' the upper, '▄' the lower, '█'
// both dark. Dark modules are ink, the terminal's foreground. With
// `colours`, each line is set black on white (and reset at its end), so
// the code scans on a light-on-dark terminal too, where ink is light and
// the margin would be dark; without, it reads right where ink is dark on
// a light page (a light terminal, a file, a print-out).
std::string QrTerminalText(const TQrCode& code, bool colours);

}  // namespace korimo
