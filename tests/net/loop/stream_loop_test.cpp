// The stream loop on real loopback TCP connections: what each reader
// receives and in which order, one thread for any number of streams, the
// resync of a reader far behind, the cut of a stalled one, readers that
// leave, the heartbeat, the maximum and the share of a key, and the end of
// every stream when the loop closes: in order, or reset where bytes wait.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "loopback.h"
#include "net/loop/StreamLoop.h"

namespace korimo {
namespace {

using namespace testing_support;
using Clock = std::chrono::steady_clock;

const std::string kHeartbeat = ": \n\n";
constexpr int kWaitMs = 20000;  // a bound for every wait, far above what a slow build needs

int CountEntries(const char* dir, const std::function<bool(const std::string&)>& keep = nullptr) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (!keep || keep(e->d_name)) ++n;
    }
    closedir(d);
  }
  return n;
}
int ThreadCount() { return CountEntries("/proc/self/task"); }
int OpenFdCount() { return CountEntries("/proc/self/fd"); }
bool LoopThreadListed() {
  return CountEntries("/proc/self/task", [](const std::string& tid) {
           std::ifstream comm("/proc/self/task/" + tid + "/comm");
           std::string name;
           std::getline(comm, name);
           return name == "korimo-streams";
         }) > 0;
}

bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads from `fd` into `got` until it holds at least `size` bytes. False
// at the end of the stream, on an error or after `ms`.
bool ReadAtLeast(int fd, std::string& got, std::size_t size, int ms = kWaitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buffer[16384];
  while (got.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
  }
  return true;
}

enum class TEnd { Orderly, Reset, TimedOut };
const char* EndName(TEnd e) { return e == TEnd::Orderly ? "orderly end" : e == TEnd::Reset ? "reset" : "no end"; }

// Reads everything up to the end of the stream.
TEnd ReadToEnd(int fd, std::string& got, int ms = kWaitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return TEnd::TimedOut;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return TEnd::Orderly;
    } else if (errno != EAGAIN && errno != EINTR) {
      return TEnd::Reset;
    }
  }
}

// An event as the tests publish it: numbered, so that a lost, doubled or
// misplaced one shows, and `pad` bytes long at least.
std::string Event(int n, std::size_t pad = 0) {
  std::string e = "data: event " + std::to_string(n);
  if (e.size() < pad) e.append(pad - e.size(), static_cast<char>('a' + n % 26));
  return e + "\n\n";
}

using TPiece = TStreamLoop::TPiece;
using TRun = TStreamLoop::TRun;

TRun RunOf(const std::vector<std::string>& pieces) {
  auto run = std::make_shared<std::vector<TPiece>>();
  for (const auto& p : pieces) run->push_back(std::make_shared<const std::string>(p));
  return run;
}

// Adds `fd` with `opening` as its only bytes; true when taken.
bool Add(TStreamLoop& loop, int fd, std::string opening) {
  TStreamLoop::TStart start;
  start.Opening.push_back(TStreamLoop::Own(std::move(opening)));
  return loop.Add(fd, std::move(start)) == TStreamLoop::TAddResult::Taken;
}

// Bytes the system holds for the socket's reader: unacknowledged or unsent.
int QueuedInSystem(int fd) {
  int queued = -1;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

class StreamLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Listener, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(Listener, 512), 0);
    ASSERT_EQ(getsockname(Listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    Port = ntohs(a.sin_port);
  }
  void TearDown() override {
    for (int fd : Clients) close(fd);
    for (int fd : ServerSides) close(fd);
    if (Listener >= 0) close(Listener);
  }

  // A connection: {the server's end, the reader's end}. The reader's
  // receive buffer (0: the default) is set before the handshake, so that
  // its window stays that small. The reader's end is closed by TearDown;
  // the server's end belongs to whoever it is handed to.
  std::pair<int, int> Connect(int readerBuffer = 0) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(client, 0);
    if (readerBuffer > 0) setsockopt(client, SOL_SOCKET, SO_RCVBUF, &readerBuffer, sizeof readerBuffer);
    sockaddr_in a = Loopback(Port);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    int server = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0) << strerror(errno);
    Clients.push_back(client);
    return {server, client};
  }
  // The reader's end, closed by the test itself: not closed again.
  void Forget(int client) { std::erase(Clients, client); }

  int Listener = -1;
  int Port = 0;
  std::vector<int> Clients;
  std::vector<int> ServerSides;  // server ends the loop did not take
};

