// The error list window: a second, resizable window beside the operator
// window that lists the errors clients caused (TErrorList: newest first,
// masked, a flood summed), as plain text, one row each. It never takes the
// operator's input from the other windows; it opens from ListBox1's
// context menu or Ctrl+E anywhere in the operator window, and showing it
// marks the list read.
//
// Children, by object name: "ErrorList" (the rows).
//
// Thread contract: main thread only.
#pragma once

#include <QWidget>

#include <functional>

#include "app/model/ErrorReport.h"

class QEvent;
class QListWidget;

namespace korimo {

class TErrorView : public QWidget {
 public:
  // A top-level window over `list`; `read` is told when the operator has
  // looked at the list (shown and active), after the list was marked read.
  TErrorView(TErrorList& list, std::function<void()> read);

  // Shows the list as the model has it now.
  void ShowEntries();
  // The operator is looking: the window is visible and active.
  bool Looking() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  TErrorList& List;
  std::function<void()> Read;
  QListWidget* Rows = nullptr;
};

}  // namespace korimo
