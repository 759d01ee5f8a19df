#include "app/qt/QtFormView.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSocketNotifier>
#include <QStyledItemDelegate>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>

#include "app/model/ErrorReport.h"
#include "app/qt/QtErrorBox.h"
#include "app/qt/QtErrorView.h"
#include "app/qt/QtModerationView.h"
#include "base/HandOff.h"

namespace korimo {
namespace {

constexpr int kClientWidth = 470;
constexpr int kClientHeight = 253;
constexpr int kFontPixels = 12;
constexpr int kListRowHeight = 12;
// The pixels the toolkit keeps between a line edit's frame and its text on
// each side: PortNo's 41 pixels hold a five-digit port only without them.
constexpr int kLineEditPadding = 2;

QString Display(const std::string& sjis) { return QString::fromStdString(Utf8FromSjis(sjis)); }
// A chat line as ListBox1 shows it: one row, control bytes as '?'.
QString DisplayLine(const std::string& sjis) { return Display(MaskControlBytes(sjis)); }
std::string FromDisplay(const QString& text) { return Sjis(text.toStdString()); }

// ListBox1's rows are 12 pixels high, whatever the font asks for.
class TFixedRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(kListRowHeight);
    return size;
  }
};

QLabel* AddLabel(QWidget* parent, const char* name, const QRect& r, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setGeometry(r);
  label->setFocusPolicy(Qt::NoFocus);
  return label;
}

QLineEdit* AddEdit(QWidget* parent, const char* name, const QRect& r) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(r);
  return edit;
}

QPushButton* AddButton(QWidget* parent, const char* name, const QRect& r, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setGeometry(r);
  button->setAutoDefault(false);
  return button;
}

}  // namespace

QFont TFormTestView::WindowFont() {
  static const QString kPreferred = QStringLiteral("ＭＳ Ｐゴシック");
  QFont font(QFontDatabase::families().contains(kPreferred) ? kPreferred : QStringLiteral("IPAPGothic"));
  font.setPixelSize(kFontPixels);
  return font;
}

