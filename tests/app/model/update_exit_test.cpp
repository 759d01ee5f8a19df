// Update and Exit with browsers in every state at once: silent ones, one
// still sending its request, downloads stuck on clients that do not read,
// and posts waiting in their hand-off. The close sequence serves the
// posts, breaks the sends, drops the rest and ends every thread of the
// listener; under ThreadSanitizer and the lock-order check (every build)
// this is the path where the listener's, the guard's, the connections' and
// the handles' locks all meet.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/FormTest.h"
#include "form_support.h"
#include "loopback.h"
#include "net/net_support.h"

namespace korimo {
namespace {

using namespace testing_support;

// A folder with root/big.bin, the form's document root while it lives.
class TScratchRoot {
 public:
  TScratchRoot() {
    char name[] = "/tmp/korimo-update-exit-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    Dir = name;
    std::filesystem::create_directory(Dir / "root");
    std::ofstream(Dir / "root" / "big.bin", std::ios::binary) << std::string(32 * 1024 * 1024, 'b');
  }
  ~TScratchRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  std::string Root() const { return (Dir / "root").string(); }

 private:
  std::filesystem::path Dir;
};

struct TInFlight {
  std::vector<int> Silent, Reading, Downloads, Posts;
  ~TInFlight() {
    for (auto* fds : {&Silent, &Reading, &Downloads, &Posts}) {
      for (int fd : *fds) close(fd);
    }
  }
};

bool SendText(int fd, const std::string& text) {
  return fd >= 0 && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Opens connections in every state and returns once each is where it
// should be: the downloads' senders blocked on full buffers (the server
// has sent what fits), the posts' workers waiting in their hand-off.
void Fill(TFormTest& form, TInFlight& f) {
  const auto port = static_cast<uint16_t>(form.ServerSocket1().Port());
  TServerWinSocket& listener = form.ServerSocket1().ServerSocket();
  for (int i = 0; i < 3; ++i) f.Silent.push_back(ConnectLoopback(port));
  for (int i = 0; i < 2; ++i) {
    const int fd = ConnectLoopback(port);
    f.Downloads.push_back(fd);
    // 32 MiB, not read until the end: more than the socket buffers hold,
    // so the server's send blocks.
    ASSERT_TRUE(SendText(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    shutdown(fd, SHUT_WR);
  }
  const std::string body = "handle=h&text=in+flight";
  for (int i = 0; i < 2; ++i) {
    const int fd = ConnectLoopback(port);
    f.Posts.push_back(fd);
    ASSERT_TRUE(SendText(
        fd, "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(AwaitQueuedHandOff(form.HandOff()));  // left waiting: the close serves it
  }
  // A post still sending its body: read until its 2 s pause has passed,
  // so it may or may not still be reading when the close comes.
  const int reading = ConnectLoopback(port);
  f.Reading.push_back(reading);
  ASSERT_TRUE(SendText(reading, "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: 100\r\n\r\nhandle=r"));
  // The posts stay in their hand-off meanwhile: served now, their workers
  // would answer and close, and the count might never be reached.
  ASSERT_TRUE(WaitUntilServingNothing([&] { return listener.ClientCount() >= 7; }));
}

// Every connection ends: closed, with an end or a reset, never left
// waiting. A post whose line went in may have been answered first (when
// the close came to its worker after its hand-off was served): then with
// the post form.
void ExpectEnded(TInFlight& f) {
  for (auto* fds : {&f.Silent, &f.Reading, &f.Downloads, &f.Posts}) {
    for (int fd : *fds) {
      std::string got;
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        if (got.size() < 64) got.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 64)));
      }
      EXPECT_LE(n, 0);
      if (fds == &f.Posts && !got.empty()) {
        EXPECT_EQ(got.rfind("HTTP/1.0 200 ", 0), 0u) << got;
      }
    }
  }
}

// The posts' lines in the chat (a cut-short post may add one of its own).
size_t PostedInFlight(TFormTest& form) {
  size_t n = 0;
  for (const std::string& line : *form.Chat().Snapshot()) {
    if (line.find("flight") != std::string::npos) ++n;
  }
  return n;
}

TEST(UpdateAndExit, WithEveryKindOfConnectionInFlight) {
  signal(SIGPIPE, SIG_IGN);  // as the program: a peer that goes away stops nothing
  TScratchRoot scratch;
  TStartSettings settings = testing_support::TestSettings(PickStablePort());
  settings.DocumentRoot = scratch.Root();
  TFormTest form(settings);
  TServerWinSocket& listener = form.ServerSocket1().ServerSocket();
  {
    TInFlight f;
    ASSERT_NO_FATAL_FAILURE(Fill(form, f));
    form.ButtonRestartClick();  // Update: the close sequence, then the listener opens again
    ASSERT_TRUE(form.ServerSocket1().Active());
    EXPECT_EQ(listener.WorkerCount(), 0);
    EXPECT_EQ(listener.ClientCount(), 0);
    EXPECT_EQ(listener.ThreadPark().CarrierCount(), 1);  // the new accept thread
    ExpectEnded(f);
    EXPECT_EQ(PostedInFlight(form), 2u);  // both hand-offs were served
  }
  {
    TInFlight f;
    ASSERT_NO_FATAL_FAILURE(Fill(form, f));
    form.ButtonExitClick();
    EXPECT_TRUE(form.CloseRequested());
    // What the program does after Exit: the listener closes with the form.
    form.ServerSocket1().SetActive(false);
    EXPECT_EQ(listener.WorkerCount(), 0);
    EXPECT_EQ(listener.ClientCount(), 0);
    EXPECT_EQ(listener.ThreadPark().CarrierCount(), 0);
    ExpectEnded(f);
    EXPECT_EQ(PostedInFlight(form), 4u);
  }
}

// Update's close serves the hand-off queue, where korimo ctl's commands
// run: an Update asked for there is refused (it would close and open the
// listener inside its own close), an Exit holds once Update returns.
TEST(UpdateAndExit, AnUpdateAskedForWhileOneClosesIsRefused) {
  TFormTest form(testing_support::TestSettings(PickStablePort()));
  std::atomic<bool> ran{false};
  std::string refused;
  std::thread command([&] {
    form.HandOff().RunOnMainThread([&] {
      EXPECT_TRUE(form.Updating());
      try {
        form.ButtonRestartClick();
      } catch (const Exception& e) {
        refused = e.message();
      }
      form.ButtonExitClick();
      ran = true;
    });
  });
  // Only an Update's close serves the queue here: the command runs inside one.
  while (!ran) form.ButtonRestartClick();
  command.join();
  EXPECT_EQ(refused, Sjis("更新中です"));
  EXPECT_FALSE(form.Updating());
  EXPECT_TRUE(form.ServerSocket1().Active());
  EXPECT_TRUE(form.CloseRequested());
  form.ButtonRestartClick();  // the next one runs
  EXPECT_TRUE(form.ServerSocket1().Active());
}

}  // namespace
}  // namespace korimo