TEST_F(StreamLoopTest, SnapshotThenLaterEventsArriveInOrderAtEveryStream) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  loop.Publish("data: before every stream\n\n");

  struct Reader {
    std::string Snapshot;
    int FirstEvent = 0;  // the first event published after its Add
    int Client = -1;
    int Server = -1;
    std::string Got;
  };
  // A snapshot larger than the socket's buffers goes out in several sends,
  // ahead of every event, and is no backlog; an empty one sends nothing.
  std::vector<Reader> readers(4);
  readers[0].Snapshot = "snapshot A\n\n";
  readers[1].Snapshot = "";
  readers[2].Snapshot = std::string(300 * 1024, 's');
  readers[3].Snapshot = "late\n\n";
  readers[3].FirstEvent = 40;
  std::vector<std::string> events;
  for (int i = 0; i < 30; ++i) events.push_back(Event(i, static_cast<std::size_t>(i * 37 % 500)));
  events.push_back("");  // an empty event is passed over
  for (int i = 31; i < 80; ++i) events.push_back(Event(i));

  auto add = [&](Reader& r) {
    auto [server, client] = Connect();
    r.Server = server;
    r.Client = client;
    // A cork left on by the listener would hold each event back.
    int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    ASSERT_TRUE(Add(loop, server, r.Snapshot));
  };
  for (auto& r : readers) {
    if (r.FirstEvent == 0) add(r);
  }
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    for (auto& r : readers) {
      if (r.FirstEvent == i && i > 0) add(r);
    }
    loop.Publish(events[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(loop.OpenStreams(), 4);

  for (auto& r : readers) {
    std::string expected = r.Snapshot;
    for (std::size_t i = static_cast<std::size_t>(r.FirstEvent); i < events.size(); ++i) expected += events[i];
    ASSERT_TRUE(ReadAtLeast(r.Client, r.Got, expected.size())) << r.Got.size() << " of " << expected.size();
    EXPECT_TRUE(r.Got == expected) << "stream with snapshot of " << r.Snapshot.size() << " bytes, from event "
                                   << r.FirstEvent << ": got " << r.Got.size() << " bytes";
    // The socket is set for streaming.
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(r.Server, IPPROTO_TCP, TCP_CORK, &value, &len), 0);
    EXPECT_EQ(value, 0);
    ASSERT_EQ(getsockopt(r.Server, IPPROTO_TCP, TCP_NODELAY, &value, &len), 0);
    EXPECT_NE(value, 0);
    ASSERT_EQ(getsockopt(r.Server, SOL_SOCKET, SO_SNDBUF, &value, &len), 0);
    EXPECT_GE(value, static_cast<int>(kStreamSendBufferBytes));  // the system doubles what is asked
    EXPECT_NE(fcntl(r.Server, F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(loop.DroppedStreams(), 0u);
  // Written to every stream, the events leave the list.
  EXPECT_TRUE(WaitFor([&] { return loop.EventsHeld() == 0; })) << loop.EventsHeld();
}

TEST_F(StreamLoopTest, ManyStreamsShareTheLoopsOneThread) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  ASSERT_TRUE(LoopThreadListed());
  const int threadsBefore = ThreadCount();
  constexpr int kStreams = 300;
  std::vector<int> clients;
  for (int i = 0; i < kStreams; ++i) {
    auto [server, client] = Connect();
    ASSERT_TRUE(Add(loop, server, "hello " + std::to_string(i) + "\n\n"));
    clients.push_back(client);
  }
  loop.Publish(Event(1));
  for (int i = 0; i < kStreams; ++i) {
    const std::string expected = "hello " + std::to_string(i) + "\n\n" + Event(1);
    std::string got;
    ASSERT_TRUE(ReadAtLeast(clients[static_cast<std::size_t>(i)], got, expected.size())) << "stream " << i;
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(loop.OpenStreams(), kStreams);
  // Threads of earlier tests may still be leaving; none may have come.
  EXPECT_LE(ThreadCount(), threadsBefore);
}

TEST_F(StreamLoopTest, WithoutAResyncRunAReaderPastItsBudgetIsCutWhileTheOthersGetEveryEvent) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  // A reader with a tiny window that never reads.
  auto [stalledServer, stalled] = Connect(1024);
  ASSERT_TRUE(Add(loop, stalledServer, "snapshot\n\n"));
  std::vector<int> readers;
  std::vector<std::string> got(3);
  for (int i = 0; i < 3; ++i) {
    auto [server, client] = Connect();
    ASSERT_TRUE(Add(loop, server, "snapshot\n\n"));
    readers.push_back(client);
  }
  // What the system holds for the stalled reader at most: its send buffer
  // and the reader's receive buffer, as the system reports them.
  int sendBuffer = 0, receiveBuffer = 0;
  socklen_t len = sizeof sendBuffer;
  ASSERT_EQ(getsockopt(stalledServer, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &len), 0);
  ASSERT_EQ(getsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &len), 0);
  std::string expected = "snapshot\n\n";
  // Far more than the buffers of both ends and the backlog hold together.
  constexpr int kMaxEvents = 4000;
  int published = 0;
  while (loop.DroppedStreams() == 0 && published < kMaxEvents) {
    expected += Event(published, 1024);
    loop.Publish(Event(published++, 1024));
    for (std::size_t r = 0; r < readers.size(); ++r) {
      ASSERT_TRUE(ReadAtLeast(readers[r], got[r], expected.size())) << "reader " << r << " after event " << published;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return loop.DroppedStreams() == 1; })) << "published " << published;
  EXPECT_EQ(loop.OpenStreams(), 3);
  // Cut once its unwritten events passed the budget, not before and not
  // much after: every event was seen by the loop before the next came, and
  // the cut may come one pass late.
  const std::size_t eventsSent = expected.size() - 10;
  EXPECT_GT(eventsSent, kStreamBacklogBytes);
  EXPECT_LE(eventsSent, static_cast<std::size_t>(sendBuffer + receiveBuffer) + kStreamBacklogBytes +
                            2 * Event(published, 1024).size());
  // The others go on.
  for (int i = 0; i < 20; ++i) {
    expected += Event(published, 1024);
    loop.Publish(Event(published++, 1024));
  }
  for (std::size_t r = 0; r < readers.size(); ++r) {
    ASSERT_TRUE(ReadAtLeast(readers[r], got[r], expected.size())) << "reader " << r;
    EXPECT_TRUE(got[r] == expected) << "reader " << r << " got " << got[r].size() << " of " << expected.size();
  }
  // Nothing is kept for the one that was cut.
  EXPECT_TRUE(WaitFor([&] { return loop.EventsHeld() == 0; })) << loop.EventsHeld();
  // Its connection has ended, and what it got was the stream's head.
  std::string head;
  const TEnd end = ReadToEnd(stalled, head);
  EXPECT_NE(end, TEnd::TimedOut);
  EXPECT_EQ(expected.compare(0, head.size(), head), 0) << head.size() << " bytes";
}

