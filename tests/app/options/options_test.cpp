// The command line read from its one table: both spellings of a value,
// no abbreviations, the exit status and message of each wrong option, the
// help with the defaults of base/Limits.h, and the manual page's options
// checked against the table.
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_support.h"
#include "app/console/Console.h"
#include "app/options/Options.h"
#include "base/Limits.h"

namespace korimo {
namespace {

using testing_support::MemoryFile;

// Outcome of one parse. An empty Status means the program goes on with Line; a set Status is the
// exit status it would end with. Out and Err hold what it printed to standard output and error.
struct TReading {
  std::optional<int> Status;
  std::string Out, Err;
  TCommandLine Line;
};

// Takes args by value and puts "korimo" first as the program name. It then builds a null-ended
// argv of pointers into those strings and captures both streams in memory. "9.8.7" is the version
// that --version prints back.
TReading Read(std::vector<std::string> args) {
  args.insert(args.begin(), "korimo");
  std::vector<char*> argv;
  // The pointers point into the strings of args itself, so args must not grow or shrink after this
  // loop.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  MemoryFile out, err;
  TReading r;
  // argc counts the program name but not the closing null pointer.
  r.Status = ReadCommandLine(static_cast<int>(args.size()), argv.data(), r.Line, out.F, err.F, "9.8.7");
  r.Out = out.Text();
  r.Err = err.Text();
  return r;
}

TEST(CommandLine, NothingGivenStartsWithTheDefaults) {
  TReading r = Read({});
  // No status means the command line asked for no exit.
  EXPECT_EQ(r.Status, std::nullopt);
  EXPECT_EQ(r.Err, "");
  const TStartSettings& s = r.Line.Settings;
  EXPECT_EQ(s.Port, kDefaultPort);
  EXPECT_EQ(s.Limits.MaxWorkers, kMaxWorkers);
  EXPECT_EQ(s.Limits.IdleGraceMs, kIdleGraceMs);
  EXPECT_EQ(s.Limits.RequestGraceMs, kRequestGraceMs);
  EXPECT_EQ(s.Limits.DownloadGraceMs, kDownloadGraceMs);
  EXPECT_EQ(s.MaxStreams, kMaxStreams);
  EXPECT_EQ(s.MaxTextBytes, kDefaultMaxTextBytes);
  EXPECT_EQ(s.Room.SlowSeconds, 0);
  EXPECT_FALSE(s.Room.ReadOnly);
  EXPECT_EQ(s.Room.Markup, TMarkup::Simple);
  EXPECT_TRUE(s.HostNames.empty());
  // One expectation for three flags: it fails if any of them is set.
  EXPECT_FALSE(r.Line.Console || r.Line.Quiet || r.Line.UserData);
  EXPECT_EQ(r.Line.Directory, "");
}

// Every number option, as "--name N" and "--name=N", lands in its own
// field, and in no other.
TEST(CommandLine, EveryNumberTakesBothSpellings) {
  // Each number option gets its own value, 8 for the first, 9 for the second and so on. A value
  // read into the wrong field then shows up as a mismatch.
  int value = 7;
  for (const TOption& o : ProgramOptions()) {
    if (o.Kind != TOption::Number) continue;
    ++value;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{std::string("--") + o.Name, std::to_string(value)},
          std::vector<std::string>{std::string("--") + o.Name + "=" + std::to_string(value)}}) {
      TReading r = Read(args);
      // ASSERT: a refused spelling stops the test, since the field checks below would only repeat
      // the failure.
      ASSERT_EQ(r.Status, std::nullopt) << args[0] << "\n" << r.Err;
      for (const TOption& other : ProgramOptions()) {
        if (other.Kind != TOption::Number) continue;
        // The option under test must read back its value through its own Read. Every other number
        // option must keep the default that OptionDefault spells, turned into an int by stoi.
        const int expected = &other == &o ? value : std::stoi(OptionDefault(other));
        EXPECT_EQ(other.Read(r.Line), expected) << args[0] << " read as --" << other.Name;
      }
    }
  }
}

