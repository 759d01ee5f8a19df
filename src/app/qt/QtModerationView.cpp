/*
 * Builds the moderation window over TFormTest: a table of chat lines with delete and block-writer
 * actions, a box for blocking addresses by hand, the room rules, a live reader count and the join
 * card. The table follows the chat through ChatChanged, which the operator window forwards to it.
 * Rule widgets write to the model on each change, and ShowRules writes the model's values back
 * with each widget's signals blocked, so showing them does not send them again. Operator actions
 * run under Guarded, which sends a failure to the error report and redraws the rules from the
 * model.
 */
#include "app/qt/QtModerationView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "app/model/ErrorReport.h"
#include "app/qt/QtFormView.h"
#include "app/qt/QtJoinCard.h"
#include "base/Limits.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {
namespace {

constexpr int kFontPixels = 14;
constexpr int kStartWidth = 960;
constexpr int kStartHeight = 600;

// Table columns in order; kColumns is their count and sizes the table.
enum Column { kIdColumn, kAddressColumn, kLineColumn, kColumns };

// Shift-JIS from the model, shown; a client's line with control bytes as '?'.
QString Display(const std::string& sjis) { return QString::fromStdString(Utf8FromSjis(sjis)); }
// Control bytes become '?' before conversion, so a client's line stays on one row.
QString DisplayLine(const std::string& sjis) { return Display(MaskControlBytes(sjis)); }

// Plain text format, so no text given here is ever taken as markup.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// Not auto-default: a focused button does not become the window's default button.
QPushButton* AddButton(QWidget* parent, const char* name, const QString& text) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  return button;
}

// Cells are selectable and enabled but never editable, so a shown line cannot be changed in place.
QTableWidgetItem* Cell(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  return item;
}

}  // namespace