// What a reader got, cut into blocks ("\n\n" ends each): the stream's
// events are numbered, so a block is an event, a resync, the head, or not
// whole.
std::vector<std::string> Blocks(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find("\n\n", at);
    if (end == std::string::npos) break;
    out.push_back(bytes.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

TEST_F(StreamLoopTest, AReaderFarBehindIsSentTheResyncAtAPieceBoundaryAndNeverCut) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  // A reader with a tiny window that reads nothing while the events come.
  auto [server, client] = Connect(1024);
  ASSERT_TRUE(Add(loop, server, "open\n\n"));
  // Each event comes with the resync that stands after it: "resync N"
  // means "you are at event N now".
  auto resync = [](int n) { return RunOf({"resync " + std::to_string(n) + "\n\n"}); };
  constexpr int kMaxEvents = 4000;
  int published = 0;
  while (loop.Resyncs() == 0 && published < kMaxEvents) {
    const std::string e = Event(published, 1024);
    loop.Publish({std::make_shared<const std::string>(e)}, resync(published));
    ++published;
    ASSERT_TRUE(WaitFor([&] { return loop.EventsHeld() <= 64; }));  // the loop keeps up, the list stays short
  }
  ASSERT_GT(loop.Resyncs(), 0u) << "published " << published;
  loop.Publish({std::make_shared<const std::string>(Event(published, 1024))}, resync(published));
  const std::string last = Event(published, 1024);
  std::string got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (got.find(last) == std::string::npos) {
    ASSERT_LT(Clock::now(), deadline) << got.size() << " bytes";
    ASSERT_TRUE(ReadAtLeast(client, got, got.size() + 1));
  }
  EXPECT_EQ(loop.DroppedStreams(), 0u);
  // Whole blocks only, in order: events follow one another, a resync says
  // where the next one starts.
  const std::vector<std::string> blocks = Blocks(got);
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], "open\n\n");
  int next = 0;
  int resyncs = 0;
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    if (blocks[b].rfind("resync ", 0) == 0) {
      const int at = std::stoi(blocks[b].substr(7));
      EXPECT_GE(at + 1, next) << "a resync back in time";
      next = at + 1;
      ++resyncs;
      continue;
    }
    ASSERT_EQ(blocks[b], Event(next, 1024)) << "block " << b;
    ++next;
  }
  EXPECT_GE(resyncs, 1);
  EXPECT_EQ(next, published + 1);
  // The events it skipped are not kept for it.
  EXPECT_TRUE(WaitFor([&] { return loop.EventsHeld() == 0; })) << loop.EventsHeld();
}