TEST(CommandLine, OptionsSetWhatTheySay) {
  // Some options are given twice on purpose (--markup, --port) to show that the last one wins.
  // --host-name repeats to show that it adds rather than replaces.
  TReading r = Read({"--console", "--quiet", "--read-only", "--markup", "html", "--markup=text", "--host-name",
                     "chat.example", "--host-name=Other.Example.", "--directory=some dir", "--port", " +0x1F90",
                     "--slow", "3600", "--max-text", "16384", "--port", "-5"});
  ASSERT_EQ(r.Status, std::nullopt) << r.Err;
  EXPECT_TRUE(r.Line.Console);
  EXPECT_TRUE(r.Line.Quiet);
  EXPECT_FALSE(r.Line.UserData);
  EXPECT_EQ(r.Line.Directory, "some dir");
  EXPECT_TRUE(r.Line.Settings.Room.ReadOnly);
  EXPECT_EQ(r.Line.Settings.Room.Markup, TMarkup::Text);  // the last one given
  EXPECT_EQ(r.Line.Settings.HostNames, (std::vector<std::string>{"chat.example", "Other.Example."}));
  // The later "--port -5" replaces the hexadecimal 8080 given before it, and no lower bound
  // refuses -5.
  EXPECT_EQ(r.Line.Settings.Port, -5);
  EXPECT_EQ(r.Line.Settings.Room.SlowSeconds, 3600);
  EXPECT_EQ(r.Line.Settings.MaxTextBytes, 16384u);
  // The window's fields read numbers the same way: hexadecimal, blanks before.
  EXPECT_EQ(Read({"--port", " +0x1F90"}).Line.Settings.Port, 8080);
  // '$' also marks hexadecimal: $50 = 5*16 = 80.
  EXPECT_EQ(Read({"--port=$50"}).Line.Settings.Port, 80);
  // A value that looks like an option is still the value.
  EXPECT_EQ(Read({"--directory", "--console"}).Line.Directory, "--console");
  EXPECT_TRUE(Read({"--user-data"}).Line.UserData);
  // The flood rule and the streams' share: on by default, both turned off
  // where one address stands for a room.
  const TStartSettings defaults;
  // TFloodRule reads as {N, S}, the same order as the "N/S" text: "3/2" gives {3, 2}.
  EXPECT_EQ(defaults.Room.Flood, (TFloodRule{8, 10}));
  EXPECT_EQ(defaults.MaxStreamsPerAddress, 32);
  EXPECT_EQ(Read({"--flood", "3/2"}).Line.Settings.Room.Flood, (TFloodRule{3, 2}));
  EXPECT_FALSE(Read({"--flood=off", "--max-streams-per-address", "0"}).Line.Settings.Room.Flood.On());
  EXPECT_EQ(Read({"--max-streams-per-address", "0"}).Line.Settings.MaxStreamsPerAddress, 0);
  // The room is kept only when asked; the options given are known by name,
  // so that a kept room's setting yields to them and to no other.
  EXPECT_EQ(Read({}).Line.Settings.RoomFile, "");
  EXPECT_TRUE(Read({}).Line.Settings.GivenOptions.empty());
  const TStartSettings kept = Read({"--keep-room", "--slow", "0", "--read-only", "--flood=off"}).Line.Settings;
  // --keep-room alone sets RoomFile. GivenOptions records names without their dashes, once each,
  // whether the value was given as "=x", as a separate word or not at all.
  EXPECT_EQ(kept.RoomFile, "room.json");
  EXPECT_EQ(kept.GivenOptions, (std::set<std::string>{"keep-room", "slow", "read-only", "flood"}));
}

// One refused command line and the exact text expected on standard error.
struct TWrong {
  std::vector<std::string> Args;
  std::string Err;  // "USAGE" stands for the help text
};

