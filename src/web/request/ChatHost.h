// What the request path needs of the room it serves: its chat to read,
// its names, its files, the way to its main thread and where a client's
// errors go. Posts are decided by the post desk (PostDesk.h), live streams
// opened by the opener (LiveStreamOpener.h): the worker is given all three.
//
// Thread contract: each call says where it runs.
#pragma once

#include <functional>
#include <string>

#include "base/ThreadCheck.h"
#include "chat/ChatLog.h"
#include "net/stream/Stream.h"
#include "web/request/HostNames.h"
#include "web/request/RoomRules.h"

namespace korimo {

// What the service needs from the operator window.
class TChatHost {
 public:
  virtual ~TChatHost() = default;
  // Any thread: one consistent copy of the chat lines.
  virtual ChatLines ChatSnapshot() = 0;
  // Any thread: a copy of the Refresh field's current text.
  virtual std::string RefreshText() = 0;
  // Any thread: the names the server answers to, built before the
  // listener opened and unchanged while any worker runs.
  virtual const THostNames& HostNames() const = 0;
  // Any thread: the directory the files GET asks for come from, held (or
  // not) before the listener opened and unchanged while any worker runs.
  virtual const TFileRoot& DocumentRoot() const = 0;
  // Any worker thread: returns once `routine` has run on the main thread
  // (a post's decision, TPostDesk::Post); an error it raised is raised
  // again here.
  virtual void RunOnMainThread(const std::function<void()>& routine) = 0;

  // Any thread, never waits: an error a client caused, for the operator
  // (`message` is its report text, Shift-JIS).
  virtual void ReportClientError(const std::string& message) = 0;
  // Any thread: the blocked addresses as the main thread last published
  // them (TRoomRules::PublishedBlocked).
  virtual TBlockedAddresses BlockedAddresses() = 0;
};

}  // namespace korimo
