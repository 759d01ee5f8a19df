/*
 * Shows errors in modal critical boxes whose text is always plain, and puts a start-up failure in
 * such a box, with no parent window and titled as the application's errors.
 */
#include "app/qt/QtErrorBox.h"

#include <QMessageBox>

#include "app/model/FormTest.h"

namespace korimo {

void ShowPlainErrorBox(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowStartupError(const std::exception& e) {
  ShowPlainErrorBox(nullptr, QString::fromUtf8(kApplicationErrorTitle), QString::fromStdString(StartupErrorText(e)));
}

}  // namespace korimo
