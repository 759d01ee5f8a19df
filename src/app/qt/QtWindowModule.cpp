// The window's module: its one entry point, which the program finds with
// dlsym once it has loaded the module (Window.h).
#include <type_traits>

#include "app/model/Window.h"
#include "app/qt/QtApplication.h"

extern "C" int korimo_run_window(int argc, char** argv, const korimo::TStartSettings* settings, int signalFd) {
  // The signature is checked against the program's view of it.
  static_assert(std::is_same_v<decltype(&korimo_run_window), korimo::TWindowEntry>);
  return korimo::RunQtFrontEnd(argc, argv, *settings, signalFd);
}
