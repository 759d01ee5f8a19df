// The moderation window over a running listener: opening it from the
// operator window (whose size and controls stay as they were), its table of
// lines with their addresses kept in step with the log, deleting a line and
// blocking its writer from the selection, blocking by address, and the
// rules of the room, each checked through the model and through browsers
// posting from 127.0.0.2 and 127.0.0.3, and the count of live pages.
// Runs under QT_QPA_PLATFORM=offscreen (formview_test.cpp makes the
// application).
//
// docs/moderation.png is made by scripts/moderation-screenshot.sh, which
// runs ModerationPicture.* under Xvfb with KORIMO_MODERATION_PICTURE set.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/qt/QtFormView.h"
#include "app/qt/QtModerationView.h"
#include "app/qt/qt_support.h"
#include "form_support.h"

namespace {

using namespace korimo;
using testing_support::BoxWatcher;
using testing_support::Client;
using testing_support::FreePort;
using testing_support::NineOhFive;
using testing_support::PostRequest;
using testing_support::Watchdog;
using testing_support::WindowTest;

constexpr const char* kWriterA = "127.0.0.2";
constexpr const char* kWriterB = "127.0.0.3";

// A form field as a browser sends it: Shift-JIS, every byte percent-encoded.
std::string FormField(const std::string& utf8) {
  std::string out;
  char hex[4];
  for (unsigned char c : Sjis(utf8)) {
    snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

class ModerationTest : public WindowTest {
 protected:
  // The moderation window, once opened.
  TModerationView* Window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* m = dynamic_cast<TModerationView*>(w)) return m;
    }
    return nullptr;
  }
  void Open() {
    View->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(View.get(), 5000));
    QTest::keyClick(View->findChild<QLineEdit*>("Edit1"), Qt::Key_M, Qt::ControlModifier);
    ASSERT_NE(Window(), nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Window(), 5000));
  }
  template <class T>
  T* In(const char* name) {
    T* w = Window() ? Window()->findChild<T*>(name) : nullptr;
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QTableWidget* Table() { return In<QTableWidget>("ChatLines"); }
  QListWidget* ListBox1() { return View->findChild<QListWidget*>("ListBox1"); }

  // A browser's post (ASCII or UTF-8 handle and text); true when it added
  // a line.
  bool Post(const char* from, const std::string& handle, const std::string& text) {
    const size_t before = Form->Chat().Entries().size();
    const std::uint64_t last = before ? Form->Chat().Entries().back().Id : 0;
    std::string answer = Exchange(PostRequest("handle=" + FormField(handle) + "&text=" + FormField(text) + "&color="),
                                  from);
    EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
    std::vector<TChatEntry> entries = Form->Chat().Entries();
    return !entries.empty() && entries.back().Id != last;
  }
  // The chat as a browser loads it.
  std::string ChatPage() { return Exchange("GET /scripts/status.cgi HTTP/1.0\r\n\r\n"); }
  // Selects the row of the line whose text starts with `start`.
  void SelectLine(const std::string& start) {
    for (int row = 0; row < Table()->rowCount(); ++row) {
      if (Table()->item(row, 2)->text().startsWith(QString::fromStdString(start))) {
        Table()->selectRow(row);
        return;
      }
    }
    FAIL() << "no line " << start;
  }
  // The table, the log and ListBox1 hold the same lines.
  void ExpectInStep() {
    std::vector<TChatEntry> entries = Form->Chat().Entries();
    ASSERT_EQ(Table()->rowCount(), static_cast<int>(entries.size()));
    ASSERT_EQ(ListBox1()->count(), static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(i);
      const int row = static_cast<int>(i);
      EXPECT_EQ(Table()->item(row, 0)->text().toStdString(), std::to_string(entries[i].Id));
      EXPECT_EQ(Table()->item(row, 1)->text().toStdString(), entries[i].Address.empty() ? "-" : entries[i].Address);
      EXPECT_EQ(Table()->item(row, 2)->text().toStdString(), Utf8FromSjis(MaskControlBytes(entries[i].Text)));
      EXPECT_EQ(Table()->item(row, 2)->text(), ListBox1()->item(row)->text());
    }
  }
};

// Each child of the operator window with its place, and the window's size.
std::map<QString, QRect> Layout(QWidget* window) {
  std::map<QString, QRect> places{{QStringLiteral("(window)"), QRect(QPoint(), window->size())}};
  for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) places[w->objectName()] = w->geometry();
  return places;
}

