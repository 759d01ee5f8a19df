/*
 * Builds the error list window over a TErrorList and fills its rows from the list's entries,
 * converted from Shift-JIS for display. When the window becomes active while entries are unread,
 * it marks the list read and then runs the read callback, so the operator window can redraw its
 * title.
 */
#include "app/qt/QtErrorView.h"

#include <QEvent>
#include <QListWidget>
#include <QVBoxLayout>

#include "app/qt/QtFormView.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

constexpr int kFontPixels = 14;
constexpr int kStartWidth = 720;
constexpr int kStartHeight = 360;

}  // namespace

TErrorView::TErrorView(TErrorList& list, std::function<void()> read)
    : QWidget(nullptr), List(list), Read(std::move(read)) {
  setObjectName("Errors");
  setWindowTitle(QStringLiteral("Korimo エラー"));
  QFont font = TFormTestView::WindowFont();
  font.setPixelSize(kFontPixels);
  setFont(font);
  // A list item is plain text: nothing of a client's bytes is taken as markup.
  Rows = new QListWidget(this);
  Rows->setObjectName("ErrorList");
  Rows->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Rows->setUniformItemSizes(true);
  Rows->setWordWrap(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Rows);
  resize(kStartWidth, kStartHeight);
  ShowEntries();
}

void TErrorView::ShowEntries() {
  // Drawing is held off while the rows are cleared and refilled, so the list is drawn once, not
  // once per entry.
  Rows->setUpdatesEnabled(false);
  Rows->clear();
  for (const std::string& entry : List.Entries()) Rows->addItem(QString::fromStdString(Utf8FromSjis(entry)));
  Rows->setUpdatesEnabled(true);
}

bool TErrorView::Looking() const { return isVisible() && isActiveWindow(); }

void TErrorView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Activation changes come on losing activation too; Looking drops those, and the unread check
  // keeps the callback from running when nothing changed.
  if (event->type() == QEvent::ActivationChange && Looking() && List.Unread() > 0) {
    List.MarkRead();
    if (Read) Read();
  }
}

}  // namespace korimo
