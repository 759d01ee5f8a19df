/*
 * Builds the operator's model around a chat room and its server, and runs the window's handlers on
 * the main thread. Construction goes through Begin, which reads a kept room file when one is named
 * and merges its settings, before the members are made in declaration order: queue, reports, room,
 * field texts, keeper, then server. MakeFormTest fills in the machine's host name and moves the
 * chat's first id into this run's block. Update reads the three text fields, falls back to
 * defaults where one does not parse, and tells the view through OnFieldsChanged; moderation calls
 * turn a refusal by the room's rules into an Exception with the operator's message.
 */
#include "app/model/FormTest.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "base/ScopeGuard.h"
#include "base/ThreadCheck.h"

namespace korimo {

const char kApplicationErrorTitle[] = "アプリケーション エラー";

// Names the error's kind by its dynamic type and prefers an Exception's own message() to what(),
// running it through ErrorReportText before converting the Shift-JIS result to UTF-8.
std::string StartupErrorText(const std::exception& e) {
  const auto* ours = dynamic_cast<const Exception*>(&e);
  const char* kind = dynamic_cast<const ESocketError*>(&e) ? "ESocketError" : "Exception";
  return std::string(kind) + ": " + Utf8FromSjis(ErrorReportText(ours ? ours->message() : e.what()));
}

namespace {
// Example: started at time 1234567, 1234567 % 10000 = 4567, so the first id is 4567001 and the
// block runs up to 4568000.
std::uint64_t RunFirstLineId(std::time_t now) {
  // A block of a thousand ids of this run's own, by the second it started
  // (repeating every 10 000 s): a page that comes back from an earlier run
  // with the last id it saw names no line of this one, and starts again
  // from a clear, unless the earlier run posted past its own block.
  return 1 + static_cast<std::uint64_t>(now % 10000) * 1000;
}
}  // namespace

// The settings are copied so the host name can be filled in without touching the caller's; the
// form is built with its listener open, so a failing open raises from here.
std::unique_ptr<TFormTest> MakeFormTest(const TStartSettings& settings) {
  TStartSettings named = settings;
  named.MachineName = MachineHostName();
  auto form = std::make_unique<TFormTest>(named);
  RequireMainThread("MakeFormTest");
  for (const std::string& note : form->StartNotes()) fprintf(stderr, "%s\n", note.c_str());
  form->Chat().SetFirstId(RunFirstLineId(std::time(nullptr)));
  return form;
}

const std::string& TFormTest::OperatorPrefix() {
  static const std::string k = Sjis("管理者> ");
  return k;
}

// With no room file the settings pass through untouched and Start and Notes stay empty; otherwise
// the file is read as of now, and only a read that succeeded lets the kept settings merge in,
// collecting notes where a given option overrode them.
TFormTest::TBegin TFormTest::Begin(const TStartSettings& settings, const TRoomDisk& disk) {
  TBegin begin{settings, {}, {}};
  if (settings.RoomFile.empty()) return begin;
  begin.Start = ReadRoomStart(settings.RoomFile, disk, std::time(nullptr));
  if (begin.Start.Read) begin.Settings = WithKeptSettings(settings, begin.Start.Room, begin.Notes);
  return begin;
}

// Delegates so that Begin runs once, before any member exists, and every member initialiser sees
// the merged settings; disk is read by Begin here and then passed on by value for the keeper.
TFormTest::TFormTest(const TStartSettings& settings, bool open, ChatLog::Clock clock, TRoomDisk disk)
    : TFormTest(Begin(settings, disk), open, std::move(clock), disk) {}

TFormTest::TFormTest(TBegin begin, bool open, ChatLog::Clock clock, TRoomDisk disk)
    : Room(MainQueue, Reports, std::move(clock), THostNames(begin.Settings.MachineName, begin.Settings.HostNames),
           begin.Settings),
      PortNo(std::to_string(begin.Settings.Port)),
      MaxLine(std::to_string(begin.Settings.MaxLines)),
      TitleText(begin.Settings.Title),
      Notes(std::move(begin.Notes)),
      // The kept lines are in the log before the server's feed follows it.
      Keeper(begin.Settings.RoomFile.empty()
                 ? nullptr
                 : std::make_unique<TRoomKeeper>(Room, MainQueue, Reports, begin.Settings.RoomFile, std::move(disk),
                                                 begin.Start, begin.Settings.MaxStreamsPerAddress)),
      Server(Room, MainQueue, Reports, begin.Settings, open) {
  RequireMainThread("TFormTest::TFormTest");
  FormCreate();
}

TFormTest::~TFormTest() = default;

// The stored line is the prefix plus the text, with an empty address; the parts carry the text
// without the prefix and mark the line as the operator's.
std::uint64_t TFormTest::AddOperatorLine(const std::string& text) {
  RequireMainThread("TFormTest::AddOperatorLine");
  static const std::string kOperator = Sjis("管理者");
  return Chat().AddChatLine(OperatorPrefix() + text, "", {kOperator, text, "Black", true});
}

void TFormTest::FormCreate() {
  // Example: MaxLine "abc" does not parse, so the cap becomes kDefaultMaxLines while the field
  // text is left as it is, unlike in Update.
  int lines = kDefaultMaxLines;
  if (!TryStrToInt(MaxLine, lines)) lines = kDefaultMaxLines;
  Chat().SetMaxLines(lines);
}

void TFormTest::ButtonAddClick() {
  RequireMainThread("TFormTest::ButtonAddClick");
  AddOperatorLine(Edit1);
  Edit1.clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TFormTest::ButtonClrClick() {
  RequireMainThread("TFormTest::ButtonClrClick");
  Chat().Clear();
}

void TFormTest::ButtonRestartClick() {
  RequireMainThread("TFormTest::ButtonRestartClick");
  // A second Update, from a command served while this one closes, would
  // close and open the listener inside its own close.
  static const std::string kUpdating = Sjis("更新中です");
  if (UpdateRunning) throw Exception(kUpdating);
  UpdateRunning = true;
  // Clearing the flag is left to the guard's lambda, so it is not repeated on each way out of this
  // handler.
  TScopeGuard running([this] { UpdateRunning = false; });
  // The listener is closed before the port changes so that Open binds the new one; while it
  // closes, commands from the hand-off queue may run.
  Server.Close();
  int value = 0;
  // Example: PortNo "80x" does not parse, so both the field text and the socket go back to
  // kDefaultPort.
  if (TryStrToInt(PortNo, value)) {
    ServerSocket1().SetPort(value);
  } else {
    PortNo = std::to_string(kDefaultPort);
    ServerSocket1().SetPort(kDefaultPort);
  }
  if (TryStrToInt(MaxLine, value)) {
    Chat().SetMaxLines(value);
  } else {
    MaxLine = std::to_string(kDefaultMaxLines);
    Chat().SetMaxLines(kDefaultMaxLines);
  }
  // Refresh is only checked: a text that does not parse is replaced by kDefaultRefreshSeconds, a
  // valid one stays with the rules as it was.
  if (!TryStrToInt(RefreshFieldText(), value)) SetRefreshText(std::to_string(kDefaultRefreshSeconds));
  if (Keeper) Keeper->Changed();  // the line count
  // The view hears of the resets before Open, so they show even when opening raises.
  if (OnFieldsChanged) OnFieldsChanged();
  Server.Open();
}

void TFormTest::ButtonExitClick() {
  RequireMainThread("TFormTest::ButtonExitClick");
  // The flag lets a front end poll CloseRequested even when it set no OnClose.
  ExitRequested = true;
  if (OnClose) OnClose();
}

void TFormTest::DeleteLine(std::uint64_t id) {
  RequireMainThread("TFormTest::DeleteLine");
  static const std::string kNoLine = Sjis(" の行はチャットにありません");
  // Delete gives false for an id the chat does not hold, so an unknown or already deleted id
  // raises with that id in the message.
  if (!Chat().Delete(id)) throw Exception(std::to_string(id) + kNoLine);
}

namespace {
const std::string& NotAnAddress() {
  static const std::string k = Sjis("' は IPv4 アドレスではありません");
  return k;
}
}  // namespace

void TFormTest::BlockAddress(const std::string& address) {
  RequireMainThread("TFormTest::BlockAddress");
  // A false from Block is reported as a malformed address; the address is passed through
  // ClientTextInReport because it is the client's text.
  if (!RoomRules().Block(address)) throw Exception("'" + ClientTextInReport(address) + NotAnAddress());
}

void TFormTest::UnblockAddress(const std::string& address) {
  RequireMainThread("TFormTest::UnblockAddress");
  static const std::string kNotBlocked = Sjis(" はブロックされていません");
  // Checked here first so that a malformed address and one not on the list raise different
  // messages; past this check the address is dotted IPv4 and goes into the message as it stands.
  if (!IsIPv4Address(address)) throw Exception("'" + ClientTextInReport(address) + NotAnAddress());
  if (!RoomRules().Unblock(address)) throw Exception(address + kNotBlocked);
}

void TFormTest::SetSlowSeconds(int seconds) {
  RequireMainThread("TFormTest::SetSlowSeconds");
  // Built once, on first use, from the same limits the rules apply.
  static const std::string kRange = Sjis("低速モードは 0 から ") + std::to_string(kMaxSlowSeconds) +
                                    Sjis(" 秒までです");
  if (!RoomRules().SetSlowSeconds(seconds)) throw Exception(kRange);
}

void TFormTest::SetFlood(const TFloodRule& rule) {
  RequireMainThread("TFormTest::SetFlood");
  static const std::string kRange = Sjis("連投の制限は 1 から ") + std::to_string(kMaxFloodLines) +
                                    Sjis(" 行、1 から ") + std::to_string(kMaxFloodSeconds) + Sjis(" 秒までです");
  if (!RoomRules().SetFlood(rule)) throw Exception(kRange);
}

std::string TFormTest::RefreshFieldText() {
  RequireMainThread("TFormTest::RefreshFieldText");
  return RoomRules().Refresh();
}

void TFormTest::SetRefreshText(const std::string& t) {
  // The pages that follow the stream reload their fallback at this pace:
  // the rules tell them, as of every other setting.
  RequireMainThread("TFormTest::SetRefreshText");
  RoomRules().SetRefresh(t);
}

}  // namespace korimo
