#include "app/model/FormTest.h"

#include <algorithm>
#include <ctime>

#include "app/model/ErrorReport.h"
#include "base/Limits.h"
#include "base/ThreadCheck.h"
#include "net/server/Thread.h"

namespace korimo {

const char kApplicationErrorTitle[] = "アプリケーション エラー";

std::string StartupErrorText(const std::exception& e) {
  const auto* ours = dynamic_cast<const Exception*>(&e);
  const char* kind = dynamic_cast<const ESocketError*>(&e) ? "ESocketError" : "Exception";
  return std::string(kind) + ": " + Utf8FromSjis(ErrorReportText(ours ? ours->message() : e.what()));
}

namespace {
std::uint64_t RunFirstLineId(std::time_t now) {
  // A block of a thousand ids of this run's own, by the second it started
  // (repeating every 10 000 s): a page that comes back from an earlier run
  // with the last id it saw names no line of this one, and starts again
  // from a clear, unless the earlier run posted past its own block.
  return 1 + static_cast<std::uint64_t>(now % 10000) * 1000;
}
}  // namespace

std::unique_ptr<TFormTest> MakeFormTest(const TStartSettings& settings) {
  auto form = std::make_unique<TFormTest>(settings.Port, true, nullptr, settings.Limits, settings.BindHelper,
                                          THostNames(MachineHostName(), settings.HostNames), settings.MaxStreams,
                                          settings.DocumentRoot);
  form->SetTitle(settings.Title);
  form->Chat().SetFirstId(RunFirstLineId(std::time(nullptr)));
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
                     const std::string& bindHelper, THostNames hostNames, int maxStreams,
                     std::string documentRoot)
    : Log(std::move(clock)),
      PortNo(std::to_string(port)),
      MaxLine(std::to_string(kDefaultMaxLines)),
      Refresh(std::to_string(kDefaultRefreshSeconds)),
      LiveStreams(LiveHeartbeat(), maxStreams),
      Feed(Log, [this](std::string event) { LiveStreams.Publish(std::move(event)); }),
      Names(std::move(hostNames)),
      Files(std::move(documentRoot)) {
  Rules.OnSettingsChanged = [this] { Feed.SetSettings(LiveSettingsNow()); };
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
  Server.SetActive(open);
  // The streams and the files are there before the first browser can ask
  // for one.
  if (open) {
    LiveStreams.Open();
    Files.Open();  // a root not there now is looked up by its path
  }
  try {
    Server.Loaded();
  } catch (...) {
    LiveStreams.Close();
    Files.Close();
    throw;
  }
  FormCreate();
}

TFormTest::~TFormTest() {
  try {
    CloseListener();
  } catch (...) {
    // The server's own destructor retries the close; the streams' closes
    // them.
  }
}

void TFormTest::CloseListener() {
  if (Server.Active()) Server.SetActive(false);
  LiveStreams.Close();
  Files.Close();  // every worker has ended: none opens a file beneath it now
}

void TFormTest::OpenListener() {
  LiveStreams.Open();
  // The root as it is now: one replaced since the last opening is served.
  Files.Open();
  try {
    Server.SetActive(true);
  } catch (...) {
    LiveStreams.Close();  // no listener, no streams: both wait for the next Update
    Files.Close();
    throw;
  }
}

TLiveSettings TFormTest::LiveSettingsNow() {
  return {LiveRefreshSeconds(RefreshFieldText()), Rules.ReadOnly(), Rules.SlowSeconds()};
}

TChatHost::TStreamOpening TFormTest::OpenLiveStream(TConnection& connection, const std::string& lastEventId) {
  // On the worker, with no hand-off: the feed holds back its events while
  // the stream is taken with its opening, and the connection lets no close
  // come between the loop taking its socket and letting it go.
  const int handed = connection.HandOverIf([&](int fd) {
    return Feed.OpenStream(lastEventId,
                           [&](const std::string& opening) { return LiveStreams.Add(fd, LiveStreamHead() + opening); });
  });
  if (handed > 0) return TStreamOpening::Taken;
  return handed == 0 ? TStreamOpening::Full : TStreamOpening::Gone;
}

std::uint64_t TFormTest::AddOperatorLine(const std::string& text) {
  RequireMainThread("TFormTest::AddOperatorLine");
  static const std::string kOperator = Sjis("管理者");
  return Log.AddChatLine(OperatorPrefix() + text, "", {kOperator, text, "Black", true});
}

void TFormTest::FormCreate() { Log.SetMaxLines(kDefaultMaxLines); }

void TFormTest::ServerSocket1GetThread(TServerWinSocket&, TClientSocketPtr& clientSocket,
                                       TServerClientThread*& socketThread) {
  socketThread = new TWWWThread(false, std::move(clientSocket), *this);
}

void TFormTest::ButtonAddClick() {
  RequireMainThread("TFormTest::ButtonAddClick");
  AddOperatorLine(Edit1);
  Edit1.clear();
  if (OnFieldsChanged) OnFieldsChanged();
}

void TFormTest::ButtonClrClick() {
  RequireMainThread("TFormTest::ButtonClrClick");
  Log.Clear();
}

void TFormTest::ButtonRestartClick() {
  RequireMainThread("TFormTest::ButtonRestartClick");
  CloseListener();
  int value = 0;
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
  if (!TryStrToInt(RefreshFieldText(), value)) SetRefreshText(std::to_string(kDefaultRefreshSeconds));
  if (OnFieldsChanged) OnFieldsChanged();
  Feed.SetSettings(LiveSettingsNow());
  OpenListener();
}

void TFormTest::ButtonExitClick() {
  RequireMainThread("TFormTest::ButtonExitClick");
  ExitRequested = true;
  if (OnClose) OnClose();
}

void TFormTest::DeleteLine(std::uint64_t id) {
  RequireMainThread("TFormTest::DeleteLine");
  static const std::string kNoLine = Sjis(" の行はチャットにありません");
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
  if (!Rules.Block(address)) throw Exception("'" + ClientTextInReport(address) + NotAnAddress());
}

void TFormTest::UnblockAddress(const std::string& address) {
  RequireMainThread("TFormTest::UnblockAddress");
  static const std::string kNotBlocked = Sjis(" はブロックされていません");
  if (!IsIPv4Address(address)) throw Exception("'" + ClientTextInReport(address) + NotAnAddress());
  if (!Rules.Unblock(address)) throw Exception(address + kNotBlocked);
}

void TFormTest::SetSlowSeconds(int seconds) {
  RequireMainThread("TFormTest::SetSlowSeconds");
  static const std::string kRange = Sjis("低速モードは 0 から ") + std::to_string(kMaxSlowSeconds) + Sjis(" 秒までです");
  if (!Rules.SetSlowSeconds(seconds)) throw Exception(kRange);
}

TRoomRules& TFormTest::RoomRules() {
  RequireMainThread("TFormTest::RoomRules");
  return Rules;
}

std::string TFormTest::RefreshFieldText() {
  TLockScope lock(FieldLock);
  return Refresh;
}

void TFormTest::SetRefreshText(const std::string& t) {
  {
    TLockScope lock(FieldLock);
    Refresh = t;
  }
  // The pages that follow the stream reload their fallback at this pace.
  if (IsMainThread()) Feed.SetSettings(LiveSettingsNow());
}

}  // namespace korimo
