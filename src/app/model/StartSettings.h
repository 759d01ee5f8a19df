// The start settings: what the command line (and main) sets for the window
// and the console alike. An option that reaches the listener is a field of
// its limits (TServerLimits), which the server passes on unchanged.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Limits.h"
#include "net/server/ListenerSettings.h"
#include "web/request/RoomRules.h"

namespace korimo {

// Where static files come from unless told otherwise: root/ in the working
// directory.
inline constexpr const char* kDefaultDocumentRoot = "root";
// The program's title until main names it after the program file.
inline constexpr const char* kDefaultTitle = "Korimo";

// Where the program's control socket goes and who may use it (korimo ctl,
// app/control): --control and --control-group, as main settles them before
// either front end starts (SettleControlPlace).
struct TControlSettings {
  // The socket's path; empty: none (--control off, or no runtime folder).
  std::string Path;
  bool Off = false;  // --control off
  // The path is the user's default, $XDG_RUNTIME_DIR/korimo/control: its
  // folder is made mode 0700 and must be this user's and 0700.
  bool InRuntimeFolder = false;
  // --control-group NAME ("" none), and the group's id once resolved.
  std::string Group;
  std::optional<gid_t> GroupId;
};

// What the command line sets for the window and the console alike: one
// value, handed whole to the model, the room, the chat's server and the
// window's module.
struct TStartSettings {
  int Port = kDefaultPort;
  // What reaches the listener (TServerLimits): passed on to it unchanged.
  TServerLimits Limits;
  std::size_t MaxTextBytes = kDefaultMaxTextBytes;  // --max-text
  // The room's settings as it starts: --slow, --read-only, --markup and
  // --flood (on by default for the program; the rules alone start off).
  TRoomSettings Room{.Flood = {kDefaultFloodLines, kDefaultFloodSeconds}};
  // The bind helper the listener asks for a privileged port; empty: none.
  std::string BindHelper;
  // Names admitted besides the machine's own (--host-name), and the
  // machine's own (MakeFormTest reads it; empty: none).
  std::vector<std::string> HostNames;
  std::string MachineName;
  // Live streams held at most (--max-streams), and of one address
  // (--max-streams-per-address; 0: no limit).
  int MaxStreams = kMaxStreams;
  int MaxStreamsPerAddress = kDefaultMaxStreamsPerAddress;
  // The directory static files come from (relative: from the working
  // directory).
  std::string DocumentRoot = kDefaultDocumentRoot;
  // The program's title, which heads its error reports (ProgramTitle).
  std::string Title = kDefaultTitle;
  // The control socket (--control, --control-group).
  TControlSettings Control;
  // The line count field as it starts (the kept room's, else the default).
  int MaxLines = kDefaultMaxLines;
  // --keep-room: the file the room is kept in (room.json in the working
  // directory); empty: the room lives in memory only.
  std::string RoomFile;
  // The options given on the command line, by name ("slow"): a kept
  // room's setting yields to one given.
  std::set<std::string> GivenOptions;
};

}  // namespace korimo
