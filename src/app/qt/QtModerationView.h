// The moderation window: a second, resizable window beside the operator
// window, for governing the room. It lists the chat's lines with their ids
// and the addresses that posted them, deletes a line, blocks and unblocks
// writers, sets the rules of the room (slow mode, the flood rule, read-only, how posted
// markup is served), and shows the join card. Every action goes through TFormTest's
// handlers, and takes effect at once; an error one raises goes to the
// error report.
//
// Children, by object name: "ChatLines" (the table: ID, address, line;
// the row's id in its first cell's Qt::UserRole), "DeleteLine",
// "BlockWriter", "BlockAddress" (the address field), "BlockButton",
// "UnblockButton", "BlockedList", "SlowSeconds", "FloodLines" (0: off)
// and "FloodSeconds" (the flood rule), "ReadOnly",
// "Markup" (a choice: simple formatting, as typed, as text; each item's
// TMarkup in its Qt::UserRole), "JoinCard", "RefreshJoinCard", and
// "Reading" (読んでいる人: N, the live pages open, read again every
// kReadersShowMs by the timer "ReadersTimer" while the window is shown). A
// client's bytes are shown as plain text, control bytes as '?'.
//
// Thread contract: main thread only. The chat log has one listener, the
// operator window's; the window tells this one each change (ChatChanged).
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "app/model/FormTest.h"
#include "app/model/JoinCard.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QLabel;
class QTableWidget;
class QTimer;

namespace korimo {

class TJoinCardView;

class TModerationView : public QWidget {
 public:
  // A top-level window over `form`; its join card lists the hosts `hosts`
  // gives, at the listener's port.
  explicit TModerationView(TFormTest& form, TJoinHostSource hosts = MachineJoinHosts);

  // Follows a change of the chat log, as the log's listener was told it.
  void ChatChanged(const TChatChange& change);
  // The listener's port after Update: the join card follows it.
  void SetPort(int port);
  // Shows the rules of the room and the blocked addresses as the model
  // has them now (on every opening).
  void ShowRules();
  // Shows how many pages follow the live room now.
  void ShowReaders();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The count is read while the window is shown, not while it is hidden.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void AddRow(const TChatEntry& entry);
  // The selected line's id and address; false when none is selected.
  bool Selected(std::uint64_t& id, std::string& address) const;
  void ShowSelection();
  void ShowBlocked();
  void DeleteClick();
  void BlockWriterClick();
  void BlockClick();
  void UnblockClick();
  // Runs an operator action; an error it raises goes to the error report.
  void Guarded(const std::function<void()>& action);

  TFormTest& Form;
  QTableWidget* Table = nullptr;
  QPushButton* DeleteButton = nullptr;
  QPushButton* BlockWriterButton = nullptr;
  QLineEdit* AddressEdit = nullptr;
  QListWidget* BlockedList = nullptr;
  QSpinBox* Slow = nullptr;
  QSpinBox* FloodLines = nullptr;
  QSpinBox* FloodSeconds = nullptr;
  QCheckBox* ReadOnly = nullptr;
  QComboBox* Markup = nullptr;
  TJoinCardView* JoinCard = nullptr;
  QLabel* Reading = nullptr;
  QTimer* ReadersTimer = nullptr;  // a child: it goes with the window
};

}  // namespace korimo
