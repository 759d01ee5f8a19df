/*
 * Holds the program's options as one table of TOption records, built once on first use, and
 * derives both the --help text and the reading of the command line from it. Each record carries
 * captureless lambdas that set, read or write a field of TCommandLine, or check a text value and
 * return an error message. ReadCommandLine turns the table into getopt_long's array, with option i
 * reported as code 256 + i. It applies each option in order, then checks the upper bounds and the
 * mutually excluded pairs once all are read. UsageText fills a synopsis, one help paragraph per
 * option and a closing paragraph into lines of 76 columns.
 */
#include "app/options/Options.h"

#include <getopt.h>

#include <cstring>

#include "app/control/Commands.h"
#include "app/model/RoomFile.h"
#include "base/Limits.h"
#include "web/request/HostNames.h"

namespace korimo {
namespace {

using L = TCommandLine;

// getopt_long's code for the table's option i.
constexpr int kFirstCode = 256;

const char* DefaultFloodText() {
  // Held in a static so the pointer handed to the table's TextDefault stays valid; the default
  // rule comes from a fresh TStartSettings.
  static const std::string k = FloodRuleText(TStartSettings{}.Room.Flood);
  return k.c_str();
}

const std::vector<TOption>& Table() {
  static const std::vector<TOption> table = {
      {.Kind = TOption::Flag,
       .Name = "console",
       .Value = nullptr,
       .Help = "use the console instead of the window (the default when no display is available)",
       .Set = [](L& l) { l.Console = true; }},
      {.Kind = TOption::Flag,
       .Name = "quiet",
       .Value = nullptr,
       .Help = "the console prints no chat lines (start-up, errors and the end still go to stderr)",
       .Set = [](L& l) { l.Quiet = true; }},
      {.Kind = TOption::Number,
       .Name = "port",
       .Value = "N",
       .Help = "listen on port N (default {default}, which needs privileges)",
       .Read = [](const L& l) { return l.Settings.Port; },
       .Write = [](L& l, int v) { l.Settings.Port = v; }},
      {.Kind = TOption::Text,
       .Name = "directory",
       .Value = "DIR",
       .Help = "work in DIR; a DIR without root/ gets a copy of the shipped start page as root/",
       .Take = [](L& l, const std::string& v) -> std::optional<std::string> {
         // An empty value is refused because an empty Directory stands for the current folder.
         if (v.empty()) return "--directory takes a folder, not ''";
         l.Directory = v;
         return std::nullopt;
       },
       .Missing = "--directory takes a folder",
       .Excludes = "user-data"},
      {.Kind = TOption::Flag,
       .Name = "user-data",
       .Value = nullptr,
       .Help = "the same with the user's data folder ($XDG_DATA_HOME/korimo or ~/.local/share/korimo)",
       .Set = [](L& l) { l.UserData = true; }},
      {.Kind = TOption::Number,
       .Name = "max-workers",
       .Value = "N",
       .Help = "serve at most N connections at once (default {default}); more wait in the listen queue",
       .Least = 1,
       .Read = [](const L& l) { return l.Settings.Limits.MaxWorkers; },
       .Write = [](L& l, int v) { l.Settings.Limits.MaxWorkers = v; }},
      {.Kind = TOption::Number,
       .Name = "idle-grace-ms",
       .Value = "MS",
       .Help = "at that cap, a connection that has sent nothing for MS milliseconds (default {default}) gives "
               "way to a new one",
       .Least = 0,
       .Read = [](const L& l) { return l.Settings.Limits.IdleGraceMs; },
       .Write = [](L& l, int v) { l.Settings.Limits.IdleGraceMs = v; }},
      {.Kind = TOption::Number,
       .Name = "request-grace-ms",
       .Value = "MS",
       .Help = "at that cap, when none is silent that long, a connection still sending its request MS "
               "milliseconds after its first byte (default {default}) gives way to a new one",
       .Least = 0,
       .Read = [](const L& l) { return l.Settings.Limits.RequestGraceMs; },
       .Write = [](L& l, int v) { l.Settings.Limits.RequestGraceMs = v; }},
      {.Kind = TOption::Number,
       .Name = "download-grace-ms",
       .Value = "MS",
       .Help = "at that cap, after those, a download that has sent less than " +
               std::to_string(kDownloadProgressBytes / 1024) +
               " KiB in its last MS milliseconds (default {default}) gives way",
       .Least = 0,
       .Read = [](const L& l) { return l.Settings.Limits.DownloadGraceMs; },
       .Write = [](L& l, int v) { l.Settings.Limits.DownloadGraceMs = v; }},
      {.Kind = TOption::Number,
       .Name = "max-streams",
       .Value = "N",
       .Help = "hold at most N pages that follow the chat live (default {default}, and no more than the "
               "descriptors left beside the workers); more are refused and poll the chat view instead",
       .Least = 0,
       .Read = [](const L& l) { return l.Settings.MaxStreams; },
       .Write = [](L& l, int v) { l.Settings.MaxStreams = v; }},
      {.Kind = TOption::Number,
       .Name = "max-streams-per-address",
       .Value = "N",
       .Help = "hold at most N live pages of one address (default {default}; 0: no limit); more from it are "
               "refused and poll. Where many share one address (a NAT), give 0",
       .Least = 0,
       .Read = [](const L& l) { return l.Settings.MaxStreamsPerAddress; },
       .Write = [](L& l, int v) { l.Settings.MaxStreamsPerAddress = v; }},
      {.Kind = TOption::Number,
       .Name = "max-text",
       .Value = "BYTES",
       .Help = "cut a posted message to BYTES bytes (default {default}, at most {most}); a handle is cut to " +
               std::to_string(kMaxHandleBytes),
       .Least = 1,
       .Most = static_cast<int>(kMaxTextBytesLimit),
       .Read = [](const L& l) { return static_cast<int>(l.Settings.MaxTextBytes); },
       .Write = [](L& l, int v) { l.Settings.MaxTextBytes = static_cast<std::size_t>(v); }},
      {.Kind = TOption::Number,
       .Name = "slow",
       .Value = "SECONDS",
       .Help = "one line per browser address per SECONDS (default {default}: off; at most {most})",
       .Least = 0,
       .Most = kMaxSlowSeconds,
       .Read = [](const L& l) { return l.Settings.Room.SlowSeconds; },
       .Write = [](L& l, int v) { l.Settings.Room.SlowSeconds = v; }},
      {.Kind = TOption::Text,
       .Name = "flood",
       .Value = "N/S|off",
       .Help = "at most N lines of one browser address in any S seconds (N 1 to " + std::to_string(kMaxFloodLines) +
               ", S 1 to " + std::to_string(kMaxFloodSeconds) +
               "; default {default}); off: no limit. Where many share one address (a NAT), give off",
       .Take = [](L& l, const std::string& v) -> std::optional<std::string> {
         const std::optional<TFloodRule> rule = FloodRuleFromText(v);
         if (!rule) {
           return "--flood takes N/S (N 1 to " + std::to_string(kMaxFloodLines) + ", S 1 to " +
                  std::to_string(kMaxFloodSeconds) + ") or off, not '" + MaskControlBytes(v) + "'";
         }
         // A repeated --flood leaves the last valid rule in place.
         l.Settings.Room.Flood = *rule;
         return std::nullopt;
       },
       .TextDefault = DefaultFloodText(),
       .Missing = "--flood takes N/S or off"},
      {.Kind = TOption::Flag,
       .Name = "read-only",
       .Value = nullptr,
       .Help = "no browser's post adds a line (the operator's still do)",
       .Set = [](L& l) { l.Settings.Room.ReadOnly = true; }},
      {.Kind = TOption::Text,
       .Name = "markup",
       .Value = "simple|html|text",
       .Help = "new posts keep only simple formatting (simple: b, i, u, s, font color, balanced in each field; any "
               "other tag is shown as text), their markup as typed (html), or none (text); default {default}",
       .Take = [](L& l, const std::string& v) -> std::optional<std::string> {
         const std::optional<TMarkup> markup = MarkupFromName(v);
         if (!markup) return "--markup takes simple, html or text, not '" + v + "'";
         l.Settings.Room.Markup = *markup;
         return std::nullopt;
       },
       .TextDefault = "simple"},
      {.Kind = TOption::Flag,
       .Name = "keep-room",
       .Value = nullptr,
       .Help = std::string("keep the room in ") + kRoomFileName +
               " in the working directory (mode 0600): the lines with their writers' addresses, the blocked "
               "addresses and the rules, read at start and written within a second of each change; options given "
               "here win over the file's. Without it nothing is written to disk",
       .Set = [](L& l) { l.Settings.RoomFile = kRoomFileName; }},
      {.Kind = TOption::Text,
       .Name = "host-name",
       .Value = "NAME",
       .Help = "answer requests for NAME too (repeatable; up to " + std::to_string(kMaxHostNameBytes) +
               " letters, digits, '-' and '.'). Always answered: address literals, names without a dot, this "
               "machine's name alone or with .local; any other name gets 421 and nothing else",
       .Take = [](L& l, const std::string& v) -> std::optional<std::string> {
         if (!IsHostNameOption(v)) {
           return "--host-name takes a name of 1 to " + std::to_string(kMaxHostNameBytes) +
                  " letters, digits, '-' and '.', not '" + MaskControlBytes(v) + "'";
         }
         // Each accepted --host-name is appended, so repeats add names rather than replace them.
         l.Settings.HostNames.push_back(v);
         return std::nullopt;
       },
       .Missing = "--host-name takes a name",
       .Repeatable = true},
      {.Kind = TOption::Text,
       .Name = "control",
       .Value = "PATH|off",
       .Help = "listen for korimo ctl on the Unix socket PATH (default $XDG_RUNTIME_DIR/korimo/control; without "
               "XDG_RUNTIME_DIR none); off: no control socket",
       .Take = [](L& l, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "--control takes a path or off, not ''";
         // A later --control overrides an earlier one either way: off clears the path, and a path
         // clears Off.
         l.Settings.Control.Off = v == "off";
         l.Settings.Control.Path = v == "off" ? "" : v;
         return std::nullopt;
       },
       .Missing = "--control takes a path or off"},
      {.Kind = TOption::Text,
       .Name = "control-group",
       .Value = "NAME",
       .Help = "the members of group NAME may use the control socket too (its file gets the group and mode 0660); "
               "/quit, /port, /refresh and /update stay root's and this user's",
       .Take = [](L& l, const std::string& v) -> std::optional<std::string> {
         if (v.empty()) return "--control-group takes a group's name, not ''";
         l.Settings.Control.Group = v;
         return std::nullopt;
       },
       .Missing = "--control-group takes a group's name"},
      {.Kind = TOption::ShowHelp, .Name = "help", .Value = nullptr, .Help = "show this help"},
      {.Kind = TOption::ShowVersion, .Name = "version", .Value = nullptr, .Help = "show the version"},
  };
  // Built once on first call; the static keeps every TOption, and so every pointer Find returns,
  // at a fixed address.
  return table;
}

// `text` with each "{default}" and "{most}" replaced by the option's.
std::string Expand(const TOption& o) {
  std::string s = o.Help;
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{default}", OptionDefault(o)}, {"{most}", std::to_string(o.Most)}}) {
    // Every occurrence is replaced: the max-text help, "default {default}, at most {most}", gets
    // both numbers from the table.
    for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

// `words` filled into lines of at most `width` columns; each line starts
// with `indent` spaces but the first, which starts with `first`.
std::string Fill(const std::string& words, const std::string& first, std::size_t indent, std::size_t width) {
  std::string out, line = first;
  bool empty = true;
  std::size_t at = 0;
  while (at < words.size()) {
    std::size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    const std::string word = words.substr(at, end - at);
    at = end + 1;
    // Greedy filling: a word moves to a new line when the line plus a space plus the word would
    // pass width. A first word on an empty line is never moved, so an overlong word stands alone
    // past the width. With width 76, a 70-column line and a 6-letter word make 77, so the word
    // starts the next line.
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      // Continuation lines start with indent spaces, lining up under the text that follows
      // `first`.
      line = std::string(indent, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
  }
  return out + line + "\n";
}

// "--port N", "--console".
std::string Spelled(const TOption& o) {
  return std::string("--") + o.Name + (o.Value ? std::string(" ") + o.Value : "");
}

const TOption* Find(const char* name) {
  for (const TOption& o : Table())
    if (strcmp(o.Name, name) == 0) return &o;
  return nullptr;
}

// True when `arg` spells the option whole: "--name" or "--name=...".
bool SpelledWhole(const char* arg, const TOption& o) {
  const std::size_t n = strlen(o.Name);
  // Needed because getopt_long accepts abbreviations: for port, "--port" and "--port=8080" pass,
  // while "--po" and "--ports" do not.
  return strncmp(arg, "--", 2) == 0 && strncmp(arg + 2, o.Name, n) == 0 && (arg[2 + n] == '\0' || arg[2 + n] == '=');
}

}  // namespace

const std::vector<TOption>& ProgramOptions() { return Table(); }

std::string OptionDefault(const TOption& option) {
  // A number option's default is read from a fresh TCommandLine, so the help shows the value the
  // settings start with; a flag shows none.
  if (option.Kind == TOption::Number) return std::to_string(option.Read(TCommandLine{}));
  return option.TextDefault ? option.TextDefault : "";
}

std::string UsageText() {
  // Help text starts at column 22, and no line passes column 76.
  constexpr std::size_t kWidth = 76, kColumn = 22;
  std::string synopsis;
  for (const TOption& o : Table()) {
    if (o.Kind == TOption::ShowHelp || o.Kind == TOption::ShowVersion) continue;
    bool excluded = false;
    for (const TOption& other : Table()) excluded |= other.Excludes && strcmp(other.Excludes, o.Name) == 0;
    if (excluded) continue;  // shown with the option it excludes
    std::string item = "[" + Spelled(o);
    // The item reads "[--directory DIR | --user-data]"; Find must find the excluded name.
    if (o.Excludes) item += " | " + Spelled(*Find(o.Excludes));
    // Repeatable options are marked with "...", as in "[--host-name NAME]...".
    item += o.Repeatable ? "]..." : "]";
    // An item is never split across lines.
    for (char& c : item)
      if (c == ' ') c = '\x01';
    synopsis += (synopsis.empty() ? "" : " ") + item;
  }
  // 14 is the length of "Usage: korimo ", so wrapped items line up under the first one.
  std::string s = Fill(synopsis, "Usage: korimo ", 14, kWidth);
  // The placeholders turn back into spaces only after filling.
  for (char& c : s)
    if (c == '\x01') c = ' ';
  s += "A web chat for the local network, with an operator window.\n\n";
  for (const TOption& o : Table()) {
    std::string head = "  " + Spelled(o);
    // A head that leaves no two spaces before column 22 goes on its own line, and its help starts
    // on the next line at column 22. "  --max-streams-per-address N" is 29 columns and gets its
    // own line; "  --port N" is padded to 22.
    if (head.size() + 2 > kColumn) {
      s += head + "\n";
      head.clear();
    }
    head.resize(kColumn, ' ');
    s += Fill(Expand(o), head, kColumn, kWidth);
  }
  std::string commands;
  for (const TOperatorCommand& c : OperatorCommands()) {
    // Each command's synopsis is kept whole by the same placeholder the options' items use.
    std::string typed = c.Synopsis();
    for (char& ch : typed)
      if (ch == ' ') ch = '\x01';
    commands += (commands.empty() ? "" : ", ") + typed;
  }
  // The closing paragraph is filled to 72 columns with no indent.
  std::string tail = Fill(
      "Browsers open http://HOST:PORT/ ; the chat is /scripts/status.cgi and static files come "
      "from ./root/. Console commands: " +
          commands + ". korimo ctl [--control PATH] [COMMAND [ARG...]] runs one in a running korimo.",
      "", 0, kWidth - 4);
  for (char& c : tail)
    if (c == '\x01') c = ' ';
  return s + "\n" + tail;
}

std::optional<int> ReadCommandLine(int argc, char** argv, TCommandLine& line, FILE* out, FILE* err,
                                   const char* version) {
  const std::vector<TOption>& table = Table();
  std::vector<option> longs;
  // Option i is reported as code 256 + i, past every char value, so it cannot clash with 'h', ':'
  // or '?'. A value name in the table makes the option require an argument.
  for (std::size_t i = 0; i < table.size(); ++i) {
    longs.push_back(
        {table[i].Name, table[i].Value ? required_argument : no_argument, nullptr, kFirstCode + static_cast<int>(i)});
  }
  // getopt_long needs a zeroed entry to end its array.
  longs.push_back({nullptr, 0, nullptr, 0});
  // Records which options appeared, for the exclusion check after the loop.
  std::vector<bool> given(table.size());
  // An unknown option also prints the usage to err, while a wrong value prints only its message;
  // both give exit status 2.
  auto unknown = [&](const char* arg) {
    fprintf(err, "korimo: unknown option '%s'\n", arg);
    fputs(UsageText().c_str(), err);
    return 2;
  };
  auto wrong = [&](const std::string& message) {
    fprintf(err, "korimo: %s\n", message.c_str());
    return 2;
  };
  // In order ('+'), missing values reported as ':', getopt itself silent;
  // optind 0 starts afresh (a second reading in the same process).
  opterr = 0;
  optind = 0;
  for (;;) {
    // The argument getopt looks at next: options are never bundled, so
    // it is always a whole one.
    const int at = optind > 0 ? optind : 1;
    const int code = getopt_long(argc, argv, "+:h", longs.data(), nullptr);
    if (code == -1) {
      // A word that is no option ("--" too) ends the reading: wrong.
      if (at < argc) return unknown(argv[at]);
      break;
    }
    if (code == 'h') {
      // 'h' also comes from a bundle such as -hx; only a lone -h shows the help.
      if (strcmp(argv[at], "-h") != 0) return unknown(argv[at]);
      fputs(UsageText().c_str(), out);
      return 0;
    }
    // When a value is missing, optopt holds the option's code. The '?' returned for an unknown
    // option gives a negative index and is rejected below.
    const int index = (code == ':' ? optopt : code) - kFirstCode;
    // getopt takes a prefix for the option; this program does not.
    if (index < 0 || index >= static_cast<int>(table.size()) || !SpelledWhole(argv[at], table[index])) {
      return unknown(argv[at]);
    }
    const TOption& o = table[index];
    given[index] = true;
    // The name is recorded before its value is checked.
    line.Settings.GivenOptions.insert(o.Name);
    std::string value = optarg ? optarg : "";
    // A missing value is handled by kind: number options count as unknown, text options with
    // Missing report it, and the rest read the value as empty.
    if (code == ':') {
      if (o.Kind == TOption::Number) return unknown(argv[at]);
      if (o.Missing) return wrong(o.Missing);
      value.clear();
    }
    switch (o.Kind) {
      case TOption::Flag: o.Set(line); break;
      // --help and --version end the reading at once; words after them are not examined.
      case TOption::ShowHelp: fputs(UsageText().c_str(), out); return 0;
      case TOption::ShowVersion: fprintf(out, "korimo %s\n", version); return 0;
      case TOption::Number: {
        int number = 0;
        // --max-workers 0 fails with "--max-workers takes a number of at least 1, not '0'", and a
        // non-number fails the same way.
        if (!TryStrToInt(value, number) || number < o.Least) {
          // The floor is left out of the message for options with no lower bound.
          std::string floor = o.Least == INT_MIN ? "" : " of at least " + std::to_string(o.Least);
          return wrong(std::string("--") + o.Name + " takes a number" + floor + ", not '" + value + "'");
        }
        o.Write(line, number);
        break;
      }
      case TOption::Text:
        if (std::optional<std::string> problem = o.Take(line, value)) return wrong(*problem);
        break;
    }
  }
  // The upper bounds apply to the last value given.
  for (const TOption& o : table) {
    // Checked only after the loop, so a value that is too large passes when a valid value for the
    // same option follows it.
    if (o.Kind == TOption::Number && o.Read(line) > o.Most) {
      return wrong(std::string("--") + o.Name + " takes a number of at most " + std::to_string(o.Most) + ", not '" +
                   std::to_string(o.Read(line)) + "'");
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (!table[i].Excludes || !given[i]) continue;
    const TOption* other = Find(table[i].Excludes);
    // The pointer's offset into the table gives the other option's index. "--directory x
    // --user-data" ends with "--directory and --user-data exclude each other".
    if (given[static_cast<std::size_t>(other - table.data())]) {
      return wrong(std::string("--") + table[i].Name + " and --" + other->Name + " exclude each other");
    }
  }
  // No value means every option was accepted and the program is to start.
  return std::nullopt;
}

}  // namespace korimo