TEST_F(StreamLoopTest, AnOpeningPastTheBudgetKeepsItsHeadAndWholePieces) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  auto [server, client] = Connect(1024);
  std::vector<std::string> pieces;
  for (int i = 0; i < 400; ++i) pieces.push_back(Event(i, 1024));
  TStreamLoop::TStart start;
  start.Head = TStreamLoop::Own("head\n\n");
  start.Opening.push_back(TStreamLoop::Whole(RunOf(pieces)));
  start.Resync = RunOf({"resync\n\n"});
  ASSERT_EQ(loop.Add(server, std::move(start)), TStreamLoop::TAddResult::Taken);
  ASSERT_TRUE(WaitFor([&] { return loop.Resyncs() == 1; }));
  std::string got;
  while (got.size() < 7 || got.compare(got.size() - 8, 8, "resync\n\n") != 0) {
    ASSERT_TRUE(ReadAtLeast(client, got, got.size() + 1)) << got.size();
  }
  const std::vector<std::string> blocks = Blocks(got);
  ASSERT_GE(blocks.size(), 3u);
  EXPECT_EQ(blocks.front(), "head\n\n");
  EXPECT_EQ(blocks.back(), "resync\n\n");
  for (std::size_t b = 1; b + 1 < blocks.size(); ++b) ASSERT_EQ(blocks[b], pieces[b - 1]) << "block " << b;
  EXPECT_LT(blocks.size(), pieces.size());
}

TEST_F(StreamLoopTest, AStreamThatTakesNothingWhileBytesWaitIsResetAnIdleOneIsNot) {
  TStreamLoop loop(kHeartbeat, {.StallMs = 1});
  loop.Open();
  auto [idleServer, idle] = Connect();
  ASSERT_TRUE(Add(loop, idleServer, "idle\n\n"));
  std::string idleGot;
  ASSERT_TRUE(ReadAtLeast(idle, idleGot, 6));
  // Far more than its socket takes: bytes wait for it, and it takes none.
  auto [stuckServer, stuck] = Connect(1024);
  ASSERT_TRUE(Add(loop, stuckServer, std::string(1024 * 1024, 'x')));
  ASSERT_TRUE(WaitFor([&] { return loop.DroppedStreams() == 1; }));
  EXPECT_EQ(loop.OpenStreams(), 1);
  // Reset: nothing of it is left queued, and its reader sees a reset.
  std::string rest;
  EXPECT_EQ(ReadToEnd(stuck, rest), TEnd::Reset);
  loop.Publish(Event(1));
  ASSERT_TRUE(ReadAtLeast(idle, idleGot, 6 + Event(1).size()));
  EXPECT_EQ(idleGot, "idle\n\n" + Event(1));
}

TEST_F(StreamLoopTest, AKeyHoldsItsShareOfStreamsOthersStillOpen) {
  TStreamLoop loop(kHeartbeat, {.MaxPerKey = 2});
  loop.Open();
  auto add = [&](const std::string& key, int fd) {
    TStreamLoop::TStart start;
    start.Opening.push_back(TStreamLoop::Own(key + "\n\n"));
    start.Key = key;
    return loop.Add(fd, std::move(start));
  };
  using R = TStreamLoop::TAddResult;
  auto [a1, ca1] = Connect();
  auto [a2, ca2] = Connect();
  auto [a3, ca3] = Connect();
  auto [b1, cb1] = Connect();
  ServerSides.push_back(a3);
  ASSERT_EQ(add("a", a1), R::Taken);
  ASSERT_EQ(add("a", a2), R::Taken);
  EXPECT_EQ(add("a", a3), R::KeyFull);
  EXPECT_EQ(fcntl(a3, F_GETFL) & O_NONBLOCK, 0);  // still the caller's, as it came
  EXPECT_EQ(add("b", b1), R::Taken);
  // An empty key is not counted.
  for (int i = 0; i < 3; ++i) {
    auto [server, client] = Connect();
    EXPECT_EQ(add("", server), R::Taken);
  }
  // One of "a" leaves: its place is there again.
  close(ca1);
  Forget(ca1);
  ASSERT_TRUE(WaitFor([&] { return loop.OpenStreams() == 5; }));
  auto [a4, ca4] = Connect();
  R r = R::KeyFull;
  ASSERT_TRUE(WaitFor([&, fd = a4] { return (r = add("a", fd)) != R::KeyFull; }));
  EXPECT_EQ(r, R::Taken);
  std::string got;
  ASSERT_TRUE(ReadAtLeast(ca4, got, 3));
  EXPECT_EQ(got, "a\n\n");
  // A closed loop forgets them all: "a" opens again after it reopens.
  loop.Close();
  loop.Open();
  auto [a5, ca5] = Connect();
  auto [a6, ca6] = Connect();
  EXPECT_EQ(add("a", a5), R::Taken);
  EXPECT_EQ(add("a", a6), R::Taken);
}