TModerationView::TModerationView(TFormTest& form, TJoinHostSource hosts) : QWidget(nullptr), Form(form) {
  setObjectName("Moderation");
  setWindowTitle(QStringLiteral("Korimo 管理"));
  QFont font = TFormTestView::WindowFont();
  font.setPixelSize(kFontPixels);
  setFont(font);

  // The lines, and the actions on the selected one.
  Table = new QTableWidget(0, kColumns, this);
  Table->setObjectName("ChatLines");
  Table->setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("アドレス"), QStringLiteral("行")});
  Table->verticalHeader()->hide();
  // The ID and address columns fit their content; the line column takes the rest of the width.
  Table->horizontalHeader()->setSectionResizeMode(kIdColumn, QHeaderView::ResizeToContents);
  Table->horizontalHeader()->setSectionResizeMode(kAddressColumn, QHeaderView::ResizeToContents);
  Table->horizontalHeader()->setStretchLastSection(true);
  // Whole rows, one at a time: Selected reads the row of the first selected item.
  Table->setSelectionBehavior(QAbstractItemView::SelectRows);
  Table->setSelectionMode(QAbstractItemView::SingleSelection);
  Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  Table->setWordWrap(false);
  // The filter catches the Delete key in the table (see eventFilter).
  Table->installEventFilter(this);
  DeleteButton = AddButton(this, "DeleteLine", QStringLiteral("削除"));
  BlockWriterButton = AddButton(this, "BlockWriter", QStringLiteral("書き手をブロック"));

  auto* lineActions = new QHBoxLayout;
  lineActions->addWidget(DeleteButton);
  lineActions->addWidget(BlockWriterButton);
  lineActions->addStretch();

  // Blocking by address.
  auto* blocking = new QGroupBox(QStringLiteral("ブロック"), this);
  AddressEdit = new QLineEdit(blocking);
  AddressEdit->setObjectName("BlockAddress");
  AddressEdit->setPlaceholderText(QStringLiteral("192.168.1.23"));
  auto* blockButton = AddButton(blocking, "BlockButton", QStringLiteral("ブロック"));
  auto* unblockButton = AddButton(blocking, "UnblockButton", QStringLiteral("解除"));
  BlockedList = new QListWidget(blocking);
  BlockedList->setObjectName("BlockedList");
  // About five text rows high.
  BlockedList->setMaximumHeight(5 * fontMetrics().height());
  auto* addressRow = new QHBoxLayout;
  addressRow->addWidget(PlainLabel(QStringLiteral("アドレス："), blocking));
  addressRow->addWidget(AddressEdit, 1);
  addressRow->addWidget(blockButton);
  addressRow->addWidget(unblockButton);
  auto* blockingLayout = new QVBoxLayout(blocking);
  blockingLayout->addLayout(addressRow);
  blockingLayout->addWidget(PlainLabel(QStringLiteral("ブロック中のアドレス："), blocking));
  blockingLayout->addWidget(BlockedList);

  // The rules of the room.
  auto* rules = new QGroupBox(QStringLiteral("部屋の設定"), this);
  Slow = new QSpinBox(rules);
  Slow->setObjectName("SlowSeconds");
  // Zero shows as the special text, meaning off.
  Slow->setRange(0, kMaxSlowSeconds);
  Slow->setSpecialValueText(QStringLiteral("オフ"));
  // The flood rule: lines (0: off) in seconds.
  FloodLines = new QSpinBox(rules);
  FloodLines->setObjectName("FloodLines");
  FloodLines->setRange(0, kMaxFloodLines);
  FloodLines->setSpecialValueText(QStringLiteral("オフ"));
  FloodSeconds = new QSpinBox(rules);
  FloodSeconds->setObjectName("FloodSeconds");
  // Seconds start at 1, so a flood rule built from the boxes never has zero seconds.
  FloodSeconds->setRange(1, kMaxFloodSeconds);
  FloodSeconds->setValue(kDefaultFloodSeconds);
  auto* flood = new QHBoxLayout;
  flood->addWidget(FloodLines);
  flood->addWidget(PlainLabel(QStringLiteral("行 ／"), rules));
  flood->addWidget(FloodSeconds);
  flood->addWidget(PlainLabel(QStringLiteral("秒 (同じアドレスから)"), rules));
  ReadOnly = new QCheckBox(QStringLiteral("読み取り専用 (ブラウザからの投稿を受け付けない)"), rules);
  ReadOnly->setObjectName("ReadOnly");
  Markup = new QComboBox(rules);
  Markup->setObjectName("Markup");
  // Each item carries its TMarkup value as data; ShowRules finds an item by that value, not by its
  // position.
  Markup->addItem(QStringLiteral("簡単な書式だけ (太字・斜体・下線・取消線・色)"), static_cast<int>(TMarkup::Simple));
  Markup->addItem(QStringLiteral("書かれたとおり (HTML)"), static_cast<int>(TMarkup::Html));
  Markup->addItem(QStringLiteral("文字として表示"), static_cast<int>(TMarkup::Text));
  auto* rulesLayout = new QFormLayout(rules);
  rulesLayout->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
  rulesLayout->addRow(PlainLabel(QStringLiteral("低速モード (秒)："), rules), Slow);
  rulesLayout->addRow(PlainLabel(QStringLiteral("連投の制限："), rules), flood);
  rulesLayout->addRow(ReadOnly);
  rulesLayout->addRow(PlainLabel(QStringLiteral("投稿のマークアップ："), rules), Markup);

  // How many pages follow the live room.
  Reading = PlainLabel(QString(), this);
  Reading->setObjectName("Reading");
  ReadersTimer = new QTimer(this);
  ReadersTimer->setObjectName("ReadersTimer");
  // While the window is shown, the reader count is redrawn at this interval; showEvent and
  // hideEvent start and stop the timer.
  ReadersTimer->setInterval(kReadersShowMs);
  auto* heading = new QHBoxLayout;
  heading->addWidget(PlainLabel(QStringLiteral("チャットの行"), this));
  heading->addStretch();
  heading->addWidget(Reading);

  auto* left = new QVBoxLayout;
  left->addLayout(heading);
  left->addWidget(Table, 1);
  left->addLayout(lineActions);
  left->addWidget(blocking);
  left->addWidget(rules);

  // The join card, to be shown to the room.
  JoinCard = new TJoinCardView(Form.ServerSocket1().Port(), std::move(hosts), this);
  auto* refresh = AddButton(this, "RefreshJoinCard", QStringLiteral("アドレスを再取得"));
  auto* right = new QVBoxLayout;
  right->addWidget(JoinCard, 1);
  right->addWidget(refresh, 0, Qt::AlignLeft);

  auto* layout = new QHBoxLayout(this);
  // The left and right columns share the width 3:2.
  layout->addLayout(left, 3);
  layout->addLayout(right, 2);
  resize(kStartWidth, kStartHeight);

  // Rows for the entries the log holds now; every later change arrives through ChatChanged.
  for (const TChatEntry& entry : Form.Chat().Entries()) AddRow(entry);
  ShowSelection();
  ShowRules();
  ShowReaders();

  connect(ReadersTimer, &QTimer::timeout, this, [this] { ShowReaders(); });
  connect(Table, &QTableWidget::itemSelectionChanged, this, [this] { ShowSelection(); });
  connect(DeleteButton, &QPushButton::clicked, this, [this] { DeleteClick(); });
  connect(BlockWriterButton, &QPushButton::clicked, this, [this] { BlockWriterClick(); });
  connect(blockButton, &QPushButton::clicked, this, [this] { BlockClick(); });
  connect(unblockButton, &QPushButton::clicked, this, [this] { UnblockClick(); });
  connect(AddressEdit, &QLineEdit::returnPressed, this, [this] { BlockClick(); });
  // Picking a blocked address copies it into the edit, ready for Unblock; an empty text leaves the
  // edit as it is.
  connect(BlockedList, &QListWidget::currentTextChanged, this, [this](const QString& address) {
    if (!address.isEmpty()) AddressEdit->setText(address);
  });
  // A setter that throws makes Guarded redraw the rules, so the box goes back to the model's
  // value.
  connect(Slow, &QSpinBox::valueChanged, this, [this](int seconds) { Guarded([&] { Form.SetSlowSeconds(seconds); }); });
  const auto floodChanged = [this] {
    const int lines = FloodLines->value();
    // Either box sends the whole rule: zero lines sends a default TFloodRule (off); 5 lines and 10
    // seconds sends TFloodRule{5, 10}.
    Guarded([&] { Form.SetFlood(lines == 0 ? TFloodRule{} : TFloodRule{lines, FloodSeconds->value()}); });
    // Greyed while off, the seconds box keeps its value for when the rule is turned on again.
    FloodSeconds->setEnabled(lines > 0);
  };
  connect(FloodLines, &QSpinBox::valueChanged, this, floodChanged);
  connect(FloodSeconds, &QSpinBox::valueChanged, this, floodChanged);
  connect(ReadOnly, &QCheckBox::toggled, this, [this](bool on) {
    Guarded([&] {
      RequireMainThread("read-only");
      Form.RoomRules().SetReadOnly(on);
    });
  });
  connect(Markup, &QComboBox::currentIndexChanged, this, [this](int index) {
    // An index of -1 means the combo has no current item; nothing is sent then.
    if (index < 0) return;
    Guarded([&] {
      RequireMainThread("markup");
      Form.RoomRules().SetMarkup(static_cast<TMarkup>(Markup->itemData(index).toInt()));
    });
  });
  connect(refresh, &QPushButton::clicked, this, [this] { JoinCard->RefreshAddresses(); });
}

