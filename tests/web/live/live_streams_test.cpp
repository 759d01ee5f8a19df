// The live room's opener (TLiveStreams) as a worker calls it: a connection
// taken into the loop is sent the head, its opening and then every change,
// nothing lost between the two; one closed meanwhile is gone; a closed
// loop or an address past its share leaves the socket with the connection,
// and the first refusal of an address is told to the operator once.
#include "web/live/LiveStreams.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "loopback.h"
#include "web/request/LiveAnswers.h"
#include "web/web_support.h"

namespace korimo {
namespace {

using testing_support::MemoryChatHost;
using testing_support::MemoryConnection;

constexpr int kWaitMs = 20000;  // a bound for every wait, far above what a slow build needs

// A connected loopback pair: the server's end, to hand over, and the
// reader's.
struct TcpPair {
  TcpPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testing_support::Loopback(0);
    socklen_t size = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    Reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(Reader, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
  }
  ~TcpPair() {
    if (Server >= 0) close(Server);
    close(Reader);
  }
  // What the reader gets until it holds `expected`, or the wait's bound.
  std::string ReadUntil(const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Received.find(expected) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{Reader, POLLIN, 0};
      if (poll(&p, 1, kWaitMs) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(Reader, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      Received.append(buffer, static_cast<std::size_t>(n));
    }
    return Received;
  }
  int Server = -1;
  int Reader = -1;
  std::string Received;
};

// A connection over the server's end of a pair: hands it over as a socket
// connection does, or has none (closed meanwhile).
struct HandingConnection : MemoryConnection {
  explicit HandingConnection(TcpPair* pair) : Pair(pair) {}
  THandOver HandOverIf(const std::function<bool(int handle)>& take) override {
    if (!Pair || Pair->Server < 0) return THandOver::NoSocket;
    if (!take(Pair->Server)) return THandOver::Refused;
    Pair->Server = -1;  // the loop's now
    return THandOver::Taken;
  }
  TcpPair* Pair;
};

TEST(LiveStreams, TakesTheConnectionWithItsOpeningThenEveryChange) {
  MemoryChatHost host;
  host.Log.AddChatLine("before", "10.0.0.1", {"a", "kept line", "", false});
  TLiveStreams streams(host.Log, host, 10, 0);
  streams.OpenStreams();
  TcpPair pair;
  HandingConnection conn(&pair);
  ASSERT_EQ(streams.Open(conn, ""), TLiveStreamOpener::TOutcome::Taken);
  EXPECT_EQ(pair.Server, -1);
  host.Log.AddChatLine("after", "10.0.0.1", {"b", "new line", "", false});
  const std::string got = pair.ReadUntil("new line");
  ASSERT_EQ(got.rfind(LiveStreamHead(), 0), 0u) << got;
  const std::size_t kept = got.find("kept line");
  const std::size_t settings = got.find("event: settings");
  const std::size_t added = got.find("new line");
  EXPECT_NE(kept, std::string::npos) << got;
  EXPECT_LT(kept, settings) << got;
  EXPECT_LT(settings, added) << got;
  EXPECT_EQ(got.find("kept line", kept + 1), std::string::npos) << got;
  EXPECT_EQ(got.find("new line", added + 1), std::string::npos) << got;
  streams.CloseStreams();
}

// Each opening tells how many pages read, itself counted, right after its
// settings and with no id; the pages open before are told the new number
// (here with no wait between two tellings); the operator sees who holds
// them.
TEST(LiveStreams, EachOpeningTellsHowManyReadAfterItsSettingsAndTheOthersFollow) {
  MemoryChatHost host;
  host.Log.AddChatLine("before", "10.0.0.1", {"a", "kept line", "", false});
  TLiveStreams streams(host.Log, host, 10, 0, 1);
  streams.OpenStreams();
  const std::string settings = TLiveFeed::SettingsEvent({});
  auto presence = [](int n) { return "event: presence\ndata: {\"reading\":" + std::to_string(n) + "}\n\n"; };
  TcpPair first;
  HandingConnection a(&first);
  a.SetPeer("10.0.0.7");
  ASSERT_EQ(streams.Open(a, ""), TLiveStreamOpener::TOutcome::Taken);
  EXPECT_NE(first.ReadUntil(settings + presence(1)).find(settings + presence(1)), std::string::npos) << first.Received;
  TcpPair second;
  HandingConnection b(&second);
  b.SetPeer("10.0.0.8");
  ASSERT_EQ(streams.Open(b, ""), TLiveStreamOpener::TOutcome::Taken);
  EXPECT_NE(second.ReadUntil(settings + presence(2)).find(settings + presence(2)), std::string::npos)
      << second.Received;
  EXPECT_NE(first.ReadUntil(presence(2)).find(presence(2)), std::string::npos) << first.Received;
  std::vector<TStreamLoop::TKeyCount> byAddress = streams.StreamsByAddress();
  std::sort(byAddress.begin(), byAddress.end());
  EXPECT_EQ(byAddress, (std::vector<TStreamLoop::TKeyCount>{{"10.0.0.7", 1}, {"10.0.0.8", 1}}));
  streams.CloseStreams();
}

TEST(LiveStreams, LeavesWhatItCannotTakeWithTheConnection) {
  struct Case {
    const char* Name;
    bool Open;
    bool Socket;
    TLiveStreamOpener::TOutcome Outcome;
  };
  const Case cases[] = {
      {"a closed loop", false, true, TLiveStreamOpener::TOutcome::Full},
      {"a connection closed meanwhile", true, false, TLiveStreamOpener::TOutcome::Gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryChatHost host;
    TLiveStreams streams(host.Log, host, 10, 0);
    if (c.Open) streams.OpenStreams();
    TcpPair pair;
    HandingConnection conn(c.Socket ? &pair : nullptr);
    EXPECT_EQ(streams.Open(conn, ""), c.Outcome);
    EXPECT_GE(pair.Server, 0);  // still the connection's
    EXPECT_EQ(streams.Streams().OpenStreams(), 0);
    EXPECT_TRUE(host.ClientErrors().empty());
  }
}

TEST(LiveStreams, AnAddressPastItsShareIsRefusedAndToldOnce) {
  MemoryChatHost host;
  TLiveStreams streams(host.Log, host, 10, 1);
  streams.OpenStreams();
  TcpPair first;
  TcpPair second;
  TcpPair third;
  HandingConnection a(&first);
  HandingConnection b(&second);
  HandingConnection c(&third);
  EXPECT_EQ(streams.Open(a, ""), TLiveStreamOpener::TOutcome::Taken);
  EXPECT_EQ(streams.Open(b, ""), TLiveStreamOpener::TOutcome::Full);
  EXPECT_EQ(streams.Open(c, ""), TLiveStreamOpener::TOutcome::Full);
  EXPECT_GE(second.Server, 0);
  EXPECT_GE(third.Server, 0);
  const std::vector<std::string> told = host.ClientErrors();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("127.0.0.1: live pages refused past 1 per address"), std::string::npos) << told[0];
  streams.CloseStreams();
}

}  // namespace
}  // namespace korimo
