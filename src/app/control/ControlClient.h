// korimo ctl: one of the operator's commands (or, with none, each line of
// standard input) sent to a running program over its control socket, its
// answer printed as the console would print it. main runs it before the
// program's own options are read: no server starts, no folder is entered.
//
// Thread contract: one thread (main's), before any other starts.
#pragma once

#include <cstdio>
#include <string>

#include "base/Limits.h"

namespace korimo {

// The help of korimo ctl.
std::string ControlUsageText();

// Runs `korimo ctl` with the words after "ctl" (`argc` of them in `argv`):
// [--control PATH] [COMMAND [ARG...]], the command's words joined by one
// blank. Without --control it tries `runtimeDir`'s socket (XDG_RUNTIME_DIR;
// null or empty: none), then the service's. Returns the exit status
// (kControlDone ... kControlPeerRefused); answers go to `out`, errors to
// `err`; command lines come from `in` when no command is given. It waits
// at most `waitMs` for its connect (a full listen queue), each send and
// each answer.
int RunControlClient(int argc, char** argv, FILE* in, FILE* out, FILE* err, const char* runtimeDir,
                     int waitMs = kControlAnswerWaitMs);

}  // namespace korimo