TEST(CommandLine, WrongOptionsEndWithStatus2AndTheirMessage) {
  const std::string usage = "USAGE";
  // Several cases show the order of checks. An upper bound is checked only after all arguments are
  // read and applies to the last value, so an unknown option or an earlier bound wins. A
  // hexadecimal value is reported in decimal (0x4001 as 16385), and the escape byte in the host
  // name comes back as '?'.
  const std::vector<TWrong> cases = {
      {{"--bogus"}, "korimo: unknown option '--bogus'\n" + usage},
      {{"word"}, "korimo: unknown option 'word'\n" + usage},
      {{"--"}, "korimo: unknown option '--'\n" + usage},
      {{"-"}, "korimo: unknown option '-'\n" + usage},
      {{"-x"}, "korimo: unknown option '-x'\n" + usage},
      {{"-hx"}, "korimo: unknown option '-hx'\n" + usage},
      {{"--console=1"}, "korimo: unknown option '--console=1'\n" + usage},
      {{"--help=1"}, "korimo: unknown option '--help=1'\n" + usage},
      {{"--quiet", "--bogus", "--help"}, "korimo: unknown option '--bogus'\n" + usage},
      // A number option without its value reads as an unknown option.
      {{"--port"}, "korimo: unknown option '--port'\n" + usage},
      {{"--max-streams"}, "korimo: unknown option '--max-streams'\n" + usage},
      {{"--port", "x"}, "korimo: --port takes a number, not 'x'\n"},
      {{"--port="}, "korimo: --port takes a number, not ''\n"},
      {{"--port", " 12x"}, "korimo: --port takes a number, not ' 12x'\n"},
      {{"--port", "99999999999"}, "korimo: --port takes a number, not '99999999999'\n"},
      {{"--max-workers", "0"}, "korimo: --max-workers takes a number of at least 1, not '0'\n"},
      {{"--idle-grace-ms=-1"}, "korimo: --idle-grace-ms takes a number of at least 0, not '-1'\n"},
      {{"--max-text", "0"}, "korimo: --max-text takes a number of at least 1, not '0'\n"},
      {{"--max-text", "0x4001"}, "korimo: --max-text takes a number of at most 16384, not '16385'\n"},
      {{"--slow", "3601"}, "korimo: --slow takes a number of at most 3600, not '3601'\n"},
      // The upper bounds apply once all is read, and to the last value.
      {{"--max-text", "99999", "--slow", "9999"}, "korimo: --max-text takes a number of at most 16384, not '99999'\n"},
      {{"--slow", "3601", "--slow", "5", "--bogus"}, "korimo: unknown option '--bogus'\n" + usage},
      {{"--markup"}, "korimo: --markup takes simple, html or text, not ''\n"},
      {{"--flood"}, "korimo: --flood takes N/S or off\n"},
      {{"--flood", "0/10"}, "korimo: --flood takes N/S (N 1 to 100, S 1 to 3600) or off, not '0/10'\n"},
      {{"--flood", "8/3601"}, "korimo: --flood takes N/S (N 1 to 100, S 1 to 3600) or off, not '8/3601'\n"},
      {{"--flood=on"}, "korimo: --flood takes N/S (N 1 to 100, S 1 to 3600) or off, not 'on'\n"},
      {{"--max-streams-per-address", "-1"},
       "korimo: --max-streams-per-address takes a number of at least 0, not '-1'\n"},
      {{"--markup", "rich"}, "korimo: --markup takes simple, html or text, not 'rich'\n"},
      {{"--host-name"}, "korimo: --host-name takes a name\n"},
      {{"--host-name="}, "korimo: --host-name takes a name of 1 to 253 letters, digits, '-' and '.', not ''\n"},
      {{"--host-name", "a\x1b[2Jb"},
       "korimo: --host-name takes a name of 1 to 253 letters, digits, '-' and '.', not 'a?[2Jb'\n"},
      {{"--directory"}, "korimo: --directory takes a folder\n"},
      {{"--directory="}, "korimo: --directory takes a folder, not ''\n"},
      {{"--user-data", "--directory", "d"}, "korimo: --directory and --user-data exclude each other\n"},
      {{"--slow", "9999", "--user-data", "--directory", "d"},
       "korimo: --slow takes a number of at most 3600, not '9999'\n"},
  };
  for (const TWrong& c : cases) {
    TReading r = Read(c.Args);
    std::string expected = c.Err;
    // "USAGE" in a case stands for the whole help text, which follows the message on standard
    // error.
    if (std::size_t at = expected.find(usage); at != std::string::npos) expected.replace(at, usage.size(), UsageText());
    // Every refusal exits with 2 and prints nothing on standard output.
    EXPECT_EQ(r.Status, 2) << c.Args[0];
    EXPECT_EQ(r.Err, expected) << c.Args[0];
    EXPECT_EQ(r.Out, "") << c.Args[0];
  }
}

