// Reading one request on a scripted connection whose clock moves only as
// the service waits, so every wait is checked to the millisecond and none
// is waited out: the pauses that end a request, the first wait, a
// half-close, the bounds that keep a client from holding a worker (a
// trickle, a request that never pauses, a cut at the worker cap, a
// complete request answered at once while the listener wants room), the
// NUL rule and the stop flag.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/Limits.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

using testing_support::MemoryChatHost;
using testing_support::MemoryService;

// A pause shorter than the wait is bridged; a longer one cuts the request
// there, and it is answered from what was read. The wait is 200 ms after
// the first chunk, 2000 ms when the request starts with "POST" in any case.
TEST(RequestReading, APauseEndsTheRequestAfterItsWait) {
  struct Case {
    const char* Name;
    std::string Method;
    int GapMs;
    bool Cut;
    long AnsweredAtMs;  // on the connection's clock
  };
  const Case cases[] = {
      {"GET, 199 ms bridged", "GET", 199, false, 199 + 200},
      {"GET, 201 ms cuts", "GET", 201, true, 200},
      {"HEAD, 201 ms cuts", "HEAD", 201, true, 200},
      {"POST, 1999 ms bridged", "POST", 1999, false, 1999 + 2000},
      {"pOsT, 1999 ms bridged", "pOsT", 1999, false, 1999 + 2000},
      {"POST, 2001 ms cuts", "POST", 2001, true, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryChatHost host;
    MemoryService s(host);
    s.Conn.Send(0, c.Method + " /scripts/status.cgi HTTP/1.0\r\n").Send(c.GapMs, "Host: after\r\n\r\n");
    s.Service.Serve();
    EXPECT_EQ(s.Command.Host, c.Cut ? "" : "after");
    EXPECT_EQ(s.Conn.Sent.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
    EXPECT_EQ(s.Conn.NowMs, c.AnsweredAtMs);
    EXPECT_TRUE(s.Conn.Drained) << "the client's side is still open";
  }
}

// Nothing comes: after the first wait of 60 s the request ends, with
// nothing sent. A client that closes its sending side is answered at once,
// and nothing is drained.
TEST(RequestReading, TheFirstWaitAndAHalfClose) {
  {
    MemoryChatHost host;
    MemoryService s(host);
    s.Service.Serve();
    EXPECT_EQ(s.Conn.NowMs, kFirstDataWaitMs);
    EXPECT_EQ(s.Conn.Sent, "");
    EXPECT_EQ(s.Command.Method, "");
  }
  {
    MemoryChatHost host;
    MemoryService s(host);
    s.Conn.Send(5, "GET /scripts/status.cgi HTTP/1.0\r\n\r\n").CloseSending(5);
    s.Service.Serve();
    EXPECT_EQ(s.Conn.NowMs, 5);
    EXPECT_EQ(s.Conn.Sent.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
    EXPECT_FALSE(s.Conn.Drained);
  }
}

// A client that sends one byte every 10 ms, inside the pause, for ever
// would keep its worker for ever if only pauses ended a request: the whole
// reading ends at the read limit from the first byte, and is answered.
TEST(RequestReading, ATrickleIsCutAtTheReadLimitAndAnswered) {
  for (int limitMs : {1000, kRequestReadLimitMs}) {
    SCOPED_TRACE("limit " + std::to_string(limitMs));
    MemoryChatHost host;
    MemoryService s(host, limitMs);
    const std::string text = "GET /scripts/status.cgi HTTP/1.0\r\nX-Slow: " + std::string(10000, 'a');
    for (size_t i = 0; i < text.size(); ++i) s.Conn.Send(static_cast<int>(10 + i * 10), text.substr(i, 1));
    s.Service.Serve();
    EXPECT_EQ(s.Conn.NowMs, 10 + limitMs);
    EXPECT_EQ(s.Command.Path, "\\scripts\\status.cgi");
    EXPECT_EQ(s.Conn.Sent.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
  }
}

// A request that never pauses stops at the cap and is answered from what
// was read; the rest is not kept.
TEST(RequestReading, ARequestThatNeverPausesStopsAtTheCap) {
  MemoryChatHost host;
  MemoryService s(host);
  s.Conn.Send(0, "POST /scripts/status.cgi HTTP/1.0\r\nContent-Length: 9999999\r\n\r\n");
  for (int t = 1; t <= 40; ++t) s.Conn.Send(t, std::string(65536, 'q'));  // 2.5 MiB
  s.Service.Serve();
  EXPECT_EQ(s.Command.Path, "\\scripts\\status.cgi");
  EXPECT_GE(s.Command.Body.size(), kMaxRequestBytes - 64 - 64);
  EXPECT_LE(s.Command.Body.size(), kMaxRequestBytes);
  EXPECT_EQ(s.Conn.Sent.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
}

// A NUL drops the rest of its chunk, and reading goes on with the next one.
TEST(RequestReading, ANulDropsTheRestOfItsChunkOnly) {
  MemoryChatHost host;
  MemoryService s(host);
  std::string first = "GET /scripts/status.cgi";  // 23 bytes
  first.resize(64, 'x');
  first[23] = '\0';  // bytes 24..63 are lost; the second read starts at 64
  s.Conn.Send(0, first).Send(0, "?after HTTP/1.0\r\n\r\n").CloseSending(0);
  s.Service.Serve();
  EXPECT_EQ(s.Command.Path, "\\scripts\\status.cgi");
  EXPECT_EQ(s.Command.Query, "after");
  EXPECT_EQ(s.Conn.Sent.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
}

// The listener hears when the reading is over, before anything is sent or
// posted: from then on the connection is no longer cut at the worker cap.
// A connection cut while its request trickles in ends there: nothing is
// sent and nothing posted, though what came would make a post. Served on a
// worker, whose post crosses to the main thread: the clock is the same.
TEST(RequestReading, ACutAtTheWorkerCapEndsTheRequestUnanswered) {
  const std::string post = "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: 21\r\n\r\nhandle=t&text=phantom";
  struct Case {
    const char* Name;
    std::string First;
    int TrickleEveryMs;  // 0: nothing after the first chunk
    int CutAtMs;         // -1: not cut
    long ReadAtMs;       // when the reading is over
    bool Answered;
  };
  const Case cases[] = {
      {"a post kept within its pause", post, 0, -1, kPostChunkWaitMs, true},
      {"a trickling post, cut", post, 1500, 5000, 5000, false},
      {"a trickling GET, cut", "GET /scripts/status.cgi HTTP/1.0\r\nX-Slow: ", 150, 5000, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryChatHost host;
    MemoryService s(host);
    s.Conn.Send(0, c.First);
    const int end = c.CutAtMs >= 0 ? c.CutAtMs : 20000;
    for (int t = c.TrickleEveryMs; c.TrickleEveryMs > 0 && t < end; t += c.TrickleEveryMs) s.Conn.Send(t, "a");
    if (c.CutAtMs >= 0) s.Conn.CutAtCap(c.CutAtMs);
    testing_support::OnWorker(host, [&] { s.Service.Serve(); });
    EXPECT_EQ(s.Conn.RequestReadAtMs, c.ReadAtMs);
    EXPECT_EQ(s.Conn.SentWhenRequestRead, 0);
    if (c.Answered) {
      EXPECT_EQ(s.Conn.Sent.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
    } else {
      EXPECT_EQ(s.Conn.Sent, "");
    }
    EXPECT_EQ(host.ChatSnapshot()->size(), c.Answered && c.First == post ? 1u : 0u);
  }
}

// While the listener waits for room at the worker cap, a request complete
// by its framing (the blank line after the headers and, when Content-Length
// reads as a non-negative decimal number, that many body bytes) is answered
// within kRoomLookMs of both being so, without waiting out its pause; one
// not complete yet, or any request below the cap, waits out its pause as
// ever. What was read is what is answered and posted.
TEST(RequestReading, ACompleteRequestAtTheCapIsAnsweredWithoutItsPause) {
  const std::string postHead = "POST /scripts/append.cgi HTTP/1.0\r\n";
  const std::string body = "handle=c&text=capped";  // 20 bytes
  struct Case {
    const char* Name;
    std::vector<std::pair<int, std::string>> Script;
    long RoomFromMs;   // -1: below the cap throughout
    long ReadAtMs;     // when the reading is over
    const char* Line;  // the chat line it adds, up to its time; null: none
  };
  const Case cases[] = {
      {"a GET, room wanted already", {{0, "GET /scripts/status.cgi HTTP/1.0\r\n\r\n"}}, 0, 0, nullptr},
      {"a GET, room wanted during its pause", {{0, "GET /scripts/status.cgi HTTP/1.0\r\n\r\n"}}, 50, 50, nullptr},
      {"a GET below the cap", {{0, "GET /scripts/status.cgi HTTP/1.0\r\n\r\n"}}, -1, kNextChunkWaitMs, nullptr},
      {"a GET whose blank line comes in two pieces",
       {{0, "GET /scripts/status.cgi HTTP/1.0\r\n\r"}, {100, "\n"}},
       0,
       100,
       nullptr},
      {"headers not ended", {{0, "GET /scripts/status.cgi HTTP/1.0\r\nHost: x\r\n"}}, 0, kNextChunkWaitMs, nullptr},
      {"a whole post", {{0, postHead + "Content-Length: 20\r\n\r\n" + body}}, 0, 0, "c> capped"},
      {"a post's length in lower case", {{0, postHead + "content-length:20\r\n\r\n" + body}}, 0, 0, "c> capped"},
      {"a post whose body ends later",
       {{0, postHead + "Content-Length: 20\r\n\r\n" + body.substr(0, 9)}, {1500, body.substr(9)}},
       0,
       1500,
       "c> capped"},
      {"a post whose body never ends",
       {{0, postHead + "Content-Length: 21\r\n\r\n" + body}},
       0,
       kPostChunkWaitMs,
       "c> capped"},
      {"a whole post below the cap",
       {{0, postHead + "Content-Length: 20\r\n\r\n" + body}},
       -1,
       kPostChunkWaitMs,
       "c> capped"},
      {"the last length line counts",
       {{0, postHead + "Content-Length: 20\r\nContent-Length: 99\r\n\r\n" + body}},
       0,
       kPostChunkWaitMs,
       "c> capped"},
      {"a length that is no decimal number frames nothing",
       {{0, "GET /scripts/status.cgi HTTP/1.0\r\nContent-Length: 0x14\r\n\r\n"}},
       0,
       0,
       nullptr},
      {"a negative length frames nothing",
       {{0, "GET /scripts/status.cgi HTTP/1.0\r\nContent-Length: -5\r\n\r\n"}},
       0,
       0,
       nullptr},
      {"a length frames a GET too",
       {{0, "GET /scripts/status.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\nab"}},
       0,
       kNextChunkWaitMs,
       nullptr},
      // Without a length the body is no part of the request.
      {"a post with no length", {{0, postHead + "\r\n" + body}}, 0, 0, "127.0.0.1> "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryChatHost host;
    MemoryService s(host);
    for (const auto& [atMs, bytes] : c.Script) s.Conn.Send(atMs, bytes);
    s.Conn.RoomWantedFromMs = c.RoomFromMs;
    testing_support::OnWorker(host, [&] { s.Service.Serve(); });
    const long complete = std::max<long>(c.Script.back().first, c.RoomFromMs);
    if (c.ReadAtMs == complete) {
      // Looked at no later than kRoomLookMs after both held.
      EXPECT_GE(s.Conn.RequestReadAtMs, c.ReadAtMs);
      EXPECT_LE(s.Conn.RequestReadAtMs, c.ReadAtMs + kRoomLookMs);
    } else {
      EXPECT_EQ(s.Conn.RequestReadAtMs, c.ReadAtMs);
    }
    EXPECT_TRUE(s.Conn.Sent.rfind("HTTP/1.0 200 ", 0) == 0 || s.Conn.Sent.rfind("HTTP/1.0 404 ", 0) == 0)
        << s.Conn.Sent.substr(0, 40);
    const ChatLines lines = host.ChatSnapshot();
    ASSERT_EQ(lines->size(), c.Line ? 1u : 0u) << (lines->empty() ? "" : lines->front());
    if (c.Line) {
      EXPECT_EQ(lines->front().rfind(c.Line, 0), 0u) << lines->front();
    }
    EXPECT_TRUE(s.Conn.Drained) << "the client's side is still open";
  }
}

// A worker asked to stop reads nothing and sends nothing.
TEST(RequestReading, AStopRequestedBeforehandSendsNothing) {
  MemoryChatHost host;
  MemoryService s(host);
  s.Stop = true;
  s.Conn.Send(0, "GET /scripts/status.cgi HTTP/1.0\r\n\r\n").CloseSending(0);
  s.Service.Serve();
  EXPECT_EQ(s.Conn.Sent, "");
  EXPECT_EQ(s.Command.Method, "");
}

}  // namespace
}  // namespace korimo
