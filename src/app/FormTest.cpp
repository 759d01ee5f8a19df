/*
 * Builds the operator's form and carries out its actions. The constructor configures the server
 * before setting it active: port, limits, the main-thread hand-off, the worker-error report,
 * blocking threads, corked connections, and a TWWWThread per accepted client. MakeFormTest then
 * applies the start settings to the room rules. Operator actions check they are on the main thread
 * and change the chat log, the room rules or the fields, throwing an Exception with a Shift-JIS
 * message when the input is rejected. The refresh text is read and written under FieldLock.
 */
#include "app/FormTest.h"

#include <algorithm>

#include "app/ErrorReport.h"
#include "base/Limits.h"
#include "base/ThreadCheck.h"
#include "net/Thread.h"

namespace korimo {

TFormTest* FormTest = nullptr;

const char kApplicationErrorTitle[] = "アプリケーション エラー";

std::string StartupErrorText(const std::exception& e) {
  // Our own Exception gives its message and anything else its what(); the kind names ESocketError
  // only for that type, and Exception for every other error.
  const auto* ours = dynamic_cast<const Exception*>(&e);
  const char* kind = dynamic_cast<const ESocketError*>(&e) ? "ESocketError" : "Exception";
  return std::string(kind) + ": " + Utf8FromSjis(ErrorReportText(ours ? ours->message() : e.what()));
}

std::unique_ptr<TFormTest> MakeFormTest(const TStartSettings& settings) {
  // The form is created with its listener open (true) and the default chat clock (nullptr).
  auto form = std::make_unique<TFormTest>(settings.Port, true, nullptr, settings.Limits, settings.BindHelper,
                                          THostNames(MachineHostName(), settings.HostNames));
  TRoomRules& rules = form->RoomRules();
  rules.SetMaxTextBytes(settings.MaxTextBytes);
  rules.SetSlowSeconds(settings.SlowSeconds);
  rules.SetReadOnly(settings.ReadOnly);
  rules.SetMarkup(settings.Markup);
  return form;
}

const std::string& TFormTest::OperatorPrefix() {
  static const std::string k = Sjis("管理者> ");
  return k;
}

TFormTest::TFormTest(int port, bool open, ChatLog::Clock clock, const TServerLimits& limits,
                     const std::string& bindHelper, THostNames hostNames)
    : Log(std::move(clock)),
      PortNo(std::to_string(port)),
      MaxLine(std::to_string(kDefaultMaxLines)),
      Refresh(std::to_string(kDefaultRefreshSeconds)),
      Names(std::move(hostNames)) {
  // As the stored layout loads: port, blocking workers, the worker factory,
  // and Active, which opens the listener once loading is complete.
  Server.SetPort(port);
  Server.SetLimits(limits);
  Server.SetHandOff(&MainQueue);
  Server.SetBindHelper(bindHelper);
  // A worker's escaped error is queued for the error list; the worker ends
  // at once, without waiting for the main thread.
  Server.SetOnWorkerError([this](std::exception_ptr error) { Reports.ReportWorkerError(error); });
  Server.SetServerType(stThreadBlocking);
  // Each connection carries one answer and closes (or shuts its sending
  // side down before draining): header, body and end leave together.
  Server.SetCorkConnections(true);
  Server.SetOnGetThread([this](TServerWinSocket& sender, TClientSocketPtr& c, TServerClientThread*& t) {
    ServerSocket1GetThread(sender, c, t);
  });
  // Active is set before Loaded, as the stored layout does, so the listener opens only when
  // loading completes.
  Server.SetActive(open);
  Server.Loaded();
  FormCreate();
}

TFormTest::~TFormTest() {
  try {
    // A failed close is swallowed, because a destructor must not throw.
    Server.SetActive(false);
  } catch (...) {
    // The server's own destructor retries the close.
  }
}

void TFormTest::FormCreate() { Log.SetMaxLines(kDefaultMaxLines); }

void TFormTest::ServerSocket1GetThread(TServerWinSocket&, TClientSocketPtr& clientSocket,
                                       TServerClientThread*& socketThread) {
  // The accepted socket's ownership moves into the new worker thread.
  socketThread = new TWWWThread(false, std::move(clientSocket), *this);
}

void TFormTest::ButtonAddClick() {
  RequireMainThread("TFormTest::ButtonAddClick");
  // The operator's text is posted with the operator prefix, and the edit field is then emptied.
  Log.AddChatLine(OperatorPrefix() + Edit1);
  Edit1.clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TFormTest::ButtonClrClick() {
  RequireMainThread("TFormTest::ButtonClrClick");
  Log.Clear();
}

void TFormTest::ButtonRestartClick() {
  RequireMainThread("TFormTest::ButtonRestartClick");
  if (Server.Active()) Server.SetActive(false);
  int value = 0;
  // Unparsable port text falls back to kDefaultPort and the field is rewritten, so "abc" becomes
  // the default port both in the field and on the server.
  if (TryStrToInt(PortNo, value)) {
    Server.SetPort(value);
  } else {
    PortNo = std::to_string(kDefaultPort);
    Server.SetPort(kDefaultPort);
  }
  if (TryStrToInt(MaxLine, value)) {
    Log.SetMaxLines(value);
  } else {
    MaxLine = std::to_string(kDefaultMaxLines);
    Log.SetMaxLines(kDefaultMaxLines);
  }
  // The refresh text is only validated here, and reset to the default if it is not a number;
  // nothing else reads it in this method.
  if (!TryStrToInt(RefreshFieldText(), value)) SetRefreshText(std::to_string(kDefaultRefreshSeconds));
  if (OnFieldsChanged) OnFieldsChanged();
  // The server is reopened even when no field changed.
  Server.SetActive(true);
}

void TFormTest::ButtonExitClick() {
  RequireMainThread("TFormTest::ButtonExitClick");
  // The request flag is set before OnClose runs, so CloseRequested already reports it to the
  // console loop.
  ExitRequested = true;
  if (OnClose) OnClose();
}

void TFormTest::DeleteLine(std::uint64_t id) {
  RequireMainThread("TFormTest::DeleteLine");
  static const std::string kNoLine = Sjis(" の行はチャットにありません");
  // An id with no line in the log is an operator error and is reported as one.
  if (!Log.Delete(id)) throw Exception(std::to_string(id) + kNoLine);
}

namespace {
const std::string& NotAnAddress() {
  static const std::string k = Sjis("' は IPv4 アドレスではありません");
  return k;
}
}  // namespace

void TFormTest::BlockAddress(const std::string& address) {
  RequireMainThread("TFormTest::BlockAddress");
  // Block's refusal is reported as an address that is not IPv4, shown through ClientTextInReport.
  if (!Rules.Block(address)) throw Exception("'" + ClientTextInReport(address) + NotAnAddress());
}

void TFormTest::UnblockAddress(const std::string& address) {
  RequireMainThread("TFormTest::UnblockAddress");
  static const std::string kNotBlocked = Sjis(" はブロックされていません");
  // The format is checked first, so a well-formed address that is not in the list gets the
  // not-blocked message instead.
  if (!IsIPv4Address(address)) throw Exception("'" + ClientTextInReport(address) + NotAnAddress());
  if (!Rules.Unblock(address)) throw Exception(address + kNotBlocked);
}

void TFormTest::SetSlowSeconds(int seconds) {
  RequireMainThread("TFormTest::SetSlowSeconds");
  // The range message is built once, from kMaxSlowSeconds, on the first call.
  static const std::string kRange = Sjis("低速モードは 0 から ") + std::to_string(kMaxSlowSeconds) + Sjis(" 秒までです");
  // The rules decide the range; a refused value leaves the slow setting unchanged as far as this
  // method goes.
  if (!Rules.SetSlowSeconds(seconds)) throw Exception(kRange);
}

TRoomRules& TFormTest::RoomRules() {
  RequireMainThread("TFormTest::RoomRules");
  return Rules;
}

std::string TFormTest::RefreshFieldText() {
  // Both the getter and the setter take FieldLock, so the refresh text is never read while it is
  // being written.
  TLockScope lock(FieldLock);
  return Refresh;
}

void TFormTest::SetRefreshText(const std::string& t) {
  TLockScope lock(FieldLock);
  Refresh = t;
}

}  // namespace korimo
