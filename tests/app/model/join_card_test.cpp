// The join card without the window: which addresses are offered from a
// table of interfaces, the default route read from /proc/net/route's
// text, the QR code as the terminal shows it (turned back into a picture
// and read by zbarimg), and the console's /join.
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_support.h"
#include "app/console/Console.h"
#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"
#include "base/SysUtils.h"
#include "form_support.h"
#include "loopback.h"
#include "qr_support.h"

namespace korimo {
namespace {

using testing_support::DecodeQrImage;
using testing_support::MemoryFile;
using testing_support::QrScratch;
using Rows = std::vector<std::string>;

constexpr unsigned kUsable = IFF_UP | IFF_RUNNING;

struct AddressCase {
  const char* What;
  std::vector<TInterfaceAddress> Interfaces;
  const char* DefaultRoute;
  int Port;
  Rows Expected;
};

// Each case is one row of the table: interfaces in the order listed, the default route's interface
// name, the listener's port and the URLs expected in order. What is printed when a case fails, so
// a failing row names itself.
TEST(JoinAddresses, FollowTheRulesFromATableOfInterfaces) {
  const AddressCase cases[] = {
      {"up and running, on port 80: no port written",
       {{"eth0", "192.168.1.10", kUsable}},
       "",
       80,
       {"http://192.168.1.10/"}},
      {"another port is written", {{"eth0", "192.168.1.10", kUsable}}, "", 8080, {"http://192.168.1.10:8080/"}},
      {"down, not running, loopback and point-to-point are passed over",
       {{"eth0", "192.168.1.10", IFF_UP},
        {"eth1", "192.168.2.10", IFF_RUNNING},
        {"lo", "127.0.0.1", kUsable | IFF_LOOPBACK},
        {"tun0", "10.8.0.6", kUsable | IFF_POINTOPOINT},
        {"ppp0", "10.64.0.1", IFF_UP | IFF_POINTOPOINT}},
       "eth0",
       80,
       {}},
      {"link-local is passed over, its neighbours are not",
       {{"eth0", "169.254.0.1", kUsable},
        {"eth0", "169.254.255.254", kUsable},
        {"eth0", "169.253.255.255", kUsable},
        {"eth0", "169.255.0.1", kUsable}},
       "",
       80,
       {"http://169.253.255.255/", "http://169.255.0.1/"}},
      {"every address of an interface, each address once",
       {{"eth0", "192.168.1.10", kUsable}, {"eth0", "192.168.1.11", kUsable}, {"br0", "192.168.1.10", kUsable}},
       "",
       80,
       {"http://192.168.1.10/", "http://192.168.1.11/"}},
      {"the default route's interface first, the others in their order",
       {{"eth0", "10.0.0.2", kUsable},
        {"wlan0", "192.168.1.5", kUsable},
        {"eth1", "172.16.0.3", kUsable},
        {"wlan0", "192.168.1.6", kUsable}},
       "wlan0",
       8000,
       {"http://192.168.1.5:8000/", "http://192.168.1.6:8000/", "http://10.0.0.2:8000/", "http://172.16.0.3:8000/"}},
      {"a default route through a point-to-point link puts nothing first",
       {{"eth0", "10.0.0.2", kUsable}, {"tun0", "10.8.0.6", kUsable | IFF_POINTOPOINT}},
       "tun0",
       80,
       {"http://10.0.0.2/"}},
      {"no interface at all", {}, "", 80, {}},
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(JoinAddresses(c.Interfaces, c.DefaultRoute, c.Port), c.Expected) << c.What;
  }
}

// Each text is a /proc/net/route listing behind its headings line. The cases expect the interface
// of a default route (destination all zeros) that is flagged up, the least metric winning among
// several, and "" when none qualifies.
TEST(JoinAddresses, DefaultRouteFromProcNetRoute) {
  // The headings line must be passed over and not read as a route: the "headings alone" case
  // expects "".
  const std::string head = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct {
    const char* What;
    std::string Text;
    const char* Expected;
  } cases[] = {
      {"one default route beside its subnet",
       head + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
              "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"of two default routes, the one of least metric",
       head + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
              "eth0\t00000000\t01000A0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"a route to a subnet only", head + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"a default route that is not up", head + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
      {"a line that does not read is passed over",
       head + "eth9\t0000zz00\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
              "eth0\t00000000\n"
              "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "wlan0"},
      {"the headings alone", head, ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultRouteInterface(c.Text), c.Expected) << c.What;
}

// The machine's own list, read through getifaddrs: its loopback is there,
// flagged so, and never offered.
TEST(JoinAddresses, TheMachinesLoopbackIsListedAndNotOffered) {
  bool loopback = false;
  for (const TInterfaceAddress& a : ListInterfaces()) {
    if (a.Address == "127.0.0.1") loopback = (a.Flags & (IFF_LOOPBACK | IFF_UP)) == (IFF_LOOPBACK | IFF_UP);
  }
  EXPECT_TRUE(loopback);
  // Whatever the machine's interfaces, no offered host may start with "127.".
  for (const std::string& host : MachineJoinHosts()) EXPECT_NE(host.rfind("127.", 0), 0u) << host;
}

// The modules of a terminal rendering: each character one module wide and
// two high, ink dark; colour sequences are skipped.
std::vector<std::vector<bool>> ModulesOf(const std::string& text) {
  // One terminal glyph and which of its two stacked modules it inks dark.
  struct Cell {
    const char* Glyph;
    bool Upper, Lower;
  };
  // Space, upper half block, lower half block, full block: the four glyphs a half-block rendering
  // can use.
  static const Cell kCells[] = {
      {" ", false, false}, {"\u2580", true, false}, {"\u2584", false, true}, {"\u2588", true, true}};
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(text);
  // Each text line yields two module rows, upper then lower, so N lines give 2N rows.
  for (std::string line; std::getline(lines, line);) {
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      // A colour escape is skipped through its closing 'm' and adds no module.
      if (line.compare(i, 2, "\x1b[") == 0) {
        i = line.find('m', i) + 1;
        continue;
      }
      const Cell* cell = nullptr;
      for (const Cell& c : kCells) {
        if (line.compare(i, strlen(c.Glyph), c.Glyph) == 0) cell = &c;
      }
      // Any other byte fails the test and returns an empty grid, so the decode that follows fails
      // too rather than reading a wrong picture.
      if (!cell) {
        ADD_FAILURE() << "not a half block at " << i << " of: " << line;
        return {};
      }
      upper.push_back(cell->Upper);
      lower.push_back(cell->Lower);
      i += strlen(cell->Glyph);
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

// The modules as a grey picture, `scale` pixels a module, nothing added
// around them: the quiet zone must come from the rendering.
void WritePgm(const std::string& path, const std::vector<std::vector<bool>>& modules, int scale) {
  // The first row sets the width, and every row is asserted to match it. The header is binary
  // greyscale (P5) with 255 as white.
  std::size_t width = modules.empty() ? 0 : modules[0].size();
  std::ofstream file(path, std::ios::binary);
  file << "P5\n" << width * scale << " " << modules.size() * scale << "\n255\n";
  for (const auto& row : modules) {
    ASSERT_EQ(row.size(), width);
    std::string pixels;
    // Dark modules become 0 and light ones 0xff, each repeated scale times across, and each row is
    // written scale times down. At scale 4, a side of 29 modules gives a 116 by 116 picture.
    for (bool dark : row) pixels.append(scale, dark ? '\0' : '\xff');
    for (int i = 0; i < scale; ++i) file << pixels;
  }
}

std::string DecodeTerminalText(const std::string& text) {
  QrScratch scratch;
  std::string path = scratch.File("terminal.pgm");
  // The grid goes to the decoder without any margin added, so a missing quiet zone in the
  // rendering would show up as a failed decode. The tests expect the decoded text followed by a
  // newline.
  WritePgm(path, ModulesOf(text), 4);
  return DecodeQrImage(path);
}

TEST(JoinQrCode, TheTerminalsHalfBlocksScanBackToTheAddress) {
  // Three URLs of different lengths, each rendered both plain and in colour, and each must decode
  // back to the same text.
  for (const char* url : {"http://192.168.1.10/", "http://10.0.0.2:8080/", "http://172.16.254.254:65535/"}) {
    for (bool colours : {false, true}) {
      SCOPED_TRACE(std::string(url) + (colours ? " in colours" : " without colours"));
      std::string text = QrTerminalText(TQrCode(url), colours);
      EXPECT_EQ(DecodeTerminalText(text), std::string(url) + "\n");
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        // In colours, each line is black on white and gives the terminal back its own.
        EXPECT_EQ(line.starts_with("\x1b[30;47m") && line.ends_with("\x1b[0m"), colours) << line;
      }
    }
  }
}

// Four light modules on every side, whatever the symbol's size.
TEST(JoinQrCode, TheQuietZoneIsFourModules) {
  for (const std::string url : {"http://10.0.0.2/", "http://192.168.100.200:65535/"}) {
    TQrCode code(url);
    std::vector<std::vector<bool>> modules = ModulesOf(QrTerminalText(code, false));
    // The expected side is the symbol's width plus a quiet zone on each side.
    const int side = code.Width() + 2 * TQrCode::kQuietZone;
    // Two modules share a text line, so an odd side gets one extra row. For example, a side of 29
    // gives 15 lines, which is 30 rows. Only the first side rows are checked.
    ASSERT_EQ(modules.size(), static_cast<std::size_t>(side + side % 2)) << url;
    for (int y = 0; y < side; ++y) {
      ASSERT_EQ(modules[y].size(), static_cast<std::size_t>(side));
      for (int x = 0; x < side; ++x) {
        // The margin is written out as 4 so that the test checks the value of kQuietZone as well
        // as its use.
        bool inMargin = x < 4 || y < 4 || x >= side - 4 || y >= side - 4;
        EXPECT_FALSE(inMargin && modules[y][x]) << url << " at " << x << "," << y;
      }
    }
    // The symbol's corners are finder patterns: dark.
    EXPECT_TRUE(modules[4][4] && modules[4][side - 5] && modules[side - 5][4]) << url;
  }
}

// The output's address lines, and the rest (the code).
std::pair<Rows, std::string> SplitJoinOutput(const std::string& out) {
  Rows addresses;
  std::size_t at = 0;
  while (out.compare(at, 7, "http://") == 0) {
    std::size_t end = out.find('\n', at);
    addresses.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return {addresses, out.substr(at)};
}

TEST(ConsoleJoin, PrintsTheAddressesThenTheCodeOfTheFirstAtTheListenersPort) {
  const std::vector<TInterfaceAddress> table = {{"eth0", "10.0.0.2", kUsable}, {"wlan0", "192.168.1.5", kUsable}};
  TFormTest form(testing_support::TestSettings(8080), false);
  MemoryFile out, err;
  TConsoleView view(form, out.F, err.F);
  // The host source is replaced by a fixed table with wlan0 as the default route, so the output
  // does not depend on the machine's interfaces.
  view.JoinHostSource = [&] { return JoinHosts(table, "wlan0"); };

  view.Execute("/join");
  auto [addresses, code] = SplitJoinOutput(out.Text());
  // wlan0's address comes first as the default route's interface, and both carry 8080, the
  // listener's port from the settings.
  EXPECT_EQ(addresses, (Rows{"http://192.168.1.5:8080/", "http://10.0.0.2:8080/"}));
  EXPECT_EQ(DecodeTerminalText(code), "http://192.168.1.5:8080/\n");

  // The port field's text is no address until Update applies it.
  int port = testing_support::PickStablePort();
  // This only sets the port field's text. /join keeps showing 8080 until /update applies the new
  // port.
  form.SetPortNoText(std::to_string(port));
  // Only output written after this offset is split, so earlier /join output is not read again.
  std::size_t from = out.Text().size();
  view.Execute("/join");
  EXPECT_EQ(SplitJoinOutput(out.Text().substr(from)).first[0], "http://192.168.1.5:8080/");
  view.Execute("/update");
  // If the listener did not come up on the picked port, the console's error text is shown with the
  // failure.
  ASSERT_TRUE(form.ServerSocket1().Active()) << err.Text();
  from = out.Text().size();
  view.Execute("/join");
  std::tie(addresses, code) = SplitJoinOutput(out.Text().substr(from));
  const std::string url = "http://192.168.1.5:" + std::to_string(port) + "/";
  EXPECT_EQ(addresses, (Rows{url, "http://10.0.0.2:" + std::to_string(port) + "/"}));
  EXPECT_EQ(DecodeTerminalText(code), url + "\n");
  EXPECT_EQ(err.Text(), "");
}

TEST(ConsoleJoin, WithNoNetworkSaysSoAndDrawsNothing) {
  TFormTest form(testing_support::TestSettings(80), false);
  MemoryFile out, err;
  TConsoleView view(form, out.F, err.F);
  // Only a loopback interface is listed, even as the default route, so no address is offered.
  view.JoinHostSource = [] { return JoinHosts({{"lo", "127.0.0.1", kUsable | IFF_LOOPBACK}}, "lo"); };
  view.Execute("/join");
  // The whole output is the one message line: no URL and no code are drawn.
  EXPECT_EQ(out.Text(), "参加に使えるネットワークがありません\n");
}

}  // namespace
}  // namespace korimo
