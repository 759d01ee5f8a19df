// The chat service's request path for one connection: reading the request
// with its waits and limits, parsing it, dispatching it, answering with the
// chat view, the post form, a static file or an error page, posting, and
// the drain before the close. It runs against a TConnection, so the whole
// path is driven without a socket in tests and in the fuzzer.
//
// Thread contract: everything runs on the worker serving the connection.
// A post crosses to the main thread as one value (TPostRequest, made here)
// and comes back as one (TPostOutcome), through the host
// (TChatHost::PostOnMainThread); the main thread reads nothing of the
// service, its command or its connection. The host's snapshot and Refresh
// text are read from the worker through copies; the chat log changes only
// on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/Limits.h"
#include "chat/ChatLog.h"
#include "web/request/ChatHost.h"
#include "web/request/Command.h"
#include "web/request/Connection.h"
#include "web/request/HostNames.h"
#include "web/request/LiveAnswers.h"
#include "web/request/LiveStreamOpener.h"
#include "web/request/PostDesk.h"
#include "web/request/PostFields.h"
#include "web/request/RoomRules.h"
#include "web/request/SayAnswers.h"

namespace korimo {

// What a worker serves its connections for, each owned above it and
// outliving it: the room it reads (the host), the live streams that take
// the connections asking for them, and the desk that decides posts.
struct TServing {
  TChatHost& Host;
  TLiveStreamOpener& Streams;
  TPostDesk& Desk;
};

class TChatService {
 public:
  // `command` is the worker's Command, which the service overwrites with the
  // request it parses; `stop` is the worker's stop flag.
  TChatService(const TServing& serving, TConnection& connection, TCommand& command, const std::atomic<bool>& stop,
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
  // The post of the command's body (append.cgi), handed to the main thread
  // and decided there: returns the fields as shaped for the line (cut,
  // escaped when markup is text), which the post form shows again whether
  // the line went in or not, or empty fields for a cross-site post, which
  // echoes nothing. On a worker, or on the main thread of a host that runs
  // its hand-offs in place.
  TPostFields PostChatMessage();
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
  // The post as it crosses to the main thread: `fields` and the handle as
  // posted (UTF-8), with what the connection and the request's headers
  // tell of its writer.
  TPostRequest MakePost(TPostFields fields, std::string handleAsPosted);
  // Any worker thread: `post` crosses to the main thread, the desk decides
  // it there, and its verdict comes back (its report handed on to the
  // host); an error raised there is raised again here.
  TPostOutcome Submit(const TPostRequest& post);

  TChatHost& Host;
  TLiveStreamOpener& Streams;
  TPostDesk& Desk;
  TConnection& Conn;
  TCommand& Command;
  const std::atomic<bool>& Stop;
  const int ReadLimitMs;    // the whole reading of one request, from its first byte
  TPostSource Source;       // of the request being answered, when it posts
  bool HandedOver = false;  // the connection went to the streams
};

}  // namespace korimo
