// The join card's widget over a table of interfaces: its list, and its QR
// code grabbed as drawn and read back by zbarimg, as the operator picks
// another address, as Update changes the port, and as the interfaces
// change. Runs under QT_QPA_PLATFORM=offscreen (formview_test.cpp makes
// the application).
#include <net/if.h>

#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/JoinCard.h"
#include "app/qt/QtJoinCard.h"
#include "qr_support.h"

namespace {

using namespace korimo;
using testing_support::DecodeQrImage;
using testing_support::QrScratch;
using Rows = std::vector<std::string>;

constexpr unsigned kUsable = IFF_UP | IFF_RUNNING;

struct Card {
  explicit Card(int port) : View(port, [this] { return JoinHosts(Table, "eth0"); }) {
    View.show();
    List = View.findChild<QListWidget*>("JoinAddresses");
    Code = View.findChild<QWidget*>("JoinQrCode");
    NoNetwork = View.findChild<QLabel*>("JoinNoNetwork");
  }

  Rows Listed() const {
    Rows rows;
    for (int i = 0; i < List->count(); ++i) rows.push_back(List->item(i)->text().toStdString());
    return rows;
  }

  // What the code shows, as a reader sees it in a grab of the widget.
  std::string Scanned() {
    QrScratch scratch;
    std::string path = scratch.File("card.png");
    QPixmap picture = Code->grab();
    // Modules of at least 8 pixels, and never less than 300 pixels in all.
    int modules = TQrCode(View.ChosenAddress()).Width() + 2 * TQrCode::kQuietZone;
    EXPECT_GE(std::min(picture.width(), picture.height()), std::max(300, modules * 8));
    // The quiet zone, white on every side: four modules of 8 pixels or more.
    const QImage image = picture.toImage();
    const int margin = TQrCode::kQuietZone * 8;
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        bool inMargin = x < margin || y < margin || x >= image.width() - margin || y >= image.height() - margin;
        dark += inMargin && image.pixel(x, y) != qRgb(255, 255, 255);
      }
    }
    EXPECT_EQ(dark, 0) << "pixels of the quiet zone that are not white";
    EXPECT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
    std::string text = DecodeQrImage(path);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  std::vector<TInterfaceAddress> Table = {
      {"wlan0", "192.168.1.5", kUsable}, {"eth0", "10.0.0.2", kUsable}, {"lo", "127.0.0.1", kUsable | IFF_LOOPBACK}};
  TJoinCardView View;
  QListWidget* List = nullptr;
  QWidget* Code = nullptr;
  QLabel* NoNetwork = nullptr;
};

TEST(JoinCardView, ShowsTheCodeOfThePickedAddressAtThePortUpdateApplied) {
  Card card(8080);
  ASSERT_TRUE(card.List && card.Code && card.NoNetwork);
  EXPECT_EQ(card.Listed(), (Rows{"http://10.0.0.2:8080/", "http://192.168.1.5:8080/"}));
  EXPECT_EQ(card.Scanned(), "http://10.0.0.2:8080/");  // the default route's, first

  card.List->setCurrentRow(1);
  EXPECT_EQ(card.Scanned(), "http://192.168.1.5:8080/");

  card.View.SetPort(80);
  EXPECT_EQ(card.Listed(), (Rows{"http://10.0.0.2/", "http://192.168.1.5/"}));
  EXPECT_EQ(card.Scanned(), "http://192.168.1.5/");  // still the operator's pick
  EXPECT_FALSE(card.NoNetwork->isVisibleTo(&card.View));
}

TEST(JoinCardView, FollowsTheInterfacesAndSaysWhenThereIsNone) {
  Card card(8000);
  card.List->setCurrentRow(1);
  // The picked address moves down the list: it stays picked.
  card.Table.insert(card.Table.begin(), {"eth0", "10.0.0.3", kUsable});
  card.View.RefreshAddresses();
  EXPECT_EQ(card.Listed(), (Rows{"http://10.0.0.3:8000/", "http://10.0.0.2:8000/", "http://192.168.1.5:8000/"}));
  EXPECT_EQ(card.Scanned(), "http://192.168.1.5:8000/");

  // It goes: the first is picked.
  card.Table.erase(card.Table.begin() + 1);
  card.View.RefreshAddresses();
  EXPECT_EQ(card.Scanned(), "http://10.0.0.3:8000/");

  // None left: the list and the code give way to the plain-text line.
  card.Table = {{"wlan0", "169.254.7.7", kUsable}};
  card.View.RefreshAddresses();
  EXPECT_EQ(card.View.ChosenAddress(), "");
  EXPECT_FALSE(card.List->isVisibleTo(&card.View));
  EXPECT_FALSE(card.Code->isVisibleTo(&card.View));
  EXPECT_TRUE(card.NoNetwork->isVisibleTo(&card.View));
  EXPECT_EQ(card.NoNetwork->textFormat(), Qt::PlainText);
  EXPECT_EQ(card.NoNetwork->text().toStdString(), "参加に使えるネットワークがありません");

  card.Table = {{"eth0", "192.168.0.9", kUsable}};
  card.View.RefreshAddresses();
  EXPECT_FALSE(card.NoNetwork->isVisibleTo(&card.View));
  EXPECT_EQ(card.Scanned(), "http://192.168.0.9:8000/");
}

}  // namespace