TEST_F(ModerationTest, OpensFromTheShortcutAndTheContextMenuAndLeavesTheOperatorWindowAsItWas) {
  const std::map<QString, QRect> before = Layout(View.get());
  auto* edit1 = View->findChild<QLineEdit*>("Edit1");
  QTest::keyClicks(edit1, "hi");

  // Ctrl+M, typed where the operator types chat lines.
  ASSERT_EQ(Window(), nullptr);
  QTest::keyClick(edit1, Qt::Key_M, Qt::ControlModifier);
  TModerationView* window = Window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Korimo 管理"));
  EXPECT_NE(window->minimumSize(), window->maximumSize()) << "not resizable";
  EXPECT_EQ(edit1->text(), "hi");
  window->close();

  // ListBox1's context menu: its first entry (the error list's is the
  // second).
  EXPECT_EQ(PickFromListMenu(0), QStringLiteral("モデレーション..."));
  EXPECT_EQ(Window(), window) << "a second window was made";
  EXPECT_TRUE(window->isVisible());

  // The operator window: same size, same controls in the same places.
  EXPECT_EQ(Layout(View.get()), before);
  EXPECT_EQ(View->minimumSize(), QSize(470, 253));
  EXPECT_EQ(View->maximumSize(), QSize(470, 253));

  // Update on another port: the join card follows it.
  auto* card = In<QListWidget>("JoinAddresses");
  ASSERT_EQ(card->count(), 1);
  EXPECT_EQ(card->item(0)->text().toStdString(), "http://192.168.1.20:" + std::to_string(Port) + "/");
  const int port = FreePort();
  View->findChild<QLineEdit*>("PortNo")->setText(QString::number(port));
  View->findChild<QPushButton*>("ButtonRestart")->click();
  ASSERT_TRUE(Form->ServerSocket1().Active());
  EXPECT_EQ(card->item(0)->text().toStdString(), "http://192.168.1.20:" + std::to_string(port) + "/");

  // It closes with the operator window.
  View->close();
  EXPECT_FALSE(window->isVisible());
}

TEST_F(ModerationTest, TableShowsEachLineWithItsIdAndAddressInStepWithTheLog) {
  // Lines from before the opening, and after it; a control byte, and
  // markup, which the table shows as text.
  ASSERT_TRUE(Post(kWriterA, "anna", "early"));
  Open();
  Form->SetEdit1Text(Sjis("ようこそ"));
  Form->ButtonAddClick();
  ASSERT_TRUE(Post(kWriterB, "ben", std::string("bell\x07") + "<b>bold</b>"));
  ASSERT_TRUE(Post(kWriterA, "anna", "late"));
  ExpectInStep();
  std::vector<std::string> addresses;
  for (int row = 0; row < Table()->rowCount(); ++row) addresses.push_back(Table()->item(row, 1)->text().toStdString());
  EXPECT_EQ(addresses, (std::vector<std::string>{kWriterA, "-", kWriterB, kWriterA}));
  EXPECT_EQ(Table()->item(2, 2)->text(), "ben> bell?<b>bold</b> (09:05)");
  for (QLabel* label : Window()->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }

  // The actions follow the selection: none, the operator's line (no writer
  // to block), a browser's.
  auto* remove = In<QPushButton>("DeleteLine");
  auto* blockWriter = In<QPushButton>("BlockWriter");
  EXPECT_FALSE(remove->isEnabled());
  EXPECT_FALSE(blockWriter->isEnabled());
  Table()->selectRow(1);
  EXPECT_TRUE(remove->isEnabled());
  EXPECT_FALSE(blockWriter->isEnabled());
  Table()->selectRow(2);
  EXPECT_TRUE(remove->isEnabled());
  EXPECT_TRUE(blockWriter->isEnabled());

  // At the cap the oldest row goes with the oldest line; the selection
  // stays with its line. Clear empties the table.
  Form->Chat().SetMaxLines(3);
  ASSERT_TRUE(Post(kWriterB, "ben", "newest"));
  ExpectInStep();
  ASSERT_EQ(Table()->rowCount(), 4);
  EXPECT_EQ(Table()->item(0, 1)->text(), "-");
  EXPECT_TRUE(Table()->item(3, 2)->text().startsWith("ben> newest"));
  ASSERT_FALSE(Table()->selectedItems().isEmpty());
  EXPECT_TRUE(Table()->item(Table()->selectedItems()[0]->row(), 2)->text().startsWith("ben> bell"));
  // A selected line that goes takes the selection with it.
  Table()->selectRow(0);
  ASSERT_TRUE(Post(kWriterB, "ben", "one more"));
  EXPECT_TRUE(Table()->selectedItems().isEmpty());
  EXPECT_FALSE(remove->isEnabled());
  View->findChild<QPushButton*>("ButtonClr")->click();
  ExpectInStep();
  EXPECT_FALSE(remove->isEnabled());
}

