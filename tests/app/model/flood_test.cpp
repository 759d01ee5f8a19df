// The errors clients cause reach the operator's error list without any
// worker waiting for the main thread: a flood of failing workers and a flood
// of bad Content-Lengths over real sockets, while the main thread serves
// nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/ErrorReport.h"
#include "app/model/FormTest.h"
#include "base/HandOff.h"
#include "base/SysUtils.h"
#include "base/ThreadCheck.h"
#include "form_support.h"
#include "loopback.h"
#include "net/net_support.h"
#include "net/server/ServerSocket.h"

namespace korimo {
namespace {

class FailingWorker : public TServerClientThread {
 public:
  explicit FailingWorker(TClientSocketPtr c) : TServerClientThread(false, std::move(c)) { StartUnlessSuspended(); }

 protected:
  void ServeConnection() override { throw Exception("boom"); }
};

int FreePortServer(TServerSocket& server) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    close(s);
    server.SetPort(port);
    try {
      server.SetActive(true);
      return port;
    } catch (const ESocketError&) {
    }
  }
  return 0;
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

struct Exchanged {
  std::string Bytes;
  bool Closed = false;
};
// One request from `from` (a loopback address) and everything the server
// sends until it closes; the client ends its sending side after it.
Exchanged Exchange(int port, const std::string& request, const char* from = "127.0.0.1") {
  Exchanged r;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a = testing_support::Loopback(port);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(s);
    return r;
  }
  shutdown(s, SHUT_WR);
  char buffer[4096];
  ssize_t n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) r.Bytes.append(buffer, static_cast<size_t>(n));
  r.Closed = n == 0;
  close(s);
  return r;
}

// Connects and waits until the server closes the connection.
bool ConnectAndWaitClose(int port) {
  int s = Connect(port);
  if (s < 0) return false;
  bool ok = true;
  char c;
  ok = ok && recv(s, &c, 1, 0) == 0;  // closed without a byte
  close(s);
  return ok;
}

TEST(WorkerErrorFlood, WorkersGoOnWhileTheMainThreadServesNothingAndEveryErrorIsCounted) {
  RegisterMainThread();
  constexpr int kFlood = 30;
  THandOffQueue mainQueue;
  TErrorReports errors(mainQueue);  // outlives the workers that report
  TServerSocket server;
  server.SetHandOff(&mainQueue);
  server.SetOnGetThread(
      [](TServerWinSocket&, TClientSocketPtr& c, TServerClientThread*& t) { t = new FailingWorker(std::move(c)); });
  server.SetOnWorkerError([&](std::exception_ptr error) { errors.ReportWorkerError(error); });
  server.Loaded();
  const int port = FreePortServer(server);
  ASSERT_NE(port, 0);
  std::vector<std::string> told;
  errors.SetClientErrorListener([&](const std::vector<std::string>& messages, int dropped) {
    told.insert(told.end(), messages.begin(), messages.end());
    EXPECT_EQ(dropped, 0);
  });

  // The main thread serves no hand-off while the flood runs: each failing
  // worker reports and lets its connection go without it.
  int closed = 0;
  for (int i = 0; i < kFlood; ++i)
    if (ConnectAndWaitClose(port)) ++closed;
  EXPECT_EQ(closed, kFlood);
  EXPECT_TRUE(told.empty());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  mainQueue.WaitServing([&] { return told.size() >= kFlood || std::chrono::steady_clock::now() > deadline; });
  ASSERT_EQ(told.size(), static_cast<std::size_t>(kFlood));
  EXPECT_EQ(told.front(), "boom");
  EXPECT_EQ(errors.List().Unread(), kFlood);
  EXPECT_EQ(errors.List().Entries().back(), "boom.");
  errors.SetClientErrorListener(nullptr);
  server.SetActive(false);
  EXPECT_EQ(server.ServerSocket().WorkerCount(), 0);
}

// A request whose Content-Length is no number, over the window's own
// listener: no answer (the connection closes with nothing sent), the worker
// stays cached for the next connection, and the report is queued without
// the main thread, which serves nothing meanwhile. A blocked writer's post
// of that kind gets the empty post form and reports nothing; its GET of the
// chat view is served.
TEST(BadContentLength, NoAnswerTheWorkerStaysCachedAndTheReportIsQueued) {
  TFormTest form(testing_support::TestSettings(testing_support::PickStablePort()));
  TServerWinSocket& listener = form.ServerSocket1().ServerSocket();
  const int port = form.ServerSocket1().Port();
  constexpr int kRequests = 40;
  const std::string bad = "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: x\r\n\r\nhandle=eve&text=hi";
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    Exchanged r = Exchange(port, bad);
    ASSERT_TRUE(r.Closed);
    EXPECT_EQ(r.Bytes, "");
    EXPECT_EQ(listener.WorkerCount(), 1);  // the same worker, back in the cache
  }
  EXPECT_EQ(listener.CachedWorkerCount(), 1);
  EXPECT_EQ(form.Errors().List().Unread(), 0);  // nothing served yet
  ASSERT_TRUE(testing_support::WaitUntil(form.HandOff(), [&] { return form.Errors().List().Unread() == kRequests; }));
  EXPECT_EQ(form.Errors().List().Entries().back(), Sjis("'x' は整数ではありません."));

  form.BlockAddress("127.0.0.2");
  Exchanged blocked = Exchange(port, bad, "127.0.0.2");
  EXPECT_EQ(blocked.Bytes.find("HTTP/1.0 200 "), 0u) << blocked.Bytes.substr(0, 100);
  EXPECT_NE(blocked.Bytes.find("action=\"/scripts/append.cgi\""), std::string::npos);
  EXPECT_EQ(blocked.Bytes.find("eve"), std::string::npos);
  form.AddChatLine("op line");
  Exchanged view = Exchange(port, "GET /scripts/status.cgi HTTP/1.0\r\n\r\n", "127.0.0.2");
  EXPECT_NE(view.Bytes.find("op line"), std::string::npos) << view.Bytes.substr(0, 200);
  testing_support::WaitUntil(form.HandOff(), [] { return true; });
  EXPECT_EQ(form.Errors().List().Unread(), kRequests);
  EXPECT_EQ(listener.WorkerCount(), 1);
}

}  // namespace
}  // namespace korimo