// Without a share per key the streams are still counted by key, for
// whoever asks who holds them.
TEST_F(StreamLoopTest, StreamsAreCountedByKeyWithoutAShare) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  auto byKey = [&] {
    std::vector<TStreamLoop::TKeyCount> keys = loop.StreamsByKey();
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  using Keys = std::vector<TStreamLoop::TKeyCount>;
  std::vector<int> readers;
  for (const char* key : {"a", "b", "a", "a", ""}) {
    auto [server, client] = Connect();
    TStreamLoop::TStart start;
    start.Key = key;
    ASSERT_EQ(loop.Add(server, std::move(start)), TStreamLoop::TAddResult::Taken) << key;
    readers.push_back(client);
  }
  EXPECT_EQ(byKey(), (Keys{{"a", 3}, {"b", 1}}));
  // "b" leaves, then one of "a": the loop gives their places back.
  for (int i : {1, 0}) {
    close(readers[static_cast<std::size_t>(i)]);
    Forget(readers[static_cast<std::size_t>(i)]);
  }
  ASSERT_TRUE(WaitFor([&] { return byKey() == Keys{{"a", 2}}; })) << byKey().size();
  loop.Close();
  EXPECT_EQ(byKey(), Keys{});
}

// The count event: a new stream is told the count with itself after its
// opening; every stream is told a changed count once, and an unchanged one
// never again, however often the loop wakes (a heartbeat every few ms).
TEST_F(StreamLoopTest, EveryStreamIsToldTheCountWhenItChangedAndOnlyThen) {
  TStreamLoop loop(kHeartbeat, {.HeartbeatMs = 5, .CountIntervalMs = 1},
                   [](int count) { return "count " + std::to_string(count) + "\n\n"; });
  loop.Open();
  auto seen = [](const std::string& got, const std::string& needle) {
    int n = 0;
    for (std::size_t at = got.find(needle); at != std::string::npos; at = got.find(needle, at + 1)) ++n;
    return n;
  };
  // Reads until `needle` has come `times` times.
  auto readUntil = [&](int fd, std::string& got, const std::string& needle, int times) {
    while (seen(got, needle) < times) {
      if (!ReadAtLeast(fd, got, got.size() + 1)) return false;
    }
    return true;
  };
  // The counts a reader was told, in order.
  auto counts = [](const std::string& got) {
    std::string out;
    for (std::size_t at = got.find("count "); at != std::string::npos; at = got.find("count ", at + 1))
      out += got.substr(at + 6, got.find('\n', at) - at - 6) + " ";
    return out;
  };
  auto [a, readerA] = Connect();
  ASSERT_TRUE(Add(loop, a, "open A\n\n"));
  std::string gotA;
  // Its opening, then the count it changed, published.
  ASSERT_TRUE(readUntil(readerA, gotA, "count 1\n\n", 2));
  EXPECT_EQ(gotA.rfind("open A\n\ncount 1\n\n", 0), 0u) << gotA;
  auto [b, readerB] = Connect();
  ASSERT_TRUE(Add(loop, b, "open B\n\n"));
  std::string gotB;
  const std::string openingB = "open B\n\ncount 2\n\n";
  ASSERT_TRUE(ReadAtLeast(readerB, gotB, openingB.size()));
  EXPECT_EQ(gotB.substr(0, openingB.size()), openingB);
  ASSERT_TRUE(readUntil(readerA, gotA, "count 2\n\n", 1));
  close(readerB);
  Forget(readerB);
  ASSERT_TRUE(readUntil(readerA, gotA, "count 1\n\n", 3));
  // Many wakes with nothing changed: heartbeats only.
  const std::size_t told = gotA.size();
  ASSERT_TRUE(readUntil(readerA, gotA, kHeartbeat, seen(gotA, kHeartbeat) + 5));
  EXPECT_EQ(gotA.find("count", told), std::string::npos) << gotA.substr(told);
  EXPECT_EQ(counts(gotA), "1 1 2 1 ");
}

