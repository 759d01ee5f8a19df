// The operator window is a module of its own, loaded only when the window
// is shown: the console and the service never map the toolkit's libraries
// (about 8 MiB of a server's resident memory). The module takes every
// symbol of the program from the program itself, so there is one of each
// (the main thread's hand-off queue, the error reporter, the chat log).
#pragma once

#include "app/model/FormTest.h"

namespace korimo {

// Where the module is shipped, beside the program as FindShipped looks.
inline constexpr const char* kWindowModule = "lib/korimo/korimo-window.so";
// Its one entry point: runs the window to its end; the exit status.
inline constexpr const char* kWindowEntry = "korimo_run_window";
using TWindowEntry = int (*)(int argc, char** argv, const TStartSettings* settings, int signalFd);

}  // namespace korimo

extern "C" int korimo_run_window(int argc, char** argv, const korimo::TStartSettings* settings, int signalFd);
