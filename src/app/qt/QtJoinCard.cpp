/*
 * Shows the join addresses for the listener's port as a list and draws the QR code of the picked
 * one. The host source is asked at construction and at each refresh, and the picked host is found
 * again by its text. Every rebuild of the list goes through ShowAddresses, which picks a row with
 * the list's signals blocked and then draws the code once. TQrCodeView holds the code and scales
 * it to whole pixels per module.
 */
#include "app/qt/QtJoinCard.h"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "base/SysUtils.h"

namespace korimo {

namespace {

// A module of at least this many pixels, and a side of at least this many:
// a projected code stays large enough to scan from the back of a room.
constexpr int kMinModulePixels = 8;
constexpr int kMinCodePixels = 300;

// A label that shows its Shift-JIS text converted, as plain text, never as markup.
QLabel* PlainLabel(QWidget* parent, const char* name, const std::string& sjis) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(Utf8FromSjis(sjis)));
  return label;
}

}  // namespace

// The code drawn as large as the widget allows, in whole pixels per
// module, black on white, the quiet zone included.
class TQrCodeView : public QWidget {
 public:
  explicit TQrCodeView(QWidget* parent) : QWidget(parent) { setObjectName("JoinQrCode"); }

  // The minimum side gives each module at least kMinModulePixels: with 50 modules, quiet zones
  // included, the side is max(300, 400) = 400.
  void SetText(const std::string& text) {
    Code.emplace(text);
    int side = std::max(kMinCodePixels, Modules() * kMinModulePixels);
    setMinimumSize(side, side);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (!Code) return;
    // Whole pixels per module from the shorter side, never below 1: a 420-pixel side over 50
    // modules gives 8, so a 400-pixel square is centred with 10 pixels spare on each side.
    int module = std::max(1, std::min(width(), height()) / Modules());
    int side = module * Modules();
    QPoint origin((width() - side) / 2, (height() - side) / 2);
    // The quiet zone stays white: the dark modules start kQuietZone modules in from the centred
    // square's corner.
    origin += QPoint(module, module) * TQrCode::kQuietZone;
    for (int y = 0; y < Code->Width(); ++y) {
      for (int x = 0; x < Code->Width(); ++x) {
        if (Code->Dark(x, y)) painter.fillRect(QRect(origin + QPoint(x, y) * module, QSize(module, module)), Qt::black);
      }
    }
  }

 private:
  // Reads Code; both callers call it only once Code holds a value.
  int Modules() const { return Code->Width() + 2 * TQrCode::kQuietZone; }

  std::optional<TQrCode> Code;
};

// The code takes the layout's stretch; RefreshAddresses asks the host source and fills the list,
// which picks the first row at start.
TJoinCardView::TJoinCardView(int port, TJoinHostSource hosts, QWidget* parent)
    : QWidget(parent), Hosts(std::move(hosts)), Port(port) {
  setObjectName("JoinCard");
  Title = PlainLabel(this, "JoinTitle", JoinCardTitle());
  List = new QListWidget(this);
  List->setObjectName("JoinAddresses");
  Code = new TQrCodeView(this);
  NoNetwork = PlainLabel(this, "JoinNoNetwork", NoJoinNetworkText());

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Title);
  layout->addWidget(List);
  layout->addWidget(Code, 1);
  layout->addWidget(NoNetwork);
  layout->addStretch();
  // The list's own row changes redraw the code; rebuilds in ShowAddresses block this and draw the
  // code themselves.
  connect(List, &QListWidget::currentRowChanged, this, [this] { ShowCode(); });
  RefreshAddresses();
}

// Rebuilds the rows with the new port in every address, keeping the current row index.
void TJoinCardView::SetPort(int port) {
  Port = port;
  ShowAddresses(List->currentRow());
}

void TJoinCardView::RefreshAddresses() {
  int row = List->currentRow();
  // The host of the current row, by its text, so it can be found again in the new list; no valid
  // row means nothing picked.
  std::string picked = row >= 0 && row < static_cast<int>(Offered.size()) ? Offered[row] : "";
  Offered = Hosts();
  auto found = std::find(Offered.begin(), Offered.end(), picked);
  // A host no longer offered falls back to row 0.
  ShowAddresses(found == Offered.end() ? 0 : static_cast<int>(found - Offered.begin()));
}

std::string TJoinCardView::ChosenAddress() const {
  int row = List->currentRow();
  // A missing or out-of-range row gives an empty string, which ShowCode takes as no code to draw.
  return row >= 0 && row < static_cast<int>(Offered.size()) ? JoinUrl(Offered[row], Port) : "";
}

void TJoinCardView::ShowAddresses(int pick) {
  {
    // Signals stay off while the list is rebuilt: clear and setCurrentRow would each run ShowCode
    // on a half-built list.
    QSignalBlocker quiet(List);
    List->clear();
    for (const std::string& host : Offered) List->addItem(QString::fromStdString(JoinUrl(host, Port)));
    // The pick is clamped into range, so a SetPort made with no current row (-1) picks the first
    // address.
    if (!Offered.empty()) List->setCurrentRow(std::clamp(pick, 0, static_cast<int>(Offered.size()) - 1));
  }
  // With no host offered, the notice replaces both the list and the code.
  bool none = Offered.empty();
  List->setVisible(!none);
  Code->setVisible(!none);
  NoNetwork->setVisible(none);
  ShowCode();
}

void TJoinCardView::ShowCode() {
  std::string address = ChosenAddress();
  // An empty address leaves the last code as it was; ShowAddresses hides it when nothing is
  // offered.
  if (!address.empty()) Code->SetText(address);
}

}  // namespace korimo