// Within the interval (the loop's own, or its share for each stream held,
// whichever is longer) a changed count waits, however often the loop
// wakes: a new stream still opens with its own count, the others are not
// told it yet.
TEST_F(StreamLoopTest, TheCountIsPublishedAtMostOncePerInterval) {
  constexpr int kHourMs = 3600 * 1000;
  struct Case {
    const char* Name;
    TStreamLoopLimits Limits;
  };
  const Case cases[] = {
      {"an hour", {.CountIntervalMs = kHourMs, .CountUsPerStream = 0}},
      {"an hour per stream", {.CountIntervalMs = 1, .CountUsPerStream = std::int64_t{kHourMs} * 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A heartbeat every few ms: the loop wakes again and again meanwhile.
    TStreamLoopLimits limits = c.Limits;
    limits.HeartbeatMs = 5;
    TStreamLoop loop(kHeartbeat, limits, [](int count) { return "count " + std::to_string(count) + "\n\n"; });
    loop.Open();
    auto [a, readerA] = Connect();
    ASSERT_TRUE(Add(loop, a, "open A\n\n"));
    std::string gotA;
    // The first change goes at once.
    const std::string first = "open A\n\ncount 1\n\ncount 1\n\n";
    ASSERT_TRUE(ReadAtLeast(readerA, gotA, first.size()));
    EXPECT_EQ(gotA, first);
    for (const char* name : {"B", "C"}) {
      auto [server, reader] = Connect();
      ASSERT_TRUE(Add(loop, server, std::string("open ") + name + "\n\n"));
      const std::string opening = std::string("open ") + name + "\n\ncount " + (*name == 'B' ? "2" : "3") + "\n\n";
      std::string got;
      ASSERT_TRUE(ReadAtLeast(reader, got, opening.size()));
      EXPECT_EQ(got.substr(0, opening.size()), opening);
    }
    // Ten heartbeats later A was still told nothing more.
    while (gotA.size() < first.size() + 10 * kHeartbeat.size())
      ASSERT_TRUE(ReadAtLeast(readerA, gotA, gotA.size() + 1));
    EXPECT_EQ(gotA.find("count", first.size()), std::string::npos) << gotA;
  }
}

TEST_F(StreamLoopTest, CloseResetsTheStreamsWhoseBytesWaitAndEndsTheOthersInOrder) {
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  // Stuck: a tiny window, never read; its bytes wait in the system and in
  // the loop.
  auto [stuckServer, stuck] = Connect(1024);
  ASSERT_TRUE(Add(loop, stuckServer, std::string(512 * 1024, 'x')));
  auto [fineServer, fine] = Connect();
  ASSERT_TRUE(Add(loop, fineServer, "fine\n\n"));
  std::string got;
  ASSERT_TRUE(ReadAtLeast(fine, got, 6));
  ASSERT_TRUE(WaitFor(
      [fine = fineServer, stuck = stuckServer] { return QueuedInSystem(fine) == 0 && QueuedInSystem(stuck) > 0; }));
  // The stuck one's port, to look for it in the system's table after.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int stuckPort = ntohs(a.sin_port);
  loop.Close();
  EXPECT_EQ(loop.ResetAtClose(), 1u);
  std::string rest;
  EXPECT_EQ(ReadToEnd(fine, rest), TEnd::Orderly);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(ReadToEnd(stuck, rest), TEnd::Reset);
  // No socket of the server's is left ending (FIN-WAIT-1, state 04) toward it.
  std::ifstream table("/proc/net/tcp");
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", stuckPort);
  std::string line;
  while (std::getline(table, line)) {
    char local[64] = {0}, remote[64] = {0};
    unsigned state = 0;
    if (sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
    EXPECT_FALSE(std::string(remote).ends_with(wanted) && state == 0x04) << line;
  }
}

TEST_F(StreamLoopTest, ReaderThatLeavesIsDropped_OneThatTalksIsNot) {
  struct Case {
    const char* Name;
    std::function<void(int client)> Act;
    bool Leaves;
  };
  const std::string talk(1024 * 1024, 'x');
  const std::vector<Case> cases{
      {"closes", [](int c) { close(c); }, true},
      {"resets",
       [](int c) {
         linger zero{1, 0};
         setsockopt(c, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
         close(c);
       },
       true},
      {"shuts its sending side", [](int c) { shutdown(c, SHUT_WR); }, true},
      // A megabyte the loop must read and throw away, or the send stalls.
      {"sends bytes and goes on reading",
       [&](int c) {
         std::size_t sent = 0;
         const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
         while (sent < talk.size() && Clock::now() < deadline) {
           pollfd p{c, POLLOUT, 0};
           if (poll(&p, 1, 100) <= 0) continue;
           ssize_t n = send(c, talk.data() + sent, talk.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
           if (n > 0) sent += static_cast<std::size_t>(n);
         }
         EXPECT_EQ(sent, talk.size()) << "the loop did not read what the reader sent";
       },
       false},
  };
  TStreamLoop loop(kHeartbeat);
  loop.Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const uint64_t droppedBefore = loop.DroppedStreams();
    auto [server, client] = Connect();
    ASSERT_TRUE(Add(loop, server, "hi\n\n"));
    std::string got;
    ASSERT_TRUE(ReadAtLeast(client, got, 4));
    c.Act(client);
    if (c.Leaves) {
      Forget(client);
      EXPECT_TRUE(WaitFor([&] { return loop.DroppedStreams() == droppedBefore + 1 && loop.OpenStreams() == 0; }))
          << "open " << loop.OpenStreams() << ", dropped " << loop.DroppedStreams() - droppedBefore;
    } else {
      loop.Publish(Event(7));
      ASSERT_TRUE(ReadAtLeast(client, got, 4 + Event(7).size()));
      EXPECT_EQ(got, "hi\n\n" + Event(7));
      EXPECT_EQ(loop.DroppedStreams(), droppedBefore);
      EXPECT_EQ(loop.OpenStreams(), 1);
      // Nothing left for it in the system either (acknowledged).
      ASSERT_TRUE(WaitFor([fd = server] { return QueuedInSystem(fd) == 0; }));
      // Its bytes read, the close at the end resets nothing.
      loop.Close();
      std::string rest;
      const TEnd end = ReadToEnd(client, rest);
      EXPECT_EQ(end, TEnd::Orderly) << EndName(end);
      EXPECT_EQ(rest, "");
    }
  }
}

TEST_F(StreamLoopTest, HeartbeatGoesToIdleStreamsBetweenEventsOnly) {
  TStreamLoop loop(kHeartbeat, {.HeartbeatMs = 2});
  loop.Open();
  auto [server, client] = Connect();
  ASSERT_TRUE(Add(loop, server, "snap\n\n"));
  std::string got;
  // Idle, the stream gets the heartbeat again and again.
  ASSERT_TRUE(ReadAtLeast(client, got, 6 + 3 * kHeartbeat.size()));
  ASSERT_EQ(got.substr(0, 6), "snap\n\n");
  std::string rest = got.substr(6, 3 * kHeartbeat.size());
  EXPECT_EQ(rest, kHeartbeat + kHeartbeat + kHeartbeat);

  // With events going out, heartbeats may come between them, never inside
  // one: every block is either a heartbeat or the next event.
  constexpr int kEvents = 300;
  std::string all = got;
  std::size_t eventBytes = 0;
  for (int i = 0; i < kEvents; ++i) {
    loop.Publish(Event(i, static_cast<std::size_t>(i % 7) * 300));
    eventBytes += Event(i, static_cast<std::size_t>(i % 7) * 300).size();
    // Heartbeats only add bytes: this many must come, whatever else does.
    ASSERT_TRUE(ReadAtLeast(client, all, got.size() + eventBytes)) << "event " << i;
  }
  // The heartbeats end it: the last event went out and then the stream
  // fell idle.
  std::size_t pos = 6;
  int next = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  int heartbeatsAfterLast = 0;
  while (heartbeatsAfterLast == 0) {
    ASSERT_LT(Clock::now(), deadline) << "parsed " << next << " events";
    ASSERT_TRUE(ReadAtLeast(client, all, all.size() + 1));
    for (;;) {
      const std::size_t end = all.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::string block = all.substr(pos, end + 2 - pos);
      pos = end + 2;
      if (block == kHeartbeat) {
        if (next == kEvents) ++heartbeatsAfterLast;
        continue;
      }
      ASSERT_LT(next, kEvents) << "an extra block: " << block.substr(0, 40);
      ASSERT_EQ(block, Event(next, static_cast<std::size_t>(next % 7) * 300)) << "event " << next;
      ++next;
    }
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_EQ(loop.DroppedStreams(), 0u);

  // A stream blocked inside an event gets no heartbeat while it waits,
  // however long: the heartbeats at the idle stream show the intervals
  // passing. The event is larger than the socket of a reader that does not
  // read takes (some 56 KiB on loopback), and the rest of it within the
  // backlog.
  auto [slowServer, slow] = Connect(1024);
  ASSERT_TRUE(Add(loop, slowServer, "slow\n\n"));
  const std::string big = Event(9999, kStreamBacklogBytes + 16 * 1024);
  loop.Publish(big);
  const std::size_t seen = all.size();
  const std::string beats = kHeartbeat + kHeartbeat + kHeartbeat;
  ASSERT_TRUE(ReadAtLeast(client, all, seen + big.size()));
  for (;;) {
    ASSERT_TRUE(ReadAtLeast(client, all, all.size() + 1));
    const std::size_t at = all.find(big, seen);
    if (at != std::string::npos && all.find(beats, at + big.size()) != std::string::npos) break;
  }
  std::string slowGot;
  ASSERT_TRUE(ReadAtLeast(slow, slowGot, 6 + big.size()));
  ASSERT_EQ(slowGot.compare(0, 6, "slow\n\n"), 0);
  // A heartbeat may come between the snapshot and the event, when the
  // interval ran out before the loop took the event up (a slow machine):
  // that is between events. None may come inside it.
  std::size_t at = 6;
  while (slowGot.compare(at, kHeartbeat.size(), kHeartbeat) == 0) {
    at += kHeartbeat.size();
    ASSERT_TRUE(ReadAtLeast(slow, slowGot, at + big.size()));
  }
  EXPECT_TRUE(slowGot.compare(at, big.size(), big) == 0)
      << "a heartbeat went inside the event at " << slowGot.find(kHeartbeat, at);
  EXPECT_EQ(loop.DroppedStreams(), 0u);
}

TEST_F(StreamLoopTest, RefusedStreamStaysTheCallers) {
  TStreamLoop loop(kHeartbeat, {.MaxStreams = 2});
  // A loop that is not open takes nothing.
  auto [closedServer, closedClient] = Connect();
  ServerSides.push_back(closedServer);
  EXPECT_FALSE(Add(loop, closedServer, "x"));

  loop.Open();
  auto [s1, c1] = Connect();
  auto [s2, c2] = Connect();
  ASSERT_TRUE(Add(loop, s1, "one\n\n"));
  ASSERT_TRUE(Add(loop, s2, "two\n\n"));
  auto [s3, c3] = Connect();
  EXPECT_FALSE(Add(loop, s3, "three\n\n"));
  EXPECT_EQ(loop.OpenStreams(), 2);
  // Refused sockets are as they came, blocking and open: their caller
  // still answers on them.
  for (auto [server, client] : {std::pair{closedServer, closedClient}, std::pair{s3, c3}}) {
    EXPECT_EQ(fcntl(server, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(send(server, "503", 3, MSG_NOSIGNAL), 3);
    std::string got;
    ASSERT_TRUE(ReadAtLeast(client, got, 3));
    EXPECT_EQ(got, "503");
  }
  close(s3);

  // A socket that refuses the settings is named in the error and stays
  // the caller's.
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  close(c1);
  Forget(c1);
  ASSERT_TRUE(WaitFor([&] { return loop.OpenStreams() == 1; }));
  try {
    Add(loop, pipeEnds[1], "x");
    ADD_FAILURE() << "a pipe was taken as a stream";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("setsockopt SO_SNDBUF: "), std::string::npos) << e.what();
  }
  EXPECT_NE(fcntl(pipeEnds[1], F_GETFD), -1);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  // The place the left reader freed is there for a new stream.
  EXPECT_EQ(loop.OpenStreams(), 1);
  auto [s4, c4] = Connect();
  ASSERT_TRUE(Add(loop, s4, "four\n\n"));
  std::string got;
  ASSERT_TRUE(ReadAtLeast(c4, got, 6));
  EXPECT_EQ(got, "four\n\n");
}

TEST_F(StreamLoopTest, CloseEndsEveryStreamCleanlyAndTheLoopOpensAgain) {
  const int fdsBefore = OpenFdCount();
  {
    TStreamLoop loop(kHeartbeat);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first opening" : "opened again");
      loop.Open();
      EXPECT_TRUE(loop.IsOpen());
      std::vector<int> clients, servers;
      for (int i = 0; i < 3; ++i) {
        auto [server, client] = Connect();
        servers.push_back(server);
        // What a reader sent and the loop may not have read yet must not
        // turn the close into a reset.
        ASSERT_EQ(send(client, "GET /more", 9, MSG_NOSIGNAL), 9);
        ASSERT_TRUE(Add(loop, server, "snap" + std::to_string(round) + "\n\n"));
        clients.push_back(client);
      }
      const std::string expected = "snap" + std::to_string(round) + "\n\n" + Event(round);
      loop.Publish(Event(round));
      // Read, and acknowledged: nothing waits for them, so they end in order.
      std::vector<std::string> got(clients.size());
      for (std::size_t c = 0; c < clients.size(); ++c) {
        ASSERT_TRUE(ReadAtLeast(clients[c], got[c], expected.size()));
        ASSERT_TRUE(WaitFor([&] { return QueuedInSystem(servers[c]) == 0; }));
      }
      loop.Close();
      EXPECT_FALSE(loop.IsOpen());
      EXPECT_EQ(loop.OpenStreams(), 0);
      EXPECT_EQ(loop.EventsHeld(), 0u);
      EXPECT_EQ(loop.ResetAtClose(), 0u);
      for (std::size_t c = 0; c < clients.size(); ++c) {
        const TEnd end = ReadToEnd(clients[c], got[c]);
        EXPECT_EQ(end, TEnd::Orderly) << EndName(end);
        EXPECT_EQ(got[c], expected);
        close(clients[c]);
        Forget(clients[c]);
      }
      // Closed, it takes nothing.
      auto [server, client] = Connect();
      ServerSides.push_back(server);
      EXPECT_FALSE(Add(loop, server, "x"));
      loop.Publish("lost");
      EXPECT_EQ(loop.EventsHeld(), 0u);
      EXPECT_EQ(loop.DroppedStreams(), 0u);  // an end by the close is no drop
      close(server);
      std::erase(ServerSides, server);
      close(client);
      Forget(client);
    }
    // The destructor closes an open loop with its streams.
    loop.Open();
    auto [server, client] = Connect();
    ASSERT_TRUE(Add(loop, server, "last\n\n"));
    std::string got;
    ASSERT_TRUE(ReadAtLeast(client, got, 6));
    close(client);
    Forget(client);
  }
  EXPECT_EQ(OpenFdCount(), fdsBefore);
  // A joined thread leaves the list a moment after the join.
  EXPECT_TRUE(WaitFor([] { return !LoopThreadListed(); }));
}

}  // namespace
}  // namespace korimo
