// The Qt front end's operator window "FormTest" over the toolkit-free
// TFormTest (its start and end with the program: QtApplication.h).
//
// The window mirrors the model: its edits write the field texts as the
// operator types (Shift-JIS in the model, UTF-8 on screen), OnFieldsChanged
// writes them back, and ListBox1 follows the chat log through the log's
// listener. Its buttons call the handlers; an error raised by one (the
// operator's own) is shown in the error box and the window stays usable.
// The errors clients cause never open a box: they go to the error list
// (QtErrorView.h), whose unread count the title shows ("… (エラー 3)").
// The moderation window (QtModerationView.h) opens beside it from
// ListBox1's context menu or Ctrl+M anywhere in the window, the error list
// from the same menu or Ctrl+E; this window's layout does not change.
//
// Thread contract: main thread only. The window watches the hand-off
// queue's wake-up descriptor, so the main loop and every modal loop (the
// error boxes) serve the workers' hand-offs.
#pragma once

#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"

class QCloseEvent;
class QKeyEvent;
class QShowEvent;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSocketNotifier;
class QTimer;

namespace korimo {

class TErrorView;
class TModerationView;

class TFormTestView : public QWidget {
 public:
  // Shows `form`; `signalFd` (or -1) becomes readable when the program is
  // asked to stop, which acts as Exit. Installs the chat listener and the
  // error reporter; the destructor removes them. The moderation window's
  // join card lists the hosts `joinHosts` gives.
  explicit TFormTestView(TFormTest& form, int signalFd = -1, TJoinHostSource joinHosts = MachineJoinHosts);
  ~TFormTestView() override;

  // Shows the moderation window (made on first use, then kept), raised and
  // active, with the rules of the room as they are now. It closes with
  // this window.
  void OpenModeration();
  // Shows the error list (made on first use, then kept), raised and
  // active; the unread count goes. It closes with this window.
  void OpenErrors();

  // The error report: a modal error box titled with the program's title,
  // after any mouse capture has been released.
  void ShowErrorBox(const std::string& message);

  // Told once the window has closed (Exit, its close box, or a stop
  // signal): the loop that runs it ends.
  std::function<void()> OnClosed;
  // Told after ListBox1 has followed a change of the chat (the moderation
  // window follows it here: the log has one listener).
  std::function<void(const TChatChange&)> OnChatChanged;

  // The font of the window: "ＭＳ Ｐゴシック" 12 px where the system has
  // it, else IPA P Gothic 12 px.
  static QFont WindowFont();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void AddClick();
  void ClearClick();
  void RestartClick();
  void ExitClick();
  void StopSignalled();
  void ChatChanged(const TChatChange& change);
  // Client errors reached the list, or a held-back count came due: the
  // title, the open list and the timer of the next count follow.
  void ErrorsChanged();
  void ShowTitle();
  void CentreOnDesktop();
  // Model -> edits, and edits -> model.
  void ShowFields();
  void TakeFields();
  // Runs an operator action; an error it raises goes to the error report.
  void Guarded(const std::function<void()>& action);

  TFormTest& Form;
  const int SignalFd;
  QLineEdit* PortNo = nullptr;
  QLineEdit* MaxLine = nullptr;
  QLineEdit* Refresh = nullptr;
  QLineEdit* Edit1 = nullptr;
  QListWidget* ListBox1 = nullptr;
  QPushButton* ButtonAdd = nullptr;
  QPushButton* ButtonClr = nullptr;
  QPushButton* ButtonExit = nullptr;
  QPushButton* ButtonRestart = nullptr;
  QSocketNotifier* WakeNotifier = nullptr;
  QSocketNotifier* SignalNotifier = nullptr;
  bool ClosedOnce = false;
  bool Centred = false;
  const TJoinHostSource JoinHosts;
  std::unique_ptr<TModerationView> Moderation;
  std::unique_ptr<TErrorView> ErrorWindow;
  QTimer* HeldBackTimer = nullptr;
  // The errors clients cause, on standard error too (never standard
  // output), bounded as the console bounds them: whoever started the
  // window from a terminal or a session log sees them.
  TErrorLines StandardError{stderr, Form.Title()};
};

}  // namespace korimo
