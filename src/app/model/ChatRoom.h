// The chat host of the program: what the workers' request path asks of
// the room (TChatHost): the chat log, the room's rules, the names the
// server answers to, the pace the pages reload at, and the hand-off of a
// post to the main thread. The window's model (TFormTest) owns it, and the
// server (TChatServer) hands it to every worker.
//
// Thread contract: the chat log's changes, the rules and Post belong to
// the main thread (TChatHost says which call runs where). Workers read the
// chat through snapshots, the Refresh text through the rules' published
// copy, the blocked addresses through the rules' published copy and
// the names, which never change; they report client errors without waiting
// and hand posts over through the main thread's hand-off queue.
#pragma once

#include <functional>
#include <string>

#include "app/model/ErrorReport.h"
#include "app/model/StartSettings.h"
#include "base/HandOff.h"
#include "base/Sync.h"
#include "base/ThreadCheck.h"
#include "chat/ChatLog.h"
#include "web/request/ChatHost.h"
#include "web/request/HostNames.h"
#include "web/request/PostDesk.h"
#include "web/request/RoomRules.h"

namespace korimo {

class TChatRoom : public TChatHost {
 public:
  // `handOff` and `reports` outlive the room; `clock` is the chat log's.
  // From `settings`: the directory static files come from, the text's
  // bound and the room's settings as it starts (raising Exception when
  // they are out of their bounds).
  TChatRoom(THandOffQueue& handOff, TErrorReports& reports, ChatLog::Clock clock, THostNames names,
            const TStartSettings& settings);

  // TChatHost
  ChatLines ChatSnapshot() override { return Log.Snapshot(); }
  // The rules' published copy of the Refresh text.
  std::string RefreshText() override { return Rules.PublishedRefresh(); }
  const THostNames& HostNames() const override { return Names; }
  const TFileRoot& DocumentRoot() const override { return Files; }
  // Through the main thread's hand-off queue, which the front end serves.
  void RunOnMainThread(const std::function<void()>& routine) override { HandOff.RunOnMainThread(routine); }
  // Into the error list, without waiting (TErrorReports).
  void ReportClientError(const std::string& message) override { Reports.ReportClientError(message); }
  TBlockedAddresses BlockedAddresses() override { return Rules.PublishedBlocked(); }

  ChatLog& Chat() { return Log; }
  // Main thread: the rules that decide and shape a post.
  TRoomRules& RoomRules() KORIMO_MAIN_THREAD_ONLY;
  // The desk that decides the room's posts (workers reach it through the
  // hand-off only).
  TPostDesk& Desk() { return PostDesk; }
  // Main thread, while no worker runs: held from each opening of the
  // listener to its close (TChatServer), so that one replaced since the
  // last opening is served.
  TFileRoot& FileRoot() { return Files; }
  // Main thread: told after the room's settings changed
  // (TRoomRules::OnSettingsChanged), whichever part.
  void SetOnSettingsChanged(std::function<void(const TRoomSettings&)> told) KORIMO_MAIN_THREAD_ONLY {
    SettingsTold = std::move(told);
  }
  // Main thread: told after the room's settings or its blocked addresses
  // changed (the kept room, RoomKeeper.h), after the server.
  void SetOnKeptChanged(std::function<void()> told) KORIMO_MAIN_THREAD_ONLY { KeptTold = std::move(told); }

 private:
  THandOffQueue& HandOff;
  TErrorReports& Reports;
  ChatLog Log;
  TRoomRules Rules;  // main thread
  TPostDesk PostDesk{Log, Rules};
  std::function<void(const TRoomSettings&)> SettingsTold;  // main thread
  std::function<void()> KeptTold;                          // main thread
  const THostNames Names;                                  // immutable: read by every worker
  TFileRoot Files;                                         // read by every worker; opened and closed while none runs
};

}  // namespace korimo