// getopt_long would take any unambiguous prefix; the program takes only
// whole names.
TEST(CommandLine, AbbreviationsAreRefused) {
  // Each full name loses its last character ("--port" becomes "--por"). It is tried alone and as
  // "--por=1", each followed by "1", and must be refused as unknown.
  for (const TOption& o : ProgramOptions()) {
    const std::string cut = std::string("--") + o.Name;
    for (std::string arg : {cut.substr(0, cut.size() - 1), cut.substr(0, cut.size() - 1) + "=1"}) {
      TReading r = Read({arg, "1"});
      EXPECT_EQ(r.Status, 2) << arg;
      // Only the first line is compared, since an unknown option is followed by the help. If Err
      // had no newline, npos + 1 wraps to 0 and the comparison is against an empty string.
      EXPECT_EQ(r.Err.substr(0, r.Err.find('\n') + 1), "korimo: unknown option '" + arg + "'\n");
    }
  }
}

TEST(CommandLine, HelpAndVersionEndAtOnce) {
  for (const char* help : {"--help", "-h"}) {
    // The help ends reading at once: the out-of-bound --max-text before it is never checked
    // against its bound, and --bogus after it is never reached. Status is 0 and the help goes to
    // standard output.
    TReading r = Read({"--max-text", "99999", help, "--bogus"});
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Out, UsageText());
    EXPECT_EQ(r.Err, "");
  }
  // The version line is the program name and the version string that Read passes in.
  TReading r = Read({"--version", "--bogus"});
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Out, "korimo 9.8.7\n");
}

// The help lists every option with its value, its default and its bound,
// and every console command.
TEST(CommandLine, HelpComesFromTheTables) {
  std::string help = UsageText();
  // One paragraph: the lines joined.
  std::string flat;
  // Newlines become spaces, and the next loop cuts every run of spaces down to one. A phrase
  // wrapped across lines, such as "default 8" split at the line end, then still matches.
  for (char c : help) flat += c == '\n' ? ' ' : c;
  for (std::size_t at; (at = flat.find("  ")) != std::string::npos;) flat.erase(at, 1);
  for (const TOption& o : ProgramOptions()) {
    std::string spelled = std::string("--") + o.Name + (o.Value ? std::string(" ") + o.Value : "");
    // Each option starts a line, indented two spaces. If the spelling plus that indent is longer
    // than 20 columns, a newline follows it; otherwise a space and its text do. For example,
    // "--port N" is 8 + 2 = 10, so the help must contain "\n  --port N ".
    EXPECT_NE(help.find("\n  " + spelled + (spelled.size() + 2 > 20 ? "\n" : " ")), std::string::npos) << spelled;
    if (!OptionDefault(o).empty()) {
      EXPECT_NE(flat.find("default " + OptionDefault(o)), std::string::npos) << spelled;
    }
    if (o.Most != INT_MAX) {
      EXPECT_NE(flat.find("at most " + std::to_string(o.Most)), std::string::npos) << spelled;
    }
  }
  // The port's default is followed by a comma and the worker cap's default by ')', which pins
  // where each sits in its sentence.
  EXPECT_NE(flat.find("default " + std::to_string(kDefaultPort) + ","), std::string::npos);
  EXPECT_NE(flat.find("default " + std::to_string(kMaxWorkers) + ")"), std::string::npos);
  EXPECT_NE(flat.find("[--directory DIR | --user-data]"), std::string::npos) << help;
  EXPECT_NE(flat.find("[--host-name NAME]..."), std::string::npos) << help;
  // Each console command's synopsis must stand in the flattened help after a space and before a
  // comma or a period.
  for (const TConsoleCommand& c : TConsoleView::Commands())
    EXPECT_TRUE(flat.find(" " + c.Synopsis() + ",") != std::string::npos ||
                flat.find(" " + c.Synopsis() + ".") != std::string::npos)
        << c.Synopsis();
  // The lambda splits the help into its lines; each must fit in 80 columns.
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::istringstream in(help);
         for (std::string l; std::getline(in, l);) lines.push_back(l);
         return lines;
       }()) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// The manual page's text of one section, with its requests' fonts and