// Appends one row: the ID cell keeps the numeric ID in UserRole for matching, and the address cell
// keeps the raw address in UserRole while showing '-' for an empty one, so Selected still gets the
// empty address.
void TModerationView::AddRow(const TChatEntry& entry) {
  const int row = Table->rowCount();
  Table->insertRow(row);
  QTableWidgetItem* id = Cell(QString::number(entry.Id));
  id->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(entry.Id));
  Table->setItem(row, kIdColumn, id);
  QTableWidgetItem* address = Cell(entry.Address.empty() ? QStringLiteral("-") : Display(entry.Address));
  address->setData(Qt::UserRole, Display(entry.Address));
  Table->setItem(row, kAddressColumn, address);
  Table->setItem(row, kLineColumn, Cell(DisplayLine(entry.Text)));
}

void TModerationView::ChatChanged(const TChatChange& change) {
  // The selection stays with its line, and goes with it: the toolkit would
  // select a neighbour, and the next Delete would take a line the
  // operator never picked.
  std::uint64_t selected = 0;
  std::string address;
  // The selection is read by ID before the table changes, because row numbers shift with the
  // change.
  const bool wasSelected = Selected(selected, address);
  switch (change.What) {
    case TChatChange::Cleared: Table->setRowCount(0); break;
    // change.Index is used as the table row, as the rows are appended and dropped in the log's
    // order.
    case TChatChange::Deleted: Table->removeRow(static_cast<int>(change.Index)); break;
    case TChatChange::Added: {
      // At the cap the log drops its oldest line with the addition.
      const int keep = static_cast<int>(change.Count) - 1;
      while (Table->rowCount() > keep && Table->rowCount() > 0) Table->removeRow(0);
      AddRow(*change.Entry);
      break;
    }
  }
  // The row is selected again only if a row with the kept ID remains, so a deleted or dropped line
  // leaves nothing selected.
  Table->clearSelection();
  for (int row = 0; wasSelected && row < Table->rowCount(); ++row) {
    if (Table->item(row, kIdColumn)->data(Qt::UserRole).toULongLong() == selected) Table->selectRow(row);
  }
  // The button states follow the selection that survived.
  ShowSelection();
}

void TModerationView::SetPort(int port) { JoinCard->SetPort(port); }

