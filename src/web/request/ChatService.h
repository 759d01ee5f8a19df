// The chat service's request path for one connection: reading the request
// with its waits and limits, parsing it, dispatching it, answering with the
// chat view, the post form, a static file or an error page, posting, and
// the drain before the close. It runs against a TConnection, so the whole
// path is driven without a socket in tests and in the fuzzer.
//
// Thread contract: everything runs on the worker serving the connection,
// except PostChatMessage, which runs on the main thread while that worker
// waits in the host's hand-off (TChatHost::RunOnMainThread). The host's
// snapshot and Refresh text are read from the worker through copies; the
// chat log changes only on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/Limits.h"
#include "chat/ChatLog.h"
#include "net/stream/Stream.h"
#include "web/request/Command.h"
#include "web/request/Connection.h"
#include "web/request/LiveAnswers.h"
#include "web/request/HostNames.h"
#include "web/request/PostRules.h"
#include "web/request/Posting.h"

namespace korimo {

// What the service needs from the operator window.
class TChatHost {
 public:
  virtual ~TChatHost() = default;
  // Any thread: one consistent copy of the chat lines.
  virtual ChatLines ChatSnapshot() = 0;
  // Any thread: a copy of the Refresh field's current text.
  virtual std::string RefreshText() = 0;
  // Main thread only: adds a browser's line, posted from `address` and made
  // of `parts`; returns its id.
  virtual std::uint64_t AddChatLine(const std::string& line, const std::string& address, const TLineParts& parts) = 0;
  // Main thread only: the rules that decide and shape a post.
  virtual TRoomRules& RoomRules() = 0;
  // Any thread: the names the server answers to, built before the
  // listener opened and unchanged while any worker runs.
  virtual const THostNames& HostNames() const = 0;
  // Any thread: the directory the files GET asks for come from, held (or
  // not) before the listener opened and unchanged while any worker runs.
  virtual const TFileRoot& DocumentRoot() const = 0;
  // Any worker thread: returns once `routine` has run on the main thread;
  // an error it raised is raised again here.
  virtual void RunOnMainThread(const std::function<void()>& routine) = 0;
  // Any thread, never waits: an error a client caused, for the operator
  // (`message` is its report text, Shift-JIS).
  virtual void ReportClientError(const std::string& message) = 0;
  // Any thread: the blocked addresses as the main thread last published
  // them (TRoomRules::PublishedBlocked).
  virtual TBlockedAddresses BlockedAddresses() = 0;

  enum class TStreamOpening { Taken, Full, Gone };
  // Any worker thread: hands `connection`, whose request asked for the live
  // stream, to the streams: it is sent the stream's head, then what
  // `lastEventId` (empty: none) has it miss, then every change. Taken: the
  // connection is the streams' now; Full: every stream is taken (or none
  // are served), answer 503; Gone: the connection closed meanwhile.
  virtual TStreamOpening OpenLiveStream(TConnection& connection, const std::string& lastEventId) {
    (void)connection;
    (void)lastEventId;
    return TStreamOpening::Full;
  }
};

// What became of one post, decided on the main thread.
struct TPostOutcome {
  TPostVerdict Verdict = TPostVerdict::Added;
  TPostFields Shown;      // the fields as shaped for the line; empty when cross-site
  std::uint64_t Id = 0;   // Added: the line's id
  int WaitSeconds = 0;    // Slow: until the address may post again, rounded up
};

class TChatService {
 public:
  // `command` is the worker's Command, which the service overwrites with the
  // request it parses; `stop` is the worker's stop flag.
  TChatService(TChatHost& host, TConnection& connection, TCommand& command, const std::atomic<bool>& stop,
               int requestReadLimitMs = kRequestReadLimitMs);

  // Reads one request, answers it, and drains what the client still sends.
  void Serve();
  // Answers `request`: with the refusal alone when its Host names no name
  // of this server's (the command is left empty); otherwise parses it into
  // the command and dispatches it. A post from an address blocked in the
  // host's published copy is answered with the post form from empty fields
  // before anything more of it is looked at. A request whose Content-Length
  // is no number is otherwise reported to the host (ReportClientError) and
  // answered with nothing: false.
  bool AnswerRequest(const std::string& request);

  void SendStaticFile();
  void SendChatView();
  void SendPostForm();
  // Main thread: adds the post's line unless the room's rules refuse it;
  // returns the fields as shaped for the line (cut, escaped when markup is
  // text), which the post form shows again whether the line went in or
  // not, or empty fields for a cross-site post, which echoes nothing.
  TPostFields PostChatMessage();
  // Main thread: the one way a post adds its line (append.cgi and say.cgi).
  TPostOutcome PostFields(const TPostFields& fields);
  // live.cgi: the connection goes to the streams.
  void OpenLiveStream(const std::string& request);
  // say.cgi: posted and answered at once, in JSON.
  void SendSayAnswer(const std::string& request);
  void SendNotFoundPage();
  void SendNotFoundPage(const std::string& message);
  void SendNotImplementedPage();

 private:
  // The request text; empty when nothing came or reading failed.
  // `peerClosed` tells whether the client ended its sending side.
  std::string ReadRequest(bool& peerClosed);
  // Sends a whole text. A browser that has gone away (a closed tab, a
  // reload, a client that stopped reading) ends the connection quietly:
  // the connection is closed already and nothing more goes out. Any other
  // socket error is raised.
  void SendText(const std::string& text);
  bool Stopping() const;

  TChatHost& Host;
  TConnection& Conn;
  TCommand& Command;
  const std::atomic<bool>& Stop;
  const int ReadLimitMs;  // the whole reading of one request, from its first byte
  TPostSource Source;     // of the request being answered, when it posts
  bool HandedOver = false;  // the connection went to the streams
};

}  // namespace korimo
