// The chat service without a socket, a listener or a thread: a chat host
// over a plain chat log, and a connection that plays a client's script on a
// clock of its own. Shared by the service's tests and the fuzz target, so
// it needs nothing of the project's threads: the web tests that serve on a
// worker thread add the hand-off (worker_support.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"
#include "chat/ChatLog.h"
#include "web/request/ChatService.h"
#include "web/request/Connection.h"

namespace korimo::testing_support {

class MemoryChatHost : public TChatHost {
 public:
  using HandOffFunction = std::function<void(const std::function<void()>&)>;

  // Static files come from `documentRoot` (relative: from the working
  // directory), looked up by its path on each request.
  explicit MemoryChatHost(ChatLog::Clock clock = nullptr, std::string documentRoot = "root")
      : Log(std::move(clock)), Files(std::move(documentRoot)) {}
  ChatLines ChatSnapshot() override { return Log.Snapshot(); }
  std::string RefreshText() override { return "5"; }
  const THostNames& HostNames() const override { return Names; }
  const TFileRoot& DocumentRoot() const override { return Files; }
  // Through HandOff when one is set (a worker's post crossing to the main
  // thread: worker_support.h); without one the routine runs right here, on
  // the calling thread, which must then be the main thread (the fuzzer's
  // one thread, a test calling the service itself).
  void RunOnMainThread(const std::function<void()>& routine) override {
    if (!IsMainThread()) HandOffsFromWorkers.fetch_add(1);
    const std::function<void()> noted = [this, &routine] {
      if (IsMainThread()) RanOnMainThread.fetch_add(1);
      routine();
    };
    if (HandOff) {
      HandOff(noted);
    } else {
      noted();
    }
  }

  // Kept as reported, on any thread.
  void ReportClientError(const std::string& message) override {
    std::lock_guard<std::mutex> lock(ReportsLock);
    Reports.push_back(message);
  }
  std::vector<std::string> ClientErrors() {
    std::lock_guard<std::mutex> lock(ReportsLock);
    return Reports;
  }
  TBlockedAddresses BlockedAddresses() override { return Rules.PublishedBlocked(); }

  ChatLog Log;
  TRoomRules Rules;
  TPostDesk Desk{Log, Rules};
  // The machine's name as a test injects it; set before any worker runs.
  THostNames Names{"testbox", {}};
  TFileRoot Files;
  HandOffFunction HandOff;
  // Hand-offs asked for on a thread other than the main thread, and
  // routines that ran on the main thread.
  std::atomic<int> HandOffsFromWorkers{0};
  std::atomic<int> RanOnMainThread{0};

 private:
  std::mutex ReportsLock;
  std::vector<std::string> Reports;
};

// A client's side of a connection as a script of events on a clock that
// only the connection moves: a wait for data jumps to the next event (or
// to the end of the wait), so pauses of seconds take no time. What the
// server sends is kept; its sends can be made to fail.
class MemoryConnection : public TConnection {
 public:
  // The client's doings, at `atMs` milliseconds from the start (in order).
  MemoryConnection& Send(int atMs, std::string bytes) { return Add(atMs, Kind::kData, std::move(bytes)); }
  MemoryConnection& CloseSending(int atMs) { return Add(atMs, Kind::kClose, {}); }
  MemoryConnection& Reset(int atMs) { return Add(atMs, Kind::kReset, {}); }
  // The listener cuts the connection at the worker cap: from then on it
  // is not Connected(), and its reads end as at the peer's close.
  MemoryConnection& CutAtCap(int atMs) { return Add(atMs, Kind::kCut, {}); }
  // The server's sends fail with `code` once `afterBytes` have gone out (a
  // reset: ECONNRESET; a client that stopped reading: ETIMEDOUT).
  void FailSendsAfter(size_t afterBytes, int code) {
    FailAt = afterBytes;
    FailCode = code;
  }
  void SetPeer(std::string address) { Peer = std::move(address); }
  // The listener waits for room at its worker cap from `atMs` on (-1:
  // never).
  long RoomWantedFromMs = -1;

  // What the server sent, and what became of the connection.
  std::string Sent;
  int SendCalls = 0;
  bool Drained = false;
  bool Closed = false;
  bool Cut = false;
  long NowMs = 0;
  // When the service said its request was read: the clock, and how much
  // had been sent by then; -1 until it does.
  long RequestReadAtMs = -1;
  long SentWhenRequestRead = -1;

