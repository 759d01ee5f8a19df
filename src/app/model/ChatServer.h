// The owner of the chat's server: the listener, whose workers serve the
// room (TChatRoom) with the request path, the loop that holds the live
// streams, and the feed that turns the chat's changes into their events.
// The window's model (TFormTest) owns it beside the room, and opens and
// closes it with Update and Exit.
//
// Thread contract: every member belongs to the main thread but
// OpenLiveStream, which a worker calls through the room; the listener's
// workers run on threads of their own and reach the room only. Closing the
// listener ends every worker and every stream. RefusalLock, a short
// unranked lock taken with no other held, guards the addresses whose
// refusal past their share of streams was told to the operator.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

#include "app/model/ChatRoom.h"
#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "net/loop/StreamLoop.h"
#include "net/server/ServerSocket.h"
#include "web/request/LiveFeed.h"

namespace korimo {

class TChatServer {
 public:
  // Sets the listener up on `port` for `room` and, when `open` is set,
  // opens it (raising ESocketError when it cannot) with the streams.
  // `limits` bound the listener's connections; `bindHelper` is the helper
  // it asks for a privileged port (empty: none); `maxStreams` the live
  // streams held at most, `maxStreamsPerAddress` those of one address (0:
  // no limit; a refusal past it is told to `reports`, once per address and
  // kStreamRefusalReportMs). `room`, `handOff` and `reports` outlive it.
  TChatServer(TChatRoom& room, THandOffQueue& handOff, TErrorReports& reports, int port, bool open,
              const TServerLimits& limits, const std::string& bindHelper, int maxStreams, int maxStreamsPerAddress = 0);
  // Closes the listener (every worker ends) and the streams.
  ~TChatServer();
  TChatServer(const TChatServer&) = delete;
  TChatServer& operator=(const TChatServer&) = delete;

  // Opens the streams, then the listener; on failure neither stays open.
  void Open();
  // Closes the listener if active, then the streams.
  void Close();
  // The pages that follow the stream are told the Refresh text and the
  // room's modes as they are now.
  void SettingsChanged() KORIMO_MAIN_THREAD_ONLY;
  // The worker factory: a TWWWThread that serves `clientSocket` for the
  // room.
  void MakeWorker(TServerWinSocket& sender, TClientSocketPtr& clientSocket, TServerClientThread*& socketThread);
  // Any worker thread, with no hand-off: the feed holds back its events
  // while the connection's socket is taken into the streams with its
  // opening (TChatHost::OpenLiveStream).
  TChatHost::TStreamOpening OpenLiveStream(TConnection& connection, const std::string& lastEventId);

  TServerSocket& Socket() { return Server; }

 private:
  TLiveSettings LiveSettingsNow() KORIMO_MAIN_THREAD_ONLY;
  // Any worker: tells the operator of `address` refused past its share,
  // unless told within kStreamRefusalReportMs. Never waits.
  void ReportRefusal(const std::string& address) KORIMO_EXCLUDES(RefusalLock);
  // What the workers serve from beside the listener: the live streams and
  // the document root, opened before it and closed after it.
  void OpenServing();
  void CloseServing();

  TChatRoom& Room;
  TErrorReports& Reports;
  // Opened and closed with the listener: Update and Exit end every stream.
  TStreamLoop LiveStreams;
  const int MaxStreamsPerAddress;  // 0: no limit
  TMutex RefusalLock;
  // When each address was last told refused; at most
  // kMaxStreamRefusalAddresses.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> RefusalsTold KORIMO_GUARDED_BY(RefusalLock);
  // Follows the chat log and the room's settings; its events go to every
  // open stream. Main thread.
  TLiveFeed Feed;
  // Declared last: destroyed first, so every worker has ended before the
  // feed and the streams go.
  TServerSocket Server;
};

}  // namespace korimo
