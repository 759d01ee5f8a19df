// The hold of new connections for their first bytes, driven by hand on a
// listener without an accept thread: what is let go, when, and in which
// order.
#include "net/server/ArrivalHold.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "base/ThreadCheck.h"
#include "net/net_support.h"
#include "net/server/ServerWinSocket.h"

namespace korimo {
namespace {

using namespace testing_support;

constexpr int kLong = 60000;  // a hold that never runs out within a test

class ArrivalHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMainThread();
    TListenerSettings settings;
    settings.AcceptThread = false;  // the test accepts
    Listener.Open(settings);
    ASSERT_TRUE(Listener.IsConnected());
    Port = LocalPort(Listener.SockHandle());
  }
  void TearDown() override {
    for (int fd : Clients) close(fd);
  }

  int Connect() {
    int fd = ConnectLoopback(Port);
    EXPECT_GE(fd, 0);
    Clients.push_back(fd);
    return fd;
  }
  // Takes the next connection from the listen queue into the hold.
  void AcceptInto(TArrivalHold& hold, std::vector<TClientSocketPtr>& due) {
    for (int i = 0; i < 1000; ++i) {
      if (hold.Wait(due)) {
        TClientSocketPtr c;
        if (Listener.AcceptConnection(c)) {
          ASSERT_TRUE(c);
          hold.Hold(std::move(c), due);
          return;
        }
      }
    }
    FAIL() << "no connection came";
  }
  // Waits until something is let go.
  std::vector<TClientSocketPtr> NextDue(TArrivalHold& hold) {
    std::vector<TClientSocketPtr> due;
    for (int i = 0; i < 1000 && due.empty(); ++i) hold.Wait(due);
    return due;
  }
  static uint16_t PeerPortOf(const TClientSocketPtr& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getpeername(c->SockHandle(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  TServerWinSocket Listener;
  uint16_t Port = 0;
  std::vector<int> Clients;
};

TEST_F(ArrivalHoldTest, ConnectionsGoAsTheirBytesOrTheirEndComeInThatOrder) {
  TArrivalHold hold(Listener.SockHandle(), kLong, 16);
  std::vector<TClientSocketPtr> due;
  const int silent = Connect();
  const int sender = Connect();
  AcceptInto(hold, due);
  AcceptInto(hold, due);
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(hold.HeldCount(), 2);

  // The later one sends: it goes first, the silent one stays.
  ASSERT_EQ(send(sender, "GET", 3, 0), 3);
  due = NextDue(hold);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(PeerPortOf(due[0]), LocalPort(sender));
  EXPECT_EQ(hold.HeldCount(), 1);
  char b[3];
  EXPECT_EQ(recv(due[0]->SockHandle(), b, sizeof b, MSG_DONTWAIT), 3);  // the bytes are there for its worker

  // A peer that ends without a word goes too: its worker sees the end.
  shutdown(silent, SHUT_WR);
  due = NextDue(hold);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(PeerPortOf(due[0]), LocalPort(silent));
  EXPECT_EQ(hold.HeldCount(), 0);
}

TEST_F(ArrivalHoldTest, ASilentConnectionGoesWhenItsHoldRunsOut) {
  TArrivalHold hold(Listener.SockHandle(), 20, 16);
  std::vector<TClientSocketPtr> due;
  Connect();
  AcceptInto(hold, due);
  EXPECT_TRUE(due.empty());
  due = NextDue(hold);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(hold.HeldCount(), 0);
}

TEST_F(ArrivalHoldTest, PastItsSizeTheOldestGoesFirst) {
  TArrivalHold hold(Listener.SockHandle(), kLong, 2);
  std::vector<TClientSocketPtr> due;
  const int first = Connect();
  AcceptInto(hold, due);
  Connect();
  AcceptInto(hold, due);
  EXPECT_TRUE(due.empty());
  Connect();
  AcceptInto(hold, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(PeerPortOf(due[0]), LocalPort(first));
  EXPECT_EQ(hold.HeldCount(), 2);
}

TEST_F(ArrivalHoldTest, HeldConnectionsCloseWithTheHold) {
  const int client = Connect();
  {
    TArrivalHold hold(Listener.SockHandle(), kLong, 16);
    std::vector<TClientSocketPtr> due;
    AcceptInto(hold, due);
    EXPECT_EQ(Listener.ClientCount(), 1);
  }
  EXPECT_EQ(Listener.ClientCount(), 0);
  char b;
  EXPECT_EQ(recv(client, &b, 1, 0), 0);  // closed, unanswered
}

// On a listener of its own: a connection that comes alone is not held, even
// with a hold that never runs out. Its plain worker closes it unanswered
// as soon as it is let in.
TEST(ArrivalHoldListenerTest, AConnectionThatComesAloneGoesInAtOnce) {
  RegisterMainThread();
  TServerWinSocket listener;
  TListenerSettings settings;
  settings.Limits.ArrivalHoldMs = kLong;
  listener.Open(settings);
  ASSERT_TRUE(listener.IsConnected());
  const int client = ConnectLoopback(LocalPort(listener.SockHandle()));
  ASSERT_GE(client, 0);
  timeval limit{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char b;
  EXPECT_EQ(recv(client, &b, 1, 0), 0);  // closed by its worker, long before the hold would end
  close(client);
}

}  // namespace
}  // namespace korimo