  bool Connected() override { return !Closed && !Cut; }
  TReadResult ReadWithin(char* buffer, int count, int ms) override {
    if (!WaitReadable(ms)) return {TReadOutcome::TimedOut};
    const int n = Read(buffer, count);
    if (n == 0) return {TReadOutcome::PeerClosed};
    return {TReadOutcome::Data, n};
  }
  void SendString(const std::string& text) override {
    if (Closed || text.empty()) return;
    ++SendCalls;
    Put(text.data(), text.size());
  }
  TTransmitResult TransmitStream(std::unique_ptr<TStream>& stream) override {
    if (Pending) return TTransmitResult::NotTaken;
    if (Closed) {
      Pending = std::move(stream);
      return TTransmitResult::Pending;
    }
    std::unique_ptr<TStream> s = std::move(stream);
    char piece[kStreamPieceSize];
    for (int n; !Closed && (n = s->Read(piece, sizeof piece)) > 0;) {
      try {
        Put(piece, static_cast<size_t>(n));
      } catch (const ESocketError&) {
        break;  // closed, and the stream goes with it
      }
    }
    return TTransmitResult::Sent;
  }
  std::string PeerAddress() override { return Closed ? std::string() : Peer; }
  std::string AcceptedAddress() override { return Peer; }
  void DrainBeforeClose(int, int) override { Drained = !Closed; }
  // No socket under it to hand over.
  THandOver HandOverIf(const std::function<bool(int)>&) override { return THandOver::NoSocket; }
  Clock::time_point Now() override { return Clock::time_point(std::chrono::milliseconds(NowMs)); }
  bool RoomWanted() override { return RoomWantedFromMs >= 0 && NowMs >= RoomWantedFromMs; }
  void RequestRead() override {
    if (RequestReadAtMs >= 0) return;
    RequestReadAtMs = NowMs;
    SentWhenRequestRead = static_cast<long>(Sent.size());
  }

 private:
  // True when the script has something for the read by `ms` from now;
  // moves the clock to it (or by `ms`).
  bool WaitReadable(int ms) {
    if (Closed) return false;
    if (!Ready.empty() || SendingClosed || (!Script.empty() && Script.front().AtMs <= NowMs)) return true;
    if (Script.empty() || Script.front().AtMs > NowMs + ms) {
      NowMs += ms;
      return false;
    }
    NowMs = Script.front().AtMs;
    return true;
  }
  // What the script has for the read now: 1..count bytes, or 0 at the
  // peer's close or when nothing came within the read limit.
  int Read(char* buffer, int count) {
    if (Closed) throw ESocketError("read on a closed connection", EBADF);
    while (Ready.empty() && !Script.empty() && Script.front().AtMs <= NowMs) {
      Event e = std::move(Script.front());
      Script.pop_front();
      if (e.What == Kind::kData) Ready += e.Bytes;
      if (e.What == Kind::kClose) SendingClosed = true;
      if (e.What == Kind::kCut) SendingClosed = Cut = true;
      if (e.What == Kind::kReset) {
        Closed = true;
        throw ESocketError("Read error " + std::to_string(ECONNRESET), ECONNRESET);
      }
    }
    if (Ready.empty()) {
      if (!SendingClosed) NowMs += kStreamReadWaitMs;  // nothing came within the read limit
      return 0;
    }
    const size_t n = std::min(Ready.size(), static_cast<size_t>(count));
    memcpy(buffer, Ready.data(), n);
    Ready.erase(0, n);
    return static_cast<int>(n);
  }
  enum class Kind { kData, kClose, kReset, kCut };
  struct Event {
    long AtMs;
    Kind What;
    std::string Bytes;
  };
  MemoryConnection& Add(long atMs, Kind what, std::string bytes) {
    Script.push_back({atMs, what, std::move(bytes)});
    return *this;
  }
  // Appends as much as the failure point lets through; at that point the
  // connection closes, then the failure is raised, as a socket's send does.
  void Put(const char* data, size_t size) {
    if (Sent.size() + size > FailAt) {
      Sent.append(data, FailAt > Sent.size() ? FailAt - Sent.size() : 0);
      Closed = true;
      throw ESocketError("'send' failed: " + SysErrorMessage(FailCode), FailCode);
    }
    Sent.append(data, size);
  }

  std::deque<Event> Script;
  std::string Ready;
  bool SendingClosed = false;
  std::string Peer = "127.0.0.1";
  size_t FailAt = static_cast<size_t>(-1);
  int FailCode = 0;
  std::unique_ptr<TStream> Pending;
};

// Where nobody serves live streams: every opening is answered as a full
// room.
struct NoLiveStreams : TLiveStreamOpener {
  TOutcome Open(TConnection&, std::string_view) override { return TOutcome::Full; }
};

// The request path over a memory connection, with a stop flag of its own.
struct MemoryService {
  explicit MemoryService(MemoryChatHost& host, int readLimitMs = kRequestReadLimitMs)
      : Service({host, Streams, host.Desk}, Conn, Command, Stop, readLimitMs) {}
  NoLiveStreams Streams;
  MemoryConnection Conn;
  TCommand Command;
  std::atomic<bool> Stop{false};
  TChatService Service;
};

}  // namespace korimo::testing_support