TFormTestView::TFormTestView(TFormTest& form, int signalFd, TJoinHostSource joinHosts)
    : QWidget(nullptr), Form(form), SignalFd(signalFd), JoinHosts(std::move(joinHosts)) {
  setObjectName("FormTest");
  ShowTitle();
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  setFont(WindowFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  // Created in stacking order: the bevel lies under the settings row.
  auto* bevel = new QFrame(this);
  bevel->setObjectName("Bevel1");
  bevel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  bevel->setGeometry(16, 4, 437, 21);
  bevel->setFocusPolicy(Qt::NoFocus);

  AddLabel(this, "Label1", QRect(20, 8, 61, 12), QStringLiteral("ポート番号："));
  PortNo = AddEdit(this, "PortNo", QRect(88, 4, 41, 20));
  PortNo->setTextMargins(-kLineEditPadding, 0, -kLineEditPadding, 0);
  AddLabel(this, "Label2", QRect(136, 8, 78, 12), QStringLiteral("最大表示行数："));
  MaxLine = AddEdit(this, "MaxLine", QRect(220, 4, 29, 20));
  AddLabel(this, "Label4", QRect(256, 8, 106, 12), QStringLiteral("ブラウザの更新(秒)："));
  Refresh = AddEdit(this, "Refresh", QRect(368, 4, 25, 20));
  ButtonRestart = AddButton(this, "ButtonRestart", QRect(400, 4, 53, 21), QStringLiteral("更新"));

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setGeometry(16, 28, 437, 189);
  ListBox1->setItemDelegate(new TFixedRowDelegate(ListBox1));
  ListBox1->setUniformItemSizes(true);

  // The moderation window: ListBox1's context menu, and Ctrl+M anywhere in
  // the window.
  auto* moderate = new QAction(QStringLiteral("モデレーション..."), ListBox1);
  moderate->setObjectName("OpenModeration");
  moderate->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  moderate->setShortcutContext(Qt::WindowShortcut);
  ListBox1->addAction(moderate);
  ListBox1->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(moderate, &QAction::triggered, this, [this] { OpenModeration(); });
  // The error list: the same menu, and Ctrl+E.
  auto* errors = new QAction(QStringLiteral("エラー一覧..."), ListBox1);
  errors->setObjectName("OpenErrors");
  errors->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  errors->setShortcutContext(Qt::WindowShortcut);
  ListBox1->addAction(errors);
  connect(errors, &QAction::triggered, this, [this] { OpenErrors(); });

  Edit1 = AddEdit(this, "Edit1", QRect(16, 224, 181, 20));
  ButtonAdd = AddButton(this, "ButtonAdd", QRect(200, 224, 53, 21), QStringLiteral("追加"));
  ButtonAdd->setDefault(true);
  ButtonClr = AddButton(this, "ButtonClr", QRect(292, 224, 75, 21), QStringLiteral("クリア"));
  ButtonExit = AddButton(this, "ButtonExit", QRect(376, 224, 75, 21), QStringLiteral("終了"));

  QWidget* tabOrder[] = {ListBox1, Edit1, ButtonAdd, ButtonExit, ButtonClr, PortNo, MaxLine, ButtonRestart, Refresh};
  for (size_t i = 1; i < std::size(tabOrder); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);

  ShowFields();
  if (ChatLines lines = Form.ChatSnapshot()) {
    for (const std::string& line : *lines) ListBox1->addItem(DisplayLine(line));
  }

  // The operator's edits reach the model at once: workers read Refresh on
  // every request.
  connect(PortNo, &QLineEdit::textEdited, this, [this](const QString& t) { Form.SetPortNoText(FromDisplay(t)); });
  connect(MaxLine, &QLineEdit::textEdited, this, [this](const QString& t) { Form.SetMaxLineText(FromDisplay(t)); });
  connect(Refresh, &QLineEdit::textEdited, this, [this](const QString& t) { Form.SetRefreshText(FromDisplay(t)); });
  connect(Edit1, &QLineEdit::textEdited, this, [this](const QString& t) { Form.SetEdit1Text(FromDisplay(t)); });
  connect(ButtonAdd, &QPushButton::clicked, this, [this] { AddClick(); });
  connect(ButtonClr, &QPushButton::clicked, this, [this] { ClearClick(); });
  connect(ButtonRestart, &QPushButton::clicked, this, [this] { RestartClick(); });
  connect(ButtonExit, &QPushButton::clicked, this, [this] { ExitClick(); });

  Form.OnFieldsChanged = [this] { ShowFields(); };
  Form.OnClose = [this] { close(); };
  Form.Chat().SetListener([this](const TChatChange& change) { ChatChanged(change); });
  Form.Errors().SetReporter([this](const std::string& message) { ShowErrorBox(message); });
  Form.Errors().SetClientErrorListener([this](const std::vector<std::string>& messages, int dropped) {
    // Standard error too (never standard output), bounded as the console
    // bounds it: whoever started the window from a terminal or a session
    // log sees what the room's clients caused.
    for (const std::string& message : messages) StandardError.Show(message);
    if (dropped > 0) StandardError.Hold(dropped);
    ErrorsChanged();
  });
  HeldBackTimer = new QTimer(this);
  HeldBackTimer->setSingleShot(true);
  connect(HeldBackTimer, &QTimer::timeout, this, [this] {
    Form.Errors().List().TakeHeldBack();
    ErrorsChanged();
  });

  // The workers' hand-offs are served by whatever loop runs on the main
  // thread, modal ones included.
  WakeNotifier = new QSocketNotifier(Form.HandOff().WakeFd(), QSocketNotifier::Read, this);
  connect(WakeNotifier, &QSocketNotifier::activated, this, [this] { Form.HandOff().ServePending(); });
  if (SignalFd >= 0) {
    SignalNotifier = new QSocketNotifier(SignalFd, QSocketNotifier::Read, this);
    connect(SignalNotifier, &QSocketNotifier::activated, this, [this] { StopSignalled(); });
  }

  Edit1->setFocus();
  CentreOnDesktop();
}

void TFormTestView::CentreOnDesktop() {
  QScreen* s = screen();
  if (!s) return;
  // The whole window, frame included, goes to the centre; the frame is
  // known once the window is shown.
  QRect desktop = s->geometry();
  QSize outer = frameGeometry().size();
  move(desktop.x() + (desktop.width() - outer.width()) / 2, desktop.y() + (desktop.height() - outer.height()) / 2);
}

void TFormTestView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous() && !Centred) {
    Centred = true;
    CentreOnDesktop();
  }
}

TFormTestView::~TFormTestView() {
  StandardError.ShowHeldBack(true);  // nothing counted goes unsaid
  OnChatChanged = nullptr;
  Moderation.reset();
  ErrorWindow.reset();
  Form.Errors().SetClientErrorListener(nullptr);
  Form.Errors().SetReporter(nullptr);
  Form.Chat().SetListener(nullptr);
  Form.OnFieldsChanged = nullptr;
  Form.OnClose = nullptr;
}

void TFormTestView::ShowFields() {
  auto show = [](QLineEdit* edit, const std::string& sjis) {
    QString text = Display(sjis);
    if (edit->text() != text) edit->setText(text);
  };
  show(PortNo, Form.PortNoText());
  show(MaxLine, Form.MaxLineText());
  show(Refresh, Form.RefreshFieldText());
  show(Edit1, Form.Edit1Text());
}

