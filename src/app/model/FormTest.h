// The operator window's state and handlers, free of any toolkit: the three
// settings fields, the input line, and the two parts it owns: the chat
// room (TChatRoom, ChatRoom.h: the chat host the workers serve, with the
// chat log it shows and the room's rules) and the chat's server
// (TChatServer, ChatServer.h: the listener, its workers and the live
// streams). A front end (window or console) shows this state and calls the
// handlers.
//
// Thread contract: every handler and every field belongs to the main
// thread; the Refresh text is the room's, which workers read through a
// copy (TChatRoom::RefreshText). Workers reach the room only, never the
// model.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/model/ChatRoom.h"
#include "app/model/ChatServer.h"
#include "app/model/ErrorReport.h"
#include "app/model/RoomKeeper.h"
#include "app/model/StartSettings.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "chat/ChatLog.h"
#include "net/server/ServerSocket.h"
#include "web/request/HostNames.h"
#include "web/request/RoomRules.h"

namespace korimo {

class TFormTest {
 public:
  // The fields' start texts: PortNo `settings.Port`, MaxLine "20", Refresh
  // the room's. Creates the room with `settings`' rules, then the server
  // with ServerSocket1 and, when `open` is set, opens it (raising
  // ESocketError when it cannot), then runs FormCreate. `clock` is the chat
  // log's (tests move it). Raises Exception when the main thread's hand-off
  // queue cannot be made. With `settings.RoomFile` the room is read from
  // that file first (its lines, blocks and settings, but for the options
  // given: StartNotes) and kept in it (TRoomKeeper) through `disk`.
  explicit TFormTest(const TStartSettings& settings, bool open = true, ChatLog::Clock clock = nullptr,
                     TRoomDisk disk = TRoomDisk::Real());
  // Closes the listener (every worker ends) before the room and the
  // fields go.
  ~TFormTest();
  TFormTest(const TFormTest&) = delete;
  TFormTest& operator=(const TFormTest&) = delete;

  void FormCreate() KORIMO_MAIN_THREAD_ONLY;
  void ButtonAddClick();
  void ButtonClrClick();
  // Closes the listener if active, reads the three fields (resetting one
  // that does not read as an integer to its default), applies port and cap,
  // and opens the listener. Raises what closing or opening raises; the
  // front end reports it. Closing serves the hand-off queue, so a command
  // from korimo ctl may run meanwhile: an Update asked for then raises
  // Exception ("更新中です") and changes nothing (the one running applies
  // the fields); an Exit asked for then takes effect once it returns.
  void ButtonRestartClick();
  void ButtonExitClick();
  // An Update is running (its close is serving the hand-off queue).
  bool Updating() const { return UpdateRunning; }

  // Moderation, main thread, for both front ends. Each raises Exception
  // with the operator's message (Shift-JIS) and changes nothing when its
  // argument does not fit.
  // Deletes the line with `id` (browsers no longer see it).
  void DeleteLine(std::uint64_t id);
  // `address`: a dotted IPv4 address. Blocking one already blocked is no
  // change; unblocking one that is not blocked raises.
  void BlockAddress(const std::string& address);
  void UnblockAddress(const std::string& address);
  // 0 (off) to kMaxSlowSeconds.
  void SetSlowSeconds(int seconds);
  // Off, or 1..kMaxFloodLines lines in 1..kMaxFloodSeconds seconds.
  void SetFlood(const TFloodRule& rule);

  // Field texts (Shift-JIS). Setters are the operator's edits.
  std::string PortNoText() const { return PortNo; }
  void SetPortNoText(const std::string& t) { PortNo = t; }
  std::string MaxLineText() const { return MaxLine; }
  void SetMaxLineText(const std::string& t) { MaxLine = t; }
  std::string RefreshFieldText();
  void SetRefreshText(const std::string& t);
  std::string Edit1Text() const { return Edit1; }
  void SetEdit1Text(const std::string& t) { Edit1 = t; }

