#include "app/model/ChatServer.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "base/ScopeGuard.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"
#include "web/request/LiveAnswers.h"
#include "web/worker/WWWThread.h"

namespace korimo {

TChatServer::TChatServer(TChatRoom& room, THandOffQueue& handOff, TErrorReports& reports, int port, bool open,
                         const TServerLimits& limits, const std::string& bindHelper, int maxStreams,
                         int maxStreamsPerAddress)
    : Room(room),
      Reports(reports),
      LiveStreams(LiveHeartbeat(), TStreamLoopLimits{.MaxStreams = maxStreams, .MaxPerKey = maxStreamsPerAddress}),
      MaxStreamsPerAddress(maxStreamsPerAddress),
      Feed(room.Chat(), [this](std::vector<TLiveFeed::TPiece> events, TLiveFeed::TRun resync) {
        LiveStreams.Publish(std::move(events), std::move(resync));
      }) {
  RequireMainThread("TChatServer::TChatServer");
  Room.SetOnSettingsChanged([this] {
    RequireMainThread("TChatServer: the room's settings");
    SettingsChanged();
  });
  Room.SetStreamOpener([this](TConnection& connection, const std::string& lastEventId) {
    return OpenLiveStream(connection, lastEventId);
  });
  // As the stored layout loads: port, blocking workers, the worker factory,
  // and Active, which opens the listener once loading is complete.
  Server.SetPort(port);
  Server.SetLimits(limits);
  Server.SetHandOff(&handOff);
  Server.SetBindHelper(bindHelper);
  // A worker's escaped error is queued for the error list; the worker ends
  // at once, without waiting for the main thread.
  Server.SetOnWorkerError([&reports](std::exception_ptr error) { reports.ReportWorkerError(error); });
  // Each connection carries one answer and closes (or shuts its sending
  // side down before draining): header, body and end leave together.
  Server.SetCorkConnections(true);
  Server.SetOnGetThread(
      [this](TServerWinSocket& sender, TClientSocketPtr& c, TServerClientThread*& t) { MakeWorker(sender, c, t); });
  Server.SetActive(open);
  // The streams and the files are there before the first browser can ask
  // for one.
  if (open) OpenServing();
  TScopeGuard closeServing([this] { CloseServing(); });
  Server.Loaded();
  closeServing.Dismiss();
}

TChatServer::~TChatServer() {
  try {
    Close();
  } catch (...) {  // a destructor lets nothing out: the server's own destructor retries
                   // the close, the streams' closes them
  }
  // The room outlives the server: its rules have no feed to tell. (Its
  // stream opener stays: only workers call it, and the listener ends every
  // worker before the feed and the streams go.)
  RequireMainThread("TChatServer::~TChatServer");
  Room.SetOnSettingsChanged(nullptr);
}

void TChatServer::Close() {
  if (Server.Active()) Server.SetActive(false);
  CloseServing();  // every worker has ended: none opens a stream or a file now
}

void TChatServer::Open() {
  OpenServing();
  // No listener, no streams: both wait for the next Update.
  TScopeGuard closeServing([this] { CloseServing(); });
  Server.SetActive(true);
  closeServing.Dismiss();
}

void TChatServer::OpenServing() {
  LiveStreams.Open();
  // The root as it is now: one replaced since the last opening is served;
  // a root not there now is looked up by its path.
  Room.FileRoot().Open();
}

void TChatServer::CloseServing() {
  LiveStreams.Close();
  Room.FileRoot().Close();
}

TLiveSettings TChatServer::LiveSettingsNow() {
  const TRoomRules& rules = Room.RoomRules();
  return {LiveRefreshSeconds(Room.RefreshText()), rules.ReadOnly(), rules.SlowSeconds()};
}

void TChatServer::SettingsChanged() { Feed.SetSettings(LiveSettingsNow()); }

TChatHost::TStreamOpening TChatServer::OpenLiveStream(TConnection& connection, const std::string& lastEventId) {
  // The head, the same for every stream: one piece.
  static const TStreamLoop::TPart head = TStreamLoop::Whole(std::make_shared<const std::vector<TStreamLoop::TPiece>>(
      1, std::make_shared<const std::string>(LiveStreamHead())));
  const std::string address = MaxStreamsPerAddress > 0 ? connection.AcceptedAddress() : std::string();
  TStreamLoop::TAddResult added = TStreamLoop::TAddResult::Refused;
  // On the worker, with no hand-off: the feed holds back its events while
  // the stream is taken with its opening, and the connection lets no close
  // come between the loop taking its socket and letting it go.
  const THandOver handed = connection.HandOverIf([&](int fd) {
    return Feed.OpenStream(lastEventId, [&](const TLiveFeed::TOpening& opening) {
      TStreamLoop::TStart start{.Head = head, .Opening = {}, .Resync = opening.Resync, .Key = address};
      for (const TLiveFeed::TPart& part : opening.Parts) start.Opening.push_back({part.Run, part.From, part.To});
      added = LiveStreams.Add(fd, std::move(start));
      return added == TStreamLoop::TAddResult::Taken;
    });
  });
  if (handed == THandOver::Taken) return TChatHost::TStreamOpening::Taken;
  if (handed == THandOver::NoSocket) return TChatHost::TStreamOpening::Gone;
  if (added == TStreamLoop::TAddResult::KeyFull) ReportRefusal(address);
  return TChatHost::TStreamOpening::Full;
}

void TChatServer::ReportRefusal(const std::string& address) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto interval = std::chrono::milliseconds(kStreamRefusalReportMs);
  {
    TLockScope g(RefusalLock);
    auto told = RefusalsTold.find(address);
    if (told != RefusalsTold.end() && now - told->second < interval) return;
    if (told == RefusalsTold.end() && RefusalsTold.size() >= kMaxStreamRefusalAddresses) {
      std::erase_if(RefusalsTold, [&](const auto& entry) { return now - entry.second >= interval; });
      if (RefusalsTold.size() >= kMaxStreamRefusalAddresses) {
        // All told within the interval: the oldest gives way (told again,
        // at worst, within it).
        RefusalsTold.erase(std::min_element(RefusalsTold.begin(), RefusalsTold.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    RefusalsTold[address] = now;
  }
  Reports.ReportClientError(Sjis(address + ": live pages refused past " + std::to_string(MaxStreamsPerAddress) +
                                 " per address (if many share this address: --max-streams-per-address 0)"));
}

void TChatServer::MakeWorker(TServerWinSocket&, TClientSocketPtr& clientSocket, TServerClientThread*& socketThread) {
  socketThread = new TWWWThread(false, std::move(clientSocket), Room);
}

}  // namespace korimo
