#include "web/request/ChatService.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"
#include "web/request/Pages.h"

namespace korimo {
namespace {

// The file under the document root that a request path names, with the
// file system's separator. Empty when the path cannot name a file there:
// one that does not start at the root ("GET x" would otherwise name, for
// a root "root", "rootx", beside it).
std::string RootRelativeName(const std::string& path) {
  if (path.empty() || path[0] != '\\') return "";
  std::string name;
  name.reserve(path.size());
  for (size_t i = 1; i < path.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (IsSjisLeadByte(c) && i + 1 < path.size()) {
      name += path[i];
      name += path[++i];  // a trail byte is never a separator
      continue;
    }
    name += c == '\\' ? '/' : path[i];
  }
  return name;
}

// The answer to a GET whose file could not be opened for want of
// descriptors: the server is full for a moment, the file is not gone.
const std::string& OutOfDescriptorsAnswer() {
  static const std::string k = ResponseHead(503, "text/html",
                                            "Retry-After: " + std::to_string(kOutOfDescriptorsRetrySeconds) + "\r\n") +
                               Sjis("<HTML><BODY><H2>503 ただいま混み合っています</H2></BODY></HTML>\r\n");
  return k;
}

}  // namespace

TChatService::TChatService(const TServing& serving, TConnection& connection, TCommand& command,
                           const std::atomic<bool>& stop, int requestReadLimitMs)
    : Host(serving.Host),
      Streams(serving.Streams),
      Desk(serving.Desk),
      Conn(connection),
      Command(command),
      Stop(stop),
      ReadLimitMs(requestReadLimitMs) {}

bool TChatService::Stopping() const { return Stop.load(std::memory_order_acquire); }

std::string TChatService::ReadRequest(bool& peerClosed) {
  std::string request;
  peerClosed = false;
  try {
    int wait = kFirstDataWaitMs;
    bool first = true;
    TConnection::Clock::time_point deadline{};
    // Where the header block ends (npos: not yet), and the body it
    // announces (-1: none to wait for).
    size_t blank = std::string::npos;
    long long bodyLength = -1;
    bool complete = false;
    char chunk[kChunkSize];
    for (;;) {
      if (Stopping() || !Conn.Connected()) break;
      int limit = wait;
      if (!first) {
        // A request may trickle in, but not for ever: its whole reading is
        // bounded, as the first wait is.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Conn.Now()).count();
        if (left <= 0) break;
        if (left < limit) limit = static_cast<int>(left);
      }
      const TReadResult r = complete ? Conn.ReadWithinUnlessRoomWanted(chunk, static_cast<int>(sizeof chunk), limit)
                                     : Conn.ReadWithin(chunk, static_cast<int>(sizeof chunk), limit);
      if (r.Outcome == TReadOutcome::PeerClosed) peerClosed = true;
      // The pause or a limit ran out, room is wanted, or the peer closed.
      if (r.Outcome != TReadOutcome::Data) break;
      size_t len = strnlen(chunk, static_cast<size_t>(r.Bytes));
      if (first) {
        first = false;
        bool post = len >= 4 && UpperCase(std::string_view(chunk, 4)) == "POST";
        wait = post ? kPostChunkWaitMs : kNextChunkWaitMs;
        deadline = Conn.Now() + std::chrono::milliseconds(ReadLimitMs);
        request.reserve(256);
      }
      const size_t before = request.size();
      request.append(chunk, len);
      if (request.size() >= kMaxRequestBytes) break;  // answer from what was read
      if (blank == std::string::npos) {
        // Only the new bytes and the three before them can complete it.
        blank = request.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (blank != std::string::npos) bodyLength = AnnouncedBodyLength(request);
      }
      complete = blank != std::string::npos &&
                 (bodyLength < 0 || static_cast<long long>(request.size() - blank - 4) >= bodyLength);
      // A post made at once, and a page that opens the live stream, are
      // answered as soon as the whole request is there: neither waits out
      // the pause, so an opening holds its worker for a moment only.
      if (complete && (IsSayRequest(request) || IsLiveRequest(request))) break;
    }
  } catch (...) {  // on the worker's thread: a failed read (a reset) ends the request silently
    return std::string();
  }
  return request;
}

void TChatService::Serve() {
  if (Stopping() || !Conn.Connected()) return;
  bool peerClosed = false;
  std::string request = ReadRequest(peerClosed);
  // No longer cut at the worker cap; one cut while being read ends here.
  Conn.RequestRead();
  if (request.empty()) return;
  if (Stopping() || !Conn.Connected()) return;
  // With nothing answered, there is no answer for a reset to lose.
  if (!AnswerRequest(request)) return;
  if (HandedOver) return;  // the streams have the connection now
  // A client that still has its sending side open may send more (a body
  // that came after the pause, a second request): take it in before the
  // close, so that the response is not lost to a reset.
  if (!peerClosed && !Stopping()) Conn.DrainBeforeClose(kDrainMs, kDrainBytes);
}

bool TChatService::AnswerRequest(const std::string& request) {
  // Before anything of the request is looked at: a page of another site
  // that reached this server under a name of its own gets nothing else.
  const THostCheck host = CheckRequestHost(request, Host.HostNames());
  if (!host.Admitted) {
    Command = TCommand{};
    SendText(HostRefusedPage(host.Refused));
    return true;
  }
  TCommand parsed;
  if (IsSayRequest(request)) {
    // A post made at once: a Content-Length that is no number is a bad
    // request like any other, answered and never reported.
    try {
      ParseCommand(request, parsed);
    } catch (const EConvertError&) {
      SendText(SayBadRequestAnswer());
      return true;
    }
    Command = std::move(parsed);
    SendSayAnswer(request);
    return true;
  }
  // A Content-Length that is no number leaves the body unread: every other
  // field is filled by then.
  std::string badLength;
  try {
    ParseCommand(request, parsed);
  } catch (const EConvertError& e) {
    badLength = e.message();
  }
  Command = std::move(parsed);
  const std::string name = RequestFileName(Command.Path);
  const bool posts = name == "append.cgi" && Command.Method != "GET";
  if (posts) {
    // A blocked writer learns nothing of its post, and a bad one of its
    // reports nothing: the main thread is not asked.
    const TBlockedAddresses blocked = Host.BlockedAddresses();
    if (blocked && blocked->count(Conn.AcceptedAddress()) != 0) {
      SendText(BuildPostFormPage({}));
      return true;
    }
  }
  if (!badLength.empty()) {
    Host.ReportClientError(badLength);
    return false;
  }
  if (Command.Method == "GET" && name == "live.cgi") {
    OpenLiveStream(request);
  } else if (Command.Method == "GET" && name != "status.cgi") {
    SendStaticFile();
  } else if (name == "status.cgi") {
    SendChatView();
  } else if (posts) {
    Source = ReadPostSource(request);
    SendPostForm();
  } else {
    SendNotImplementedPage();
  }
  return true;
}

void TChatService::SendStaticFile() {
  if (!Command.Path.empty() && Command.Path.back() == '\\') Command.Path += "index.html";
  std::unique_ptr<TStream> file;
  try {
    std::string relative = RootRelativeName(Command.Path);
    if (relative.empty()) throw EFOpenError("not under the document root");
    file = std::make_unique<TFileStream>(Host.DocumentRoot(), relative);
    SendText(StaticFileHeader(Command.Path));
    Conn.TransmitStream(file);
  } catch (const ESocketError&) {
    // The connection is gone: nothing more to send.
  } catch (const EFOpenError& e) {
    if (e.OutOfDescriptors()) {
      SendText(OutOfDescriptorsAnswer());
    } else {
      SendNotFoundPage();
    }
  } catch (...) {  // a file that cannot be sent is not found: the answer names no error of its own
    file.reset();
    SendNotFoundPage();
  }
}

void TChatService::SendChatView() {
  try {
    ChatLines lines = Host.ChatSnapshot();
    SendText(BuildChatViewPage(*lines, Host.RefreshText()));
  } catch (const Exception& e) {
    SendNotFoundPage(e.message());
  }
}

void TChatService::SendPostForm() {
  try {
    SendText(BuildPostFormPage(PostChatMessage()));
  } catch (const Exception& e) {
    SendNotFoundPage(e.message());
  }
}

TPostFields TChatService::PostChatMessage() {
  TPostFields fields = ReadPostFields(Command.Body, IsFormEncoded(Command.ContentType));
  std::string handle = Utf8FromSjis(fields.Handle);
  const TPostOutcome outcome = Submit(MakePost(std::move(fields), std::move(handle)));
  // A handle that takes the operator's name is not echoed: answered as a
  // blocked writer's post is.
  if (outcome.Verdict == TPostVerdict::Name) return {};
  return outcome.Shown;
}

TPostOutcome TChatService::Submit(const TPostRequest& post) {
  // The routine holds the post and the verdict's place, both this worker's
  // own, and nothing else of it: the worker waits here until it has run.
  TPostOutcome outcome;
  Host.RunOnMainThread([this, &post, &outcome] {
    RequireMainThread("TChatService::Submit");
    outcome = Desk.Post(post);
  });
  if (outcome.Report) Host.ReportClientError(*outcome.Report);
  return outcome;
}

TPostRequest TChatService::MakePost(TPostFields fields, std::string handleAsPosted) {
  TPostRequest post;
  post.HandleAsPosted = std::move(handleAsPosted);
  // The address taken at accept: asking the socket again could fail.
  post.Address = Conn.AcceptedAddress();
  // The name of a line without handle (shaping never empties one): the
  // peer as it is now, which may fail (the connection is gone), asked only
  // when the line needs it.
  if (fields.Handle.empty()) {
    try {
      post.Peer = Conn.PeerAddress();
    } catch (const Exception& e) {
      post.PeerError = e.message();
    }
  }
  post.Fields = std::move(fields);
  post.Source = Source;
  return post;
}

void TChatService::OpenLiveStream(const std::string& request) {
  const std::vector<std::string> ids = HeaderValues(request, "last-event-id");
  TLiveStreamOpener::TOutcome opening = TLiveStreamOpener::TOutcome::Full;
  try {
    opening = Streams.Open(Conn, ids.empty() ? std::string_view() : std::string_view(ids.front()));
  } catch (const Exception&) {
    // The socket refused a setting the streams need: served like a full room.
  }
  switch (opening) {
    case TLiveStreamOpener::TOutcome::Taken: HandedOver = true; break;
    case TLiveStreamOpener::TOutcome::Full: SendText(StreamsFullAnswer()); break;
    case TLiveStreamOpener::TOutcome::Gone: break;
  }
}

void TChatService::SendSayAnswer(const std::string& request) {
  TPostFields fields;
  std::string handle;
  if (!ReadSayFields(Command, fields, handle)) {
    SendText(SayBadRequestAnswer());
    return;
  }
  Source = ReadPostSource(request);
  TSayOutcome said;
  try {
    const TPostOutcome outcome = Submit(MakePost(std::move(fields), std::move(handle)));
    switch (outcome.Verdict) {
      case TPostVerdict::Added: said = {TSayOutcome::Added, outcome.Id, 0}; break;
      case TPostVerdict::Slow: said = {TSayOutcome::Slow, 0, outcome.WaitSeconds}; break;
      case TPostVerdict::Flood: said = {TSayOutcome::Flood, 0, outcome.WaitSeconds}; break;
      case TPostVerdict::ReadOnly: said = {TSayOutcome::ReadOnly, 0, 0}; break;
      case TPostVerdict::Name: said = {TSayOutcome::Name, 0, 0}; break;
      default:
        // Blocked or from another site: they learn nothing more.
        break;
    }
  } catch (const Exception&) {
    // The writer's address could not be read: nothing was added.
  }
  SendText(SayAnswer(said));
}

void TChatService::SendNotFoundPage() { SendText(NotFoundPage()); }

void TChatService::SendNotFoundPage(const std::string& message) { SendText(NotFoundPage(message)); }

void TChatService::SendNotImplementedPage() {
  try {
    SendText(NotImplementedPage(Command.Method));
  } catch (...) {  // the last answer a request gets: whatever failed, nothing more is sent
  }
}

void TChatService::SendText(const std::string& text) {
  try {
    Conn.SendString(text);
  } catch (const ESocketError& e) {
    if (!e.PeerGone()) throw;
  }
}

}  // namespace korimo