  // The chat as browsers see it, from any thread.
  ChatLines ChatSnapshot() { return Room.ChatSnapshot(); }
  // A line as it stands, from `address` (tests, the views' pictures).
  std::uint64_t AddChatLine(const std::string& line,
                            const std::string& address = std::string()) KORIMO_MAIN_THREAD_ONLY {
    return Room.Chat().AddChatLine(line, address);
  }
  // The operator's own line with `text` after the operator's prefix, as
  // Add makes it.
  std::uint64_t AddOperatorLine(const std::string& text) KORIMO_MAIN_THREAD_ONLY;
  // Main thread.
  TRoomRules& RoomRules() KORIMO_MAIN_THREAD_ONLY { return Room.RoomRules(); }

  ChatLog& Chat() { return Room.Chat(); }
  TServerSocket& ServerSocket1() { return Server.Socket(); }
  // Who follows the live room now (TReaders, ChatServer.h); `byAddress`
  // false: the count alone. Main thread.
  TReaders Readers(bool byAddress = true) const KORIMO_MAIN_THREAD_ONLY { return Server.Readers(byAddress); }
  // The main thread's hand-off queue: the front end's loop serves it.
  THandOffQueue& HandOff() { return MainQueue; }
  // The error reports of this window: the front end sets their reporter.
  TErrorReports& Errors() { return Reports; }
  bool CloseRequested() const { return ExitRequested; }
  // The program's title, which heads the error reports the front ends
  // show. Main thread.
  const std::string& Title() const { return TitleText; }
  void SetTitle(std::string title) { TitleText = std::move(title); }

  // Told after a handler changed field texts (Update's resets, Add's
  // emptied input), so the view can show them.
  std::function<void()> OnFieldsChanged;
  // Told when Exit is pressed: the front end ends its loop.
  std::function<void()> OnClose;

  // "管理者> "
  static const std::string& OperatorPrefix();

  // The kept room's settings that yielded to options given, one line each
  // ("korimo: --slow given: ..."), for the start's standard error.
  const std::vector<std::string>& StartNotes() const { return Notes; }
  // The keeper of the room's file; null without one. Main thread.
  TRoomKeeper* RoomKeeper() { return Keeper.get(); }

 private:
  // The settings as the room starts: the command line's with the kept
  // room's (WithKeptSettings), what was read, and the notes.
  struct TBegin {
    TStartSettings Settings;
    TRoomStart Start;
    std::vector<std::string> Notes;
  };
  static TBegin Begin(const TStartSettings& settings, const TRoomDisk& disk);
  TFormTest(TBegin begin, bool open, ChatLog::Clock clock, TRoomDisk disk);

  // Outlives the listener, whose close sequence serves it.
  THandOffQueue MainQueue;
  TErrorReports Reports{MainQueue};
  // Outlives the server, whose workers serve it.
  TChatRoom Room;
  std::string PortNo, MaxLine, Edit1;  // main thread
  bool ExitRequested = false;
  bool UpdateRunning = false;  // main thread: within ButtonRestartClick
  std::string TitleText;       // main thread
  std::vector<std::string> Notes;
  // Follows the room and writes it; goes after the server, so that the
  // last write holds every worker's last line.
  std::unique_ptr<TRoomKeeper> Keeper;
  // Declared last: destroyed first, so every worker has ended before the
  // room and the fields go.
  TChatServer Server;
};

// The model as the command line asks for it, its listener open, answering
// to the machine's host name and the names given, its new lines' ids above
// every kept one. Writes its StartNotes to standard error. Raises what
// opening raises, and Exception when the machine's name cannot be read.
std::unique_ptr<TFormTest> MakeFormTest(const TStartSettings& settings);

// The start-up failure as both front ends show it, in UTF-8: the error's
// kind and its report text ("ESocketError: 'bind' API ...").
std::string StartupErrorText(const std::exception& e);
// The title of that report: "アプリケーション エラー" (UTF-8).
extern const char kApplicationErrorTitle[];

}  // namespace korimo
