// The chat's worker over a real listener: once it has read a request, it
// tells the listener so, and the connection is no longer one whose request
// is still being read, which the worker cap may cut. It stays so while its
// answer is on its way: here, while its post waits for the main thread.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/model/FormTest.h"
#include "base/HandOff.h"
#include "form_support.h"
#include "loopback.h"
#include "net/net_support.h"

namespace korimo {
namespace {

using testing_support::AwaitQueuedHandOff;
using testing_support::ConnectLoopback;
using testing_support::PickStablePort;
using testing_support::WaitUntil;

TEST(ChatWorker, ARequestReadIsNoLongerAmongThoseBeingReadWhileItIsAnswered) {
  TFormTest form(testing_support::TestSettings(PickStablePort()));
  TServerWinSocket& listener = form.ServerSocket1().ServerSocket();
  const int fd = ConnectLoopback(static_cast<uint16_t>(form.ServerSocket1().Port()));
  ASSERT_GE(fd, 0);
  const std::string body = "handle=ann&text=hi";
  const std::string request = "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);  // the request ends here: no pause to wait for

  // The worker has read the request and waits in its post's hand-off.
  ASSERT_TRUE(AwaitQueuedHandOff(form.HandOff()));
  EXPECT_EQ(listener.ReadingCount(), 0);
  EXPECT_EQ(listener.SilentCount(), 0);

  // Served, the post is answered and the connection ends.
  std::string answer;
  ASSERT_TRUE(WaitUntil(form.HandOff(), [&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.append(buffer, static_cast<size_t>(n));
    return n <= 0;
  }));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer.substr(0, 200);
  ASSERT_EQ(form.Chat().Snapshot()->size(), 1u);
  EXPECT_EQ(form.Chat().Snapshot()->front().rfind("ann> hi", 0), 0u);
}

}  // namespace
}  // namespace korimo
