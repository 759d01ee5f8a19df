// The Qt front end's start and end: the application, the model as the
// command line asks for it, the operator window over it, and the loop they
// run in until the window closes.
//
// Thread contract: main thread only.
#pragma once

#include <functional>

#include "app/model/FormTest.h"
#include "app/qt/QtFormView.h"

namespace korimo {

// Runs the operator window on the running QApplication: creates the model
// as `settings` ask, with its listener open, shows the window, and runs the loop until the
// window closes; then closes the listener (every worker ends, hand-offs are
// served meanwhile), destroys the window and the model, and returns 0.
// When the model cannot be created (the listener cannot open), shows the
// application error box and returns 1. `started`, if given, is run from the
// loop once the window is shown, with the window and its model.
int RunFormTest(const TStartSettings& settings, int signalFd,
                const std::function<void(TFormTestView&, TFormTest&)>& started = nullptr);

// The program's Qt front end: creates the QApplication and runs the window.
// Returns the exit status.
int RunQtFrontEnd(int argc, char** argv, const TStartSettings& settings, int signalFd);

}  // namespace korimo