TEST_F(ModerationTest, DeletesTheSelectedLineAndBlocksItsWriter) {
  ASSERT_TRUE(Post(kWriterA, "spammer", "buy now"));
  ASSERT_TRUE(Post(kWriterB, "ben", "hello"));
  ASSERT_TRUE(Post(kWriterA, "spammer", "buy again"));
  Open();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Window(), 5000));

  // Select, then Delete: gone from the log, both lists and the next load.
  SelectLine("spammer> buy now");
  Table()->setFocus();
  QTest::keyClick(Table(), Qt::Key_Delete);
  ExpectInStep();
  EXPECT_EQ(Form->Chat().Entries().size(), 2u);
  std::string page = ChatPage();
  EXPECT_EQ(page.find("buy now"), std::string::npos) << page;
  EXPECT_NE(page.find("buy again"), std::string::npos) << page;
  EXPECT_NE(page.find("hello"), std::string::npos) << page;
  EXPECT_FALSE(In<QPushButton>("DeleteLine")->isEnabled()) << "a line is still selected";

  // The button deletes too.
  SelectLine("spammer> buy again");
  In<QPushButton>("DeleteLine")->click();
  ExpectInStep();
  EXPECT_EQ(ChatPage().find("buy again"), std::string::npos);

  // Block the writer of a selected line: that address adds no line, the
  // other one does.
  ASSERT_TRUE(Post(kWriterA, "spammer", "third"));
  SelectLine("spammer> third");
  In<QPushButton>("BlockWriter")->click();
  EXPECT_TRUE(Form->RoomRules().IsBlocked(kWriterA));
  auto* blocked = In<QListWidget>("BlockedList");
  ASSERT_EQ(blocked->count(), 1);
  EXPECT_EQ(blocked->item(0)->text(), kWriterA);
  EXPECT_FALSE(Post(kWriterA, "spammer", "blocked post"));
  EXPECT_TRUE(Post(kWriterB, "ben", "still here"));
  ExpectInStep();

  // By address: unblock A, block B.
  auto* address = In<QLineEdit>("BlockAddress");
  blocked->setCurrentRow(0);
  EXPECT_EQ(address->text(), kWriterA);  // picked from the list
  In<QPushButton>("UnblockButton")->click();
  EXPECT_EQ(blocked->count(), 0);
  address->setText(kWriterB);
  In<QPushButton>("BlockButton")->click();
  EXPECT_EQ(Form->RoomRules().Blocked(), std::vector<std::string>{kWriterB});
  EXPECT_TRUE(Post(kWriterA, "spammer", "back"));
  EXPECT_FALSE(Post(kWriterB, "ben", "now blocked"));

  // What the model refuses goes to the error report, and changes nothing.
  BoxWatcher boxes;
  address->setText("300.1.2.3");
  In<QPushButton>("BlockButton")->click();
  address->setText(kWriterA);
  In<QPushButton>("UnblockButton")->click();
  ASSERT_EQ(boxes.Boxes.size(), 2u);
  EXPECT_EQ(boxes.Boxes[0].Text.toStdString(),
            Utf8FromSjis(ErrorReportText(Sjis("'300.1.2.3' は IPv4 アドレスではありません"))));
  EXPECT_EQ(boxes.Boxes[1].Text.toStdString(),
            Utf8FromSjis(ErrorReportText(Sjis("127.0.0.2 はブロックされていません"))));
  EXPECT_EQ(boxes.Boxes[0].Format, Qt::PlainText);
  EXPECT_EQ(Form->RoomRules().Blocked(), std::vector<std::string>{kWriterB});
  EXPECT_EQ(blocked->count(), 1);
}

