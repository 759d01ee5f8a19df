// The console's commands come from one table: the dispatcher runs what it
// names, /help and the unknown command's hint list it, and the README's
// list of commands is the same table.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app_support.h"
#include "app/console/Console.h"
#include "app/model/FormTest.h"
#include "form_support.h"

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
