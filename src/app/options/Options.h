// The command line: one table of the program's options, from which the
// reading (getopt_long, with no abbreviations), --help and the checks of
// the manual page all come. A default shown is read from a fresh
// TCommandLine, whose values are the constants of base/Limits.h.
//
// Thread contract: ReadCommandLine uses getopt's process-wide state and
// belongs to the main thread before any other starts; the table and the
// help texts may be read from any thread.
#pragma once

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/model/FormTest.h"

namespace korimo {

// What the command line asks for.
struct TCommandLine {
  bool Console = false;     // --console
  bool Quiet = false;       // --quiet
  bool UserData = false;    // --user-data
  std::string Directory;    // --directory; empty: the current folder
  TStartSettings Settings;  // the rest
};

// One option of the table.
struct TOption {
  enum TKind { Flag, Number, Text, ShowHelp, ShowVersion };
  TKind Kind;
  const char* Name;   // "port", given as --port
  const char* Value;  // the value's name in the help ("N"); nullptr: takes none
  // The help line; "{default}" and "{most}" stand for the default and
  // the upper bound.
  std::string Help;
  // Flag: what it sets.
  void (*Set)(TCommandLine&) = nullptr;
  // Number: read as the window's fields read theirs (TryStrToInt); at
  // least Least, at most Most (checked once every option is read).
  int Least = INT_MIN;
  int Most = INT_MAX;
  int (*Read)(const TCommandLine&) = nullptr;
  void (*Write)(TCommandLine&, int) = nullptr;
  // Text: takes the value, or says (without the program's name) why not.
  std::optional<std::string> (*Take)(TCommandLine&, const std::string&) = nullptr;
  const char* TextDefault = nullptr;  // shown as the default; nullptr: none
  // A text option that ends the command line without its value says this;
  // nullptr: the value is read as empty. A number option without its value
  // is taken for an unknown option.
  const char* Missing = nullptr;
  bool Repeatable = false;
  // The option that may not be given with this one (they share a place in
  // the usage line: "[--directory DIR | --user-data]").
  const char* Excludes = nullptr;
};

// The options in the order --help lists them.
const std::vector<TOption>& ProgramOptions();

// The default an option shows ("80", "simple"); empty when it has none.
std::string OptionDefault(const TOption& option);

// The --help text.
std::string UsageText();

// Reads the command line into `line`. Returns nothing when the program is to
// start, or the exit status: 0 after --help or --version (written to `out`),
// 2 after a wrong option (its message, "korimo: ...", written to `err`).
std::optional<int> ReadCommandLine(int argc, char** argv, TCommandLine& line, FILE* out, FILE* err,
                                   const char* version);

}  // namespace korimo