TEST_F(ModerationTest, TheFloodRuleIsSetFromItsTwoFields) {
  Open();
  auto* lines = In<QSpinBox>("FloodLines");
  auto* seconds = In<QSpinBox>("FloodSeconds");
  EXPECT_EQ(lines->value(), 0);  // off, as the model has it
  EXPECT_FALSE(seconds->isEnabled());
  EXPECT_EQ(lines->maximum(), kMaxFloodLines);
  EXPECT_EQ(seconds->maximum(), kMaxFloodSeconds);
  lines->setValue(2);
  seconds->setValue(600);
  EXPECT_TRUE(seconds->isEnabled());
  EXPECT_EQ(Form->RoomRules().Flood(), (TFloodRule{2, 600}));
  EXPECT_TRUE(Post(kWriterA, "anna", "1"));
  EXPECT_TRUE(Post(kWriterA, "anna", "2"));
  EXPECT_FALSE(Post(kWriterA, "anna", "3"));
  EXPECT_TRUE(Post(kWriterB, "ben", "1"));
  lines->setValue(0);
  EXPECT_FALSE(Form->RoomRules().Flood().On());
  EXPECT_TRUE(Post(kWriterA, "anna", "3"));
  // Set elsewhere (the console), it shows on the next opening.
  Window()->close();
  Form->SetFlood({5, 30});
  Open();
  EXPECT_EQ(lines->value(), 5);
  EXPECT_EQ(seconds->value(), 30);
}

TEST_F(ModerationTest, RulesOfTheRoomShowAsTheyAreAndTakeEffectAtOnce) {
  // Opened, it shows the rules the model has (set at start-up, say).
  Form->RoomRules().SetSlowSeconds(30);
  Form->RoomRules().SetMarkup(TMarkup::Text);
  Form->RoomRules().Block("10.0.0.9");
  Open();
  auto* slow = In<QSpinBox>("SlowSeconds");
  auto* readOnly = In<QCheckBox>("ReadOnly");
  auto* markup = In<QComboBox>("Markup");
  EXPECT_EQ(slow->value(), 30);
  EXPECT_EQ(slow->maximum(), kMaxSlowSeconds);
  EXPECT_FALSE(readOnly->isChecked());
  EXPECT_EQ(markup->currentData().toInt(), static_cast<int>(TMarkup::Text));
  ASSERT_EQ(In<QListWidget>("BlockedList")->count(), 1);

  // Slow mode, typed: a second line of one address within the time is
  // refused, another address is not.
  slow->setFocus();
  slow->selectAll();
  QTest::keyClicks(slow, "600");
  EXPECT_EQ(Form->RoomRules().SlowSeconds(), 600);
  EXPECT_TRUE(Post(kWriterA, "anna", "first"));
  EXPECT_FALSE(Post(kWriterA, "anna", "second"));
  EXPECT_TRUE(Post(kWriterB, "ben", "first"));
  slow->selectAll();
  QTest::keyClick(slow, Qt::Key_0);
  EXPECT_EQ(Form->RoomRules().SlowSeconds(), 0);
  EXPECT_TRUE(Post(kWriterA, "anna", "second"));

  // Markup as text: a post's tags are served as characters.
  ASSERT_TRUE(Post(kWriterA, "<i>anna</i>", "<b>bold</b>"));
  std::string page = ChatPage();
  EXPECT_NE(page.find("&lt;i&gt;anna&lt;/i&gt;> &lt;b&gt;bold&lt;/b&gt; (09:05)"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>bold"), std::string::npos) << page;
  EXPECT_EQ(Table()->item(Table()->rowCount() - 1, 2)->text(),
            "&lt;i&gt;anna&lt;/i&gt;> &lt;b&gt;bold&lt;/b&gt; (09:05)");
  // As typed, then simple formatting: each choice takes effect with the
  // next post.
  markup->setCurrentIndex(markup->findData(static_cast<int>(TMarkup::Html)));
  EXPECT_EQ(Form->RoomRules().Markup(), TMarkup::Html);
  ASSERT_TRUE(Post(kWriterA, "anna", "<b>html</b><img src=x>"));
  EXPECT_NE(ChatPage().find("anna> <b>html</b><img src=x>"), std::string::npos);
  markup->setCurrentIndex(markup->findData(static_cast<int>(TMarkup::Simple)));
  EXPECT_EQ(Form->RoomRules().Markup(), TMarkup::Simple);
  ASSERT_TRUE(Post(kWriterA, "anna", "<b>simple</b><img src=x>"));
  EXPECT_NE(ChatPage().find("anna> <b>simple</b>&lt;img src=x>"), std::string::npos);
  markup->setCurrentIndex(markup->findData(static_cast<int>(TMarkup::Text)));
  EXPECT_EQ(Form->RoomRules().Markup(), TMarkup::Text);

  // Read-only: browsers add nothing, the operator still does.
  readOnly->click();
  EXPECT_TRUE(Form->RoomRules().ReadOnly());
  EXPECT_FALSE(Post(kWriterB, "ben", "locked out"));
  View->findChild<QLineEdit*>("Edit1")->setText("announcement");
  View->findChild<QPushButton*>("ButtonAdd")->click();
  EXPECT_TRUE(Form->Chat().Entries().back().Text.starts_with(TFormTest::OperatorPrefix() + "announcement"));
  readOnly->click();
  EXPECT_FALSE(Form->RoomRules().ReadOnly());
  EXPECT_TRUE(Post(kWriterB, "ben", "back in"));

  // Opened again, it shows what changed meanwhile elsewhere.
  Window()->close();
  Form->RoomRules().SetReadOnly(true);
  Form->RoomRules().Unblock("10.0.0.9");
  Open();
  EXPECT_TRUE(readOnly->isChecked());
  EXPECT_EQ(In<QListWidget>("BlockedList")->count(), 0);
}

// The count of live pages follows pages opening and closing, read by the
// window's own timer while it is shown, no more than once a second.
TEST_F(ModerationTest, ShowsHowManyPagesFollowTheRoom) {
  Open();
  auto* reading = In<QLabel>("Reading");
  auto* timer = In<QTimer>("ReadersTimer");
  EXPECT_EQ(reading->text(), QStringLiteral("読んでいる人: 0"));
  EXPECT_TRUE(timer->isActive());
  EXPECT_GE(timer->interval(), 1000);
  const std::string request = "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto first = std::make_unique<Client>(Port, kWriterA);
  Client second(Port, kWriterB);
  first->Send(request, false);
  second.Send(request, false);
  EXPECT_TRUE(QTest::qWaitFor([&] { return reading->text() == QStringLiteral("読んでいる人: 2"); }, 20000))
      << reading->text().toStdString();
  first.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return reading->text() == QStringLiteral("読んでいる人: 1"); }, 20000))
      << reading->text().toStdString();
  // Hidden, it reads nothing.
  Window()->hide();
  EXPECT_FALSE(timer->isActive());
}

