// The error box as the window shows it: modal, and its text shown as it
// is, never as rich text.
//
// Thread contract: main thread only.
#pragma once

#include <QString>

#include <exception>

class QWidget;

namespace korimo {

// A modal error box whose text is shown as it is. The toolkit would guess
// rich text from a "<" in it, and render markup, load images from local
// paths (a device or a pipe would stall the window) and follow links: an
// error text may quote a client's bytes.
void ShowPlainErrorBox(QWidget* parent, const QString& title, const QString& text);

// The start-up failure: the error, named, in the application error box.
void ShowStartupError(const std::exception& e);

}  // namespace korimo