void TFormTestView::TakeFields() {
  Form.SetPortNoText(FromDisplay(PortNo->text()));
  Form.SetMaxLineText(FromDisplay(MaxLine->text()));
  Form.SetRefreshText(FromDisplay(Refresh->text()));
  Form.SetEdit1Text(FromDisplay(Edit1->text()));
}

void TFormTestView::Guarded(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {  // a Qt slot lets nothing out: the operator's failed action is shown in its box
    ShowFields();  // what the handler changed before it failed
    Form.Errors().Show(ErrorMessage(std::current_exception()));
  }
}

void TFormTestView::AddClick() {
  Guarded([this] {
    TakeFields();
    Form.ButtonAddClick();
    Edit1->setFocus();
  });
}

void TFormTestView::ClearClick() {
  Guarded([this] { Form.ButtonClrClick(); });
}

void TFormTestView::RestartClick() {
  Guarded([this] {
    TakeFields();
    Form.ButtonRestartClick();
  });
  // The join card follows the port Update applied, opened or not.
  if (Moderation) Moderation->SetPort(Form.ServerSocket1().Port());
}

void TFormTestView::OpenModeration() {
  if (!Moderation) {
    Moderation = std::make_unique<TModerationView>(Form, JoinHosts);
    OnChatChanged = [this](const TChatChange& change) { Moderation->ChatChanged(change); };
  }
  Moderation->ShowRules();
  Moderation->show();
  Moderation->raise();
  Moderation->activateWindow();
}

void TFormTestView::OpenErrors() {
  if (!ErrorWindow) ErrorWindow = std::make_unique<TErrorView>(Form.Errors().List(), [this] { ShowTitle(); });
  Form.Errors().List().MarkRead();
  ErrorWindow->ShowEntries();
  ErrorWindow->show();
  ErrorWindow->raise();
  ErrorWindow->activateWindow();
  ShowTitle();
}

void TFormTestView::ErrorsChanged() {
  TErrorList& list = Form.Errors().List();
  if (ErrorWindow && ErrorWindow->isVisible()) {
    if (ErrorWindow->Looking()) list.MarkRead();
    ErrorWindow->ShowEntries();
  }
  ShowTitle();
  const int due = list.MsUntilDue();
  if (due >= 0 && !HeldBackTimer->isActive()) HeldBackTimer->start(due);
}

void TFormTestView::ShowTitle() {
  QString title = QStringLiteral("Korimo サーバ");
  if (const int unread = Form.Errors().List().Unread(); unread > 0) title += QStringLiteral(" (エラー %1)").arg(unread);
  if (windowTitle() != title) setWindowTitle(title);
}

void TFormTestView::ExitClick() {
  Guarded([this] { Form.ButtonExitClick(); });
}

void TFormTestView::StopSignalled() {
  signalfd_siginfo info;
  ssize_t n = read(SignalFd, &info, sizeof info);  // one stop is enough
  (void)n;
  SignalNotifier->setEnabled(false);
  // A stop must end the program even while an error box waits for the
  // operator: close the boxes, then Exit.
  for (int i = 0; i < 8; ++i) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == this) break;
    modal->close();
  }
  ExitClick();
  if (!ClosedOnce) close();
}

void TFormTestView::ChatChanged(const TChatChange& change) {
  switch (change.What) {
    case TChatChange::Cleared: ListBox1->clear(); break;
    case TChatChange::Deleted: delete ListBox1->takeItem(static_cast<int>(change.Index)); break;
    case TChatChange::Added: {
      // The log drops its oldest line when it is full: drop the same rows.
      const int keep = static_cast<int>(change.Count) - 1;
      while (ListBox1->count() > keep && ListBox1->count() > 0) delete ListBox1->takeItem(0);
      ListBox1->addItem(DisplayLine(change.Entry->Text));
      break;
    }
  }
  if (OnChatChanged) OnChatChanged(change);
}

void TFormTestView::ShowErrorBox(const std::string& message) {
  // The equivalent of cancelling the mouse mode: no popup stays open and no
  // widget keeps the mouse while the box is up.
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();
  // Over the window the operator works in (this one, or the moderation
  // window).
  QWidget* over = this;
  if (Moderation && Moderation->isActiveWindow()) over = Moderation.get();
  ShowPlainErrorBox(over->isVisible() ? over : nullptr, QString::fromStdString(Form.Title()),
                    QString::fromStdString(Utf8FromSjis(ErrorReportText(message))));
}

void TFormTestView::closeEvent(QCloseEvent* event) {
  event->accept();
  if (Moderation) Moderation->close();
  if (ErrorWindow) ErrorWindow->close();
  if (ClosedOnce) return;
  ClosedOnce = true;
  if (OnClosed) OnClosed();
}

void TFormTestView::keyPressEvent(QKeyEvent* event) {
  // Enter anywhere in the window presses the default button (a focused
  // button takes it itself).
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    (focused ? focused : ButtonAdd)->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace korimo
