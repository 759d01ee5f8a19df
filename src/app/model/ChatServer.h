// The owner of the chat's server: the listener, whose workers serve the
// room (TChatRoom) with the request path, and the live room's streams
// (TLiveStreams: the feed of the chat's changes and the loop that holds
// the streams), which the workers hand live.cgi connections to. The
// window's model (TFormTest) owns it beside the room, and opens and closes
// it with Update and Exit.
//
// Thread contract: every member belongs to the main thread; the
// listener's workers run on threads of their own and reach the room and
// the streams' opener only (TLiveStreams says which locks it takes).
// Closing the listener ends every worker and every stream.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/model/ChatRoom.h"
#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "base/ThreadCheck.h"
#include "net/server/ServerSocket.h"
#include "web/live/LiveStreams.h"

namespace korimo {

// Who follows the live room: the open streams, and how many each address
// holds (most first, then by address). Addresses are dotted IPv4 as the
// kernel gave them.
struct TReaders {
  int Reading = 0;
  std::vector<std::pair<std::string, int>> ByAddress;
};

class TChatServer {
 public:
  // Sets the listener up for `room` as `settings` say (its port, its
  // limits, the bind helper it asks for a privileged port, the live streams
  // held at most and those of one address: a refusal past that is told to
  // the operator through the room's ReportClientError, once per address and
  // kStreamRefusalReportMs) and, when `open` is set, opens it (raising
  // ESocketError when it cannot) with the streams. It follows the room's
  // settings from then on. `room`, `handOff` and `reports` outlive it.
  TChatServer(TChatRoom& room, THandOffQueue& handOff, TErrorReports& reports, const TStartSettings& settings,
              bool open);
  // Closes the listener (every worker ends) and the streams.
  ~TChatServer();
  TChatServer(const TChatServer&) = delete;
  TChatServer& operator=(const TChatServer&) = delete;

  // Opens the streams, then the listener; on failure neither stays open.
  void Open();
  // Closes the listener if active, then the streams.
  void Close();
  // The worker factory: a TWWWThread that serves `clientSocket` for the
  // room.
  void MakeWorker(TServerWinSocket& sender, TClientSocketPtr& clientSocket, TServerClientThread*& socketThread);
  TServerSocket& Socket() { return Server; }
  // The live room's readers now (TReaders); `byAddress` false leaves
  // ByAddress empty.
  TReaders Readers(bool byAddress = true) const KORIMO_MAIN_THREAD_ONLY;

 private:
  // The pages that follow the stream are told `settings` (what of them
  // they show: the Refresh seconds, read-only, slow mode).
  void SettingsChanged(const TRoomSettings& settings) KORIMO_MAIN_THREAD_ONLY;
  // What the workers serve from beside the listener: the live streams and
  // the document root, opened before it and closed after it.
  void OpenServing();
  void CloseServing();

  TChatRoom& Room;
  // Follows the chat log and the room's settings; its loop is opened and
  // closed with the listener: Update and Exit end every stream.
  TLiveStreams Live;
  // Declared last: destroyed first, so every worker has ended before the
  // feed and the streams go.
  TServerSocket Server;
};

}  // namespace korimo
