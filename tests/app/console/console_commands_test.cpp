// The console's commands come from one table: the dispatcher runs what it
// names, /help and the unknown command's hint list it, and the README's
// list of commands is the same table. /flood and /who say what they show.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_support.h"
#include "app/console/Console.h"
#include "app/model/FormTest.h"
#include "form_support.h"
#include "loopback.h"

namespace korimo {
namespace {

using testing_support::MemoryFile;

// The README's table of the console's commands, as its rows are written.
std::string ReadmeCommandTable() {
  std::ifstream in(std::string(KORIMO_SOURCE_DIR) + "/README.md");
  std::string table, line;
  bool section = false, inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) section = line == "### The console";
    if (section && line == "| command | does |") inside = true;
    if (!inside) continue;
    if (line.empty()) break;
    table += line + "\n";
  }
  return table;
}

std::string Escaped(std::string text) {
  for (std::size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2) text.insert(at, "\\");
  return text;
}

TEST(ConsoleCommands, TheReadmeListsTheTable) {
  std::string expected = "| command | does |\n|---|---|\n";
  for (const TConsoleCommand& c : TConsoleView::Commands())
    expected += "| `" + Escaped(c.Synopsis()) + "` | " + Escaped(c.Help) + " |\n";
  EXPECT_EQ(ReadmeCommandTable(), expected);
}

TEST(ConsoleCommands, HelpAndTheUnknownCommandListThem) {
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile out, err;
  TConsoleView view(form, out.F, err.F);
  view.Execute("/help");
  const std::string help = out.Text();
  std::istringstream lines(help);
  std::size_t column = 0;
  for (const TConsoleCommand& c : TConsoleView::Commands()) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << help;
    // "  SYNOPSIS  HELP", the help lines in one column.
    EXPECT_EQ(line.rfind("  " + c.Synopsis() + " ", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with(" " + std::string(c.Help))) << line;
    if (column == 0) column = line.size() - strlen(c.Help);
    EXPECT_EQ(line.size() - strlen(c.Help), column) << line;
  }
  EXPECT_EQ(err.Text(), "");
  view.Execute("/nothing here");
  std::string hint = err.Text();
  EXPECT_EQ(hint.rfind("unknown command: /nothing here (try ", 0), 0u) << hint;
  for (const TConsoleCommand& c : TConsoleView::Commands()) {
    if (!*c.Name) continue;
    const std::string name = c.Name;
    EXPECT_TRUE(hint.find(" " + name + ",") != std::string::npos || hint.find(" " + name + ")") != std::string::npos)
        << name;
  }
}

// Each command is found by its whole name: one with arguments takes what
// follows a space (or nothing), one without runs only alone.
TEST(ConsoleCommands, TheDispatcherMatchesWholeNames) {
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile out, err;
  TConsoleView view(form, out.F, err.F, -1, true);
  struct TCase {
    const char* Line;
    bool Unknown;
  };
  for (const TCase& c : std::initializer_list<TCase>{{"/block 10.0.0.1", false},
                                                     {"/blocked", false},
                                                     {"/blockedx", true},
                                                     {"/blocked x", true},
                                                     {"/clear now", true},
                                                     {"/add", false},
                                                     {"/addx", true},
                                                     {"/ADD x", true},
                                                     {"/slow 0", false},
                                                     {"/help me", true}}) {
    const std::size_t before = err.Text().size();
    view.Execute(c.Line);
    const bool unknown = err.Text().find("unknown command: " + std::string(c.Line) + " (", before) != std::string::npos;
    EXPECT_EQ(unknown, c.Unknown) << c.Line << "\n" << err.Text().substr(before);
  }
  // What they did: the address blocked and listed, the texts posted.
  const std::size_t shown = out.Text().size();
  view.Execute("/blocked");
  EXPECT_EQ(out.Text().substr(shown), "10.0.0.1\n");
  view.Execute("/add /x");
  view.Execute("plain words");
  const std::size_t listed = out.Text().size();
  view.Execute("/lines");
  const std::string lines = out.Text().substr(listed);
  // The operator's lines: "/add" alone posted an empty text.
  for (const char* text : {"1\t-\t管理者>  (", "2\t-\t管理者> /x (", "3\t-\t管理者> plain words ("})
    EXPECT_NE(lines.find(text), std::string::npos) << lines;
}

// A live page opened from `from` (another machine, as the server sees it).
int OpenLivePage(int port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = testing_support::Loopback(0);
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server = testing_support::Loopback(port);
  const std::string request = "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ADD_FAILURE() << "a live page from " << from << ": " << strerror(errno);
  }
  return fd;
}

// /who: how many pages read, then who holds them, most first, then by
// address (as numbers: .3 before .10).
TEST(ConsoleCommands, WhoPrintsTheReadersMostFirstThenByAddress) {
  TFormTest form(testing_support::TestSettings(testing_support::PickStablePort()), true);
  MemoryFile out, err;
  TConsoleView view(form, out.F, err.F, -1, true);
  view.Execute("/who");
  EXPECT_EQ(out.Text(), "reading 0\n");
  std::vector<int> pages;
  for (const char* from : {"127.0.0.10", "127.0.0.2", "127.0.0.3", "127.0.0.2"})
    pages.push_back(OpenLivePage(form.ServerSocket1().Port(), from));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (form.Readers(false).Reading < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::size_t before = out.Text().size();
  view.Execute("/who");
  EXPECT_EQ(out.Text().substr(before), "reading 4\n127.0.0.2\t2\n127.0.0.3\t1\n127.0.0.10\t1\n");
  EXPECT_EQ(err.Text(), "");
  for (int fd : pages) close(fd);
}

TEST(ConsoleCommands, FloodSetsAndPrintsTheRule) {
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile out, err;
  TConsoleView view(form, out.F, err.F, -1, true);
  view.Execute("/flood");
  view.Execute("/flood 3/2");
  view.Execute("/flood");
  for (const char* wrong : {"/flood 0/2", "/flood 3", "/flood on"}) view.Execute(wrong);
  view.Execute("/flood");
  view.Execute("/flood off");
  view.Execute("/flood");
  EXPECT_EQ(out.Text(), "flood off\nflood 3/2\nflood 3/2\nflood off\n");
  // Each wrong one said why, and changed nothing.
  const std::string errors = err.Text();
  std::size_t count = 0;
  for (std::size_t at = 0; (at = errors.find("/flood には N/S", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u) << errors;
}

}  // namespace
}  // namespace korimo