// Each widget's signals are blocked while it is set, so showing the model's rules never writes
// them back to the model.
void TModerationView::ShowRules() {
  RequireMainThread("TModerationView::ShowRules");
  TRoomRules& rules = Form.RoomRules();
  {
    QSignalBlocker quiet(Slow);
    Slow->setValue(rules.SlowSeconds());
  }
  {
    const TFloodRule flood = rules.Flood();
    QSignalBlocker quietLines(FloodLines);
    QSignalBlocker quietSeconds(FloodSeconds);
    FloodLines->setValue(flood.Lines);
    // Off keeps the seconds last shown, for the next time it is turned on.
    if (flood.On()) FloodSeconds->setValue(flood.Seconds);
    FloodSeconds->setEnabled(flood.On());
  }
  {
    QSignalBlocker quiet(ReadOnly);
    ReadOnly->setChecked(rules.ReadOnly());
  }
  {
    QSignalBlocker quiet(Markup);
    // findData maps the model's TMarkup to its item; a value with no item gives -1, which leaves
    // the combo with no current item.
    Markup->setCurrentIndex(Markup->findData(static_cast<int>(rules.Markup())));
  }
  // The blocked list is part of the rules as shown, redrawn with them.
  ShowBlocked();
}

void TModerationView::ShowReaders() {
  RequireMainThread("TModerationView::ShowReaders");
  Reading->setText(QStringLiteral("読んでいる人: %1").arg(Form.Readers(false).Reading));
}

void TModerationView::showEvent(QShowEvent* event) {
  // The count is fresh as soon as the window shows, not one tick later.
  ShowReaders();
  ReadersTimer->start();
  QWidget::showEvent(event);
}

void TModerationView::hideEvent(QHideEvent* event) {
  // No polling while the window is hidden.
  ReadersTimer->stop();
  QWidget::hideEvent(event);
}

void TModerationView::ShowBlocked() {
  // Signals stay off so clearing and refilling the list does not copy an address into the edit.
  QSignalBlocker quiet(BlockedList);
  BlockedList->clear();
  RequireMainThread("TModerationView::ShowBlocked");
  for (const std::string& address : Form.RoomRules().Blocked()) BlockedList->addItem(Display(address));
}

// When nothing is selected, returns false and leaves id and address as they were; otherwise reads
// both from the row's UserRole data, converting the address back to Shift-JIS.
bool TModerationView::Selected(std::uint64_t& id, std::string& address) const {
  const QList<QTableWidgetItem*> items = Table->selectedItems();
  if (items.isEmpty()) return false;
  const int row = items.front()->row();
  id = Table->item(row, kIdColumn)->data(Qt::UserRole).toULongLong();
  address = Sjis(Table->item(row, kAddressColumn)->data(Qt::UserRole).toString().toStdString());
  return true;
}

void TModerationView::ShowSelection() {
  std::uint64_t id = 0;
  std::string address;
  const bool selected = Selected(id, address);
  DeleteButton->setEnabled(selected);
  // The operator's own lines have no writer to block.
  BlockWriterButton->setEnabled(selected && !address.empty());
}

void TModerationView::Guarded(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {  // a Qt slot lets nothing out: the operator's failed action is shown in its box
    ShowRules();   // what the model kept
    // Any exception is caught, standard or not; ErrorMessage turns it into the report's text.
    Form.Errors().Show(ErrorMessage(std::current_exception()));
  }
}

// Deletes by ID, not by row; nothing here removes the row, as the table follows the log through
// ChatChanged.
void TModerationView::DeleteClick() {
  std::uint64_t id = 0;
  std::string address;
  if (Selected(id, address)) Guarded([&] { Form.DeleteLine(id); });
}

void TModerationView::BlockWriterClick() {
  std::uint64_t id = 0;
  std::string address;
  // A line with no address (the operator's own) has no writer to block, whatever enabled the
  // button.
  if (!Selected(id, address) || address.empty()) return;
  Guarded([&] { Form.BlockAddress(address); });
  // The list is redrawn even when blocking failed, showing what the model holds.
  ShowBlocked();
}

void TModerationView::BlockClick() {
  // The typed text goes to the model as Shift-JIS without a check here; a rejection reaches the
  // error report through Guarded.
  Guarded([this] { Form.BlockAddress(Sjis(AddressEdit->text().toStdString())); });
  ShowBlocked();
}

void TModerationView::UnblockClick() {
  // Unblocks whatever the edit holds, often an address copied from the blocked list.
  Guarded([this] { Form.UnblockAddress(Sjis(AddressEdit->text().toStdString())); });
  ShowBlocked();
}

bool TModerationView::eventFilter(QObject* watched, QEvent* event) {
  // Delete in the table deletes the selected line.
  if (watched == Table && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    DeleteClick();
    // The key is consumed, so the table does not also act on it.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace korimo