// escapes taken out: ".BI \-\-port " N"" reads "--port N".
std::vector<std::string> ManualSection(const std::string& title) {
  // If the page cannot be opened, no lines are read and the section comes back empty, which the
  // caller's ASSERT_FALSE catches.
  std::ifstream in(std::string(KORIMO_SOURCE_DIR) + "/docs/korimo.1");
  std::vector<std::string> lines;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    // Every .SH line ends the current section; lines are kept only under a title matching the one
    // asked for exactly.
    if (l.rfind(".SH ", 0) == 0) {
      inside = l == ".SH " + title;
      continue;
    }
    if (!inside) continue;
    for (const char* request : {".BI ", ".BR ", ".IR ", ".RB ", ".B ", ".I "}) {
      if (l.rfind(request, 0) == 0) l = l.substr(strlen(request));
    }
    // For the example above: the request is cut to leave \-\-port " N". Here "\-" becomes "-" and
    // the quotes vanish, leaving "--port  N", and the next loop closes the double space to give
    // "--port N".
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\\-", "-"}, {"\\fB", ""}, {"\\fR", ""}, {"\\fI", ""}, {"\\fP", ""}, {"\\(aq", "'"}, {"\"", ""}}) {
      for (std::size_t at; (at = l.find(from)) != std::string::npos;) l.replace(at, from.size(), to);
    }
    for (std::size_t at; (at = l.find("  ")) != std::string::npos;) l.erase(at, 1);
    lines.push_back(l);
  }
  return lines;
}

TEST(CommandLine, TheManualListsTheTable) {
  // OPTIONS: one ".TP" entry per option; its first line names it, the rest
  // says what it does.
  std::vector<std::string> options = ManualSection("OPTIONS");
  ASSERT_FALSE(options.empty());
  std::map<std::string, std::string> entries;  // "--port N" -> its text
  // The line after each .TP is the key. The lines up to the next .TP are its text, each followed
  // by a space. A key that appears twice adds to the same entry.
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] != ".TP" || i + 1 >= options.size()) continue;
    std::string& text = entries[options[i + 1]];
    for (std::size_t j = i + 2; j < options.size() && options[j] != ".TP"; ++j) text += options[j] + " ";
  }
  std::string synopsis;
  for (const std::string& l : ManualSection("SYNOPSIS")) synopsis += l + " ";
  for (const TOption& o : ProgramOptions()) {
    std::string spelled = std::string("--") + o.Name + (o.Value ? std::string(" ") + o.Value : "");
    // A map holds a key at most once, so this catches only an option the page does not list.
    if (entries.count(spelled) != 1) {
      ADD_FAILURE() << "the manual has no entry " << spelled;
      continue;
    }
    const std::string& text = entries[spelled];
    const std::string d = OptionDefault(o);
    if (!d.empty()) {
      // The page may state a default either as "default D" or as "D (the default)".
      EXPECT_TRUE(text.find("default " + d) != std::string::npos ||
                  text.find(d + " (the default)") != std::string::npos)
          << spelled << " does not say its default " << d << ": " << text;
    }
    if (o.Most != INT_MAX) {
      EXPECT_NE(text.find("at most " + std::to_string(o.Most)), std::string::npos) << text;
    }
    // Each SYNOPSIS line is joined with a trailing space, so even the last option there is
    // followed by the space this search needs.
    EXPECT_NE(synopsis.find(spelled + " "), std::string::npos) << "the synopsis lacks " << spelled;
    // Entries matched to an option are removed, so those left over are options the page lists but
    // the table does not.
    entries.erase(spelled);
  }
  for (const auto& [spelled, text] : entries)
    ADD_FAILURE() << "the manual lists " << spelled << ", the program has no such option";
}

}  // namespace
}  // namespace korimo