// --- the picture of the window ---

// A few lines from two browsers and the operator, one selected, beside a
// join card; with KORIMO_MODERATION_PICTURE set, the picture is saved there.
TEST(ModerationPicture, ShowsASelectedLinesAddressAndTheJoinCard) {
  Watchdog dog(60);
  const int port = 8080;
  TFormTest form(testing_support::TestSettings(port), false, NineOhFive);
  TFormTestView view(form, -1, [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5"}; });
  form.AddChatLine(Sjis("さくら> みなさん、こんばんは"), "192.168.1.31");
  form.AddChatLine(Sjis("けん> 今日の資料はどこですか？"), "192.168.1.47");
  form.AddChatLine(Sjis("管理者> 資料は共有フォルダにあります"));
  form.AddChatLine(Sjis("けん> 無料プレゼント！今すぐ http://example.invalid/ へ"), "192.168.1.47");
  form.AddChatLine(Sjis("さくら> ありがとうございます"), "192.168.1.31");
  form.RoomRules().SetSlowSeconds(10);
  form.RoomRules().SetMarkup(TMarkup::Text);
  form.RoomRules().Block("192.168.1.66");
  view.show();
  view.OpenModeration();
  TModerationView* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* m = dynamic_cast<TModerationView*>(w)) window = m;
  }
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 5000));
  auto* table = window->findChild<QTableWidget*>("ChatLines");
  table->selectRow(3);
  table->setFocus();
  window->findChild<QLineEdit*>("BlockAddress")->setText("192.168.1.47");

  QFontMetrics metrics(table->font());
  for (int row = 0; row < table->rowCount(); ++row) {
    for (QChar ch : table->item(row, 2)->text())
      EXPECT_TRUE(metrics.inFont(ch)) << "no glyph for U+" << std::hex << static_cast<unsigned>(ch.unicode());
  }
  EXPECT_EQ(table->item(3, 1)->text(), "192.168.1.47");
  QPixmap picture = window->grab();
  if (const char* path = getenv("KORIMO_MODERATION_PICTURE")) {
    EXPECT_TRUE(picture.save(QString::fromLocal8Bit(path), "PNG"));
  }
}

}  // namespace
