#include "app/model/ChatServer.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/ScopeGuard.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"
#include "web/worker/WWWThread.h"

namespace korimo {

TChatServer::TChatServer(TChatRoom& room, THandOffQueue& handOff, TErrorReports& reports,
                         const TStartSettings& settings, bool open)
    : Room(room), Live(room.Chat(), room, settings.MaxStreams, settings.MaxStreamsPerAddress) {
  RequireMainThread("TChatServer::TChatServer");
  SettingsChanged(Room.RoomRules().Settings());
  Room.SetOnSettingsChanged([this](const TRoomSettings& changed) {
    RequireMainThread("TChatServer: the room's settings");
    SettingsChanged(changed);
  });
  // As the stored layout loads: port, blocking workers, the worker factory,
  // and Active, which opens the listener once loading is complete.
  Server.SetPort(settings.Port);
  Server.SetLimits(settings.Limits);
  Server.SetHandOff(&handOff);
  Server.SetBindHelper(settings.BindHelper);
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
  // The room outlives the server: its rules have no feed to tell.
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
  Live.OpenStreams();
  // The root as it is now: one replaced since the last opening is served;
  // a root not there now is looked up by its path.
  Room.FileRoot().Open();
}

void TChatServer::CloseServing() {
  Live.CloseStreams();
  Room.FileRoot().Close();
}

void TChatServer::SettingsChanged(const TRoomSettings& settings) {
  Live.SetSettings({LiveRefreshSeconds(settings.Refresh), settings.ReadOnly, settings.SlowSeconds});
}

namespace {
// A dotted IPv4 address as a number, for the order of the list; 0 for
// any other text (which sorts by its bytes among those).
std::uint32_t AddressOrder(const std::string& address) {
  std::uint32_t value = 0;
  int parts = 0;
  int part = -1;
  for (char c : address) {
    if (c >= '0' && c <= '9') {
      part = (part < 0 ? 0 : part * 10) + (c - '0');
      if (part > 255) return 0;
    } else if (c == '.' && part >= 0 && parts < 3) {
      value = value << 8 | static_cast<std::uint32_t>(part);
      ++parts;
      part = -1;
    } else {
      return 0;
    }
  }
  if (parts != 3 || part < 0) return 0;
  return value << 8 | static_cast<std::uint32_t>(part);
}
}  // namespace

TReaders TChatServer::Readers(bool byAddress) const {
  RequireMainThread("TChatServer::Readers");
  TReaders readers;
  readers.Reading = Live.Streams().OpenStreams();
  if (!byAddress) return readers;
  readers.ByAddress = Live.StreamsByAddress();
  std::sort(readers.ByAddress.begin(), readers.ByAddress.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    const std::uint32_t x = AddressOrder(a.first);
    const std::uint32_t y = AddressOrder(b.first);
    return x != y ? x < y : a.first < b.first;
  });
  return readers;
}

void TChatServer::MakeWorker(TServerWinSocket&, TClientSocketPtr& clientSocket, TServerClientThread*& socketThread) {
  socketThread = new TWWWThread(false, std::move(clientSocket), {Room, Live, Room.Desk()});
}

}  // namespace korimo
