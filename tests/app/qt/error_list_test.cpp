// The errors clients cause never block the operator: a flood of bad
// Content-Lengths over real sockets opens no modal box, fills the error
// list (summed as the console sums them) and counts in the window's title,
// while the moderation window's block and delete take effect. The list
// opens with Ctrl+E and from ListBox1's context menu, and looking at it
// clears the count.
// Runs under QT_QPA_PLATFORM=offscreen (formview_test.cpp makes the
// application).
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/qt/QtErrorView.h"
#include "app/qt/QtFormView.h"
#include "app/qt/QtModerationView.h"
#include "app/qt/qt_support.h"

namespace {

using namespace korimo;
using testing_support::BoxWatcher;
using testing_support::Client;
using testing_support::PostRequest;
using testing_support::WindowTest;

constexpr const char* kSpammer = "127.0.0.2";
constexpr const char* kWriter = "127.0.0.3";
constexpr const char* kFlooder = "127.0.0.4";
constexpr int kFlood = 300;

template <class T>
T* TopLevel() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* t = dynamic_cast<T*>(w)) return t;
  }
  return nullptr;
}

// Every error a list stands for: a report counts one, a summed entry its N.
int ErrorsIn(QListWidget* list) {
  static const QRegularExpression kSummed(QStringLiteral("^(\\d+) 件のエラーが続けて起こりました"));
  int total = 0;
  for (int i = 0; i < list->count(); ++i) {
    const QRegularExpressionMatch m = kSummed.match(list->item(i)->text());
    total += m.hasMatch() ? m.captured(1).toInt() : 1;
  }
  return total;
}

// Looks every few milliseconds for a modal widget or a visible message box.
class ModalSpy {
 public:
  ModalSpy() {
    Timer.setInterval(5);
    QObject::connect(&Timer, &QTimer::timeout, [this] { Look(); });
    Timer.start();
  }
  void Look() {
    if (QApplication::activeModalWidget()) ++Seen;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++Seen;
    }
  }
  int Seen = 0;
  QTimer Timer;
};

class ErrorListTest : public WindowTest {
 protected:
  ErrorListTest() : WindowTest(120) {}
  void SelectLine(QTableWidget* table, const QString& start) {
    for (int row = 0; row < table->rowCount(); ++row) {
      if (table->item(row, 2)->text().startsWith(start)) {
        table->selectRow(row);
        return;
      }
    }
    FAIL() << "no line " << start.toStdString();
  }
  // Ctrl+E typed where the operator types chat lines.
  void CtrlE() { QTest::keyClick(View->findChild<QLineEdit*>("Edit1"), Qt::Key_E, Qt::ControlModifier); }
  // The error list's entry (the second) of ListBox1's context menu.
  QString ContextMenuErrors() { return PickFromListMenu(1); }
  QString Title(int unread) {
    return unread ? QStringLiteral("Korimo サーバ (エラー %1)").arg(unread) : QStringLiteral("Korimo サーバ");
  }
};

TEST_F(ErrorListTest, AFloodOfBadRequestsOpensNoBoxAndModerationGoesOn) {
  Exchange(PostRequest("handle=spam&text=buy"), kSpammer);
  Exchange(PostRequest("handle=ann&text=hello"), kWriter);
  ASSERT_EQ(Form->Chat().Entries().size(), 2u);
  QTest::keyClick(View->findChild<QLineEdit*>("Edit1"), Qt::Key_M, Qt::ControlModifier);
  auto* moderation = TopLevel<TModerationView>();
  ASSERT_NE(moderation, nullptr);
  auto* table = moderation->findChild<QTableWidget*>("ChatLines");

  ModalSpy spy;
  std::atomic<int> unanswered{0}, done{0};
  std::atomic<bool> acted{false};
  std::thread flood([&] {
    for (int i = 0; i < kFlood; ++i) {
      // Half way, the flood waits (bounded) for the operator's actions, so
      // that they surely fall amid it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (i == kFlood / 2 && !acted.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Client c(Port, kFlooder);
      if (c.Connected) {
        c.Send("POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: x\r\n\r\nhandle=z&text=z");
        const std::string answer = c.ReadToEnd();
        if (answer.empty() && !c.TimedOut) unanswered.fetch_add(1);
      }
      done.fetch_add(1);
    }
  });
  // Amid the flood: block the spammer and delete its line, through the
  // moderation window's buttons.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load() >= kFlood / 2; }, 30000));
  SelectLine(table, QStringLiteral("spam> buy"));
  moderation->findChild<QPushButton*>("BlockWriter")->click();
  EXPECT_TRUE(Form->RoomRules().IsBlocked(kSpammer));
  SelectLine(table, QStringLiteral("spam> buy"));
  moderation->findChild<QPushButton*>("DeleteLine")->click();
  EXPECT_EQ(table->rowCount(), 1);
  EXPECT_EQ(Form->Chat().Entries().size(), 1u);
  acted = true;
  const bool flooded = QTest::qWaitFor([&] { return done.load() == kFlood; }, 60000);
  flood.join();
  ASSERT_TRUE(flooded);
  EXPECT_EQ(unanswered.load(), kFlood);

  // Every error is counted in the title; the list, once the summed count
  // is due, stands for all of them.
  EXPECT_TRUE(QTest::qWaitFor([&] { return View->windowTitle() == Title(kFlood); }, 10000))
      << View->windowTitle().toStdString();
  EXPECT_EQ(ContextMenuErrors(), QStringLiteral("エラー一覧..."));
  auto* errors = TopLevel<TErrorView>();
  ASSERT_NE(errors, nullptr);
  EXPECT_TRUE(errors->isVisible());
  auto* list = errors->findChild<QListWidget*>("ErrorList");
  EXPECT_TRUE(QTest::qWaitFor([&] { return ErrorsIn(list) == kFlood; }, 10000)) << ErrorsIn(list);
  EXPECT_LT(list->count(), kFlood / 2) << "not summed";
  EXPECT_EQ(list->item(list->count() - 1)->text(), QStringLiteral("'x' は整数ではありません."));
  EXPECT_EQ(View->windowTitle(), Title(0));
  EXPECT_EQ(spy.Seen, 0) << "a modal box came up";

  // The delete and the block took effect for browsers.
  const std::string page = Exchange("GET /scripts/status.cgi HTTP/1.0\r\n\r\n", kWriter);
  EXPECT_EQ(page.find("buy"), std::string::npos);
  EXPECT_NE(page.find("hello"), std::string::npos);
  Exchange(PostRequest("handle=spam&text=again"), kSpammer);
  ASSERT_EQ(Form->Chat().Entries().size(), 1u);
  spy.Look();
  EXPECT_EQ(spy.Seen, 0);
}

TEST_F(ErrorListTest, OpensWithCtrlEAndFromTheContextMenuAndCountsWhileClosed) {
  // One bad request: counted in the title, no box.
  BoxWatcher boxes;
  EXPECT_EQ(Exchange("GET /scripts/status.cgi HTTP/1.0\r\nContent-Length: 1\x1b[2J\r\n\r\n", kFlooder), "");
  EXPECT_TRUE(QTest::qWaitFor([&] { return View->windowTitle() == Title(1); }, 10000));
  EXPECT_TRUE(boxes.Boxes.empty());

  // Ctrl+E, typed in the operator window.
  CtrlE();
  auto* errors = TopLevel<TErrorView>();
  ASSERT_NE(errors, nullptr);
  EXPECT_TRUE(errors->isVisible());
  auto* list = errors->findChild<QListWidget*>("ErrorList");
  ASSERT_EQ(list->count(), 1);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("'1?[2J' は整数ではありません."));  // masked
  EXPECT_EQ(View->windowTitle(), Title(0));

  // Closed again, a new error counts in the title.
  errors->close();
  Exchange("GET /scripts/status.cgi HTTP/1.0\r\nContent-Length: y\r\n\r\n", kFlooder);
  EXPECT_TRUE(QTest::qWaitFor([&] { return View->windowTitle() == Title(1); }, 10000));
  EXPECT_EQ(ContextMenuErrors(), QStringLiteral("エラー一覧..."));
  EXPECT_TRUE(errors->isVisible());
  EXPECT_EQ(TopLevel<TErrorView>(), errors) << "a second window was made";
  // Within the window of the first, the second is summed: its count comes
  // first once due.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ErrorsIn(list) == 2; }, 10000)) << ErrorsIn(list);
  ASSERT_EQ(list->count(), 2);
  EXPECT_TRUE(list->item(0)->text().startsWith(QStringLiteral("1 件のエラー"))) << list->item(0)->text().toStdString();
  EXPECT_EQ(View->windowTitle(), Title(0));
  EXPECT_TRUE(boxes.Boxes.empty());
  View->close();
  EXPECT_FALSE(errors->isVisible()) << "it closes with the operator window";
}

}  // namespace
