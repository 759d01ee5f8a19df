// What the window's tests share: a watchdog that ends a hung test, the
// fixed clock of their chat lines, a free port for the listener, a
// browser on a loopback socket, a watcher of the error boxes, and the
// fixture of an operator window over a running listener. The QApplication
// is made once, by formview_test.cpp.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/qt/QtFormView.h"
#include "form_support.h"
#include "loopback.h"

namespace korimo::testing_support {

// Aborts the program when a test hangs, so that no wait goes unbounded.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : Thread([this, seconds] {
          std::unique_lock<std::mutex> lock(Mutex);
          if (!Cond.wait_for(lock, std::chrono::seconds(seconds), [this] { return Done; })) {
            fprintf(stderr, "test hung for %d s\n", seconds);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(Mutex);
      Done = true;
    }
    Cond.notify_all();
    Thread.join();
  }

 private:
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Done = false;
  std::thread Thread;
};

// The chat's clock in these tests: every line ends " (09:05)".
inline std::tm NineOhFive() {
  std::tm t{};
  t.tm_hour = 9;
  t.tm_min = 5;
  return t;
}

// A port for the window's listener: free now, and out of the system's way
// until the listener binds it.
inline int FreePort() { return PickStablePort(); }

// A browser: a connection to 127.0.0.1 at `port`, made from the loopback
// address `from` (any of 127/8 is the machine's own, so posts can carry
// addresses of their own), or from the system's choice when it is null.
struct Client {
  explicit Client(int port, const char* from = nullptr) {
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
          bind(Fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return;
      }
    }
    sockaddr_in a = Loopback(port);
    Connected = connect(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(Fd); }
  void Send(const std::string& s, bool endOfRequest = true) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(Fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    if (endOfRequest) shutdown(Fd, SHUT_WR);
  }
  // Everything until the server closes, or until `ms` have passed.
  std::string ReadToEnd(int ms = 10000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        TimedOut = true;
        return out;
      }
      pollfd p{Fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(Fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool Connected = false;
  bool TimedOut = false;
};

// A post of the start page's form, its body already encoded.
inline std::string PostRequest(const std::string& body) {
  return "POST /scripts/append.cgi HTTP/1.0\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Watches the modal message boxes that come up while it lives: records
// each one's title and text and the mouse grabber at that moment, and
// closes it once `closeWhen` holds (at once when none is given).
class BoxWatcher {
 public:
  struct Box {
    QString Title, Text;
    bool MouseGrabbed;
    Qt::TextFormat Format;
  };
  explicit BoxWatcher(std::function<bool()> closeWhen = nullptr) : CloseWhen(std::move(closeWhen)) {
    Timer.setInterval(5);
    QObject::connect(&Timer, &QTimer::timeout, [this] { Check(); });
    Timer.start();
  }
  std::vector<Box> Boxes;
  std::function<void()> OnShown;

 private:
  void Check() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    if (box != Current) {
      Current = box;
      Boxes.push_back({box->windowTitle(), box->text(), QWidget::mouseGrabber() != nullptr, box->textFormat()});
      if (OnShown) OnShown();
    }
    if (!CloseWhen || CloseWhen()) box->close();
  }
  std::function<bool()> CloseWhen;
  QPointer<QMessageBox> Current;
  QTimer Timer;
};

// The operator window, shown and active, over a listener on a free port
// (its join card offering 192.168.1.20); the watchdog ends the test after
// `watchdogSeconds`.
class WindowTest : public testing::Test {
 protected:
  explicit WindowTest(int watchdogSeconds = 60) : Dog(watchdogSeconds) {}
  void SetUp() override {
    Port = FreePort();
    Form = std::make_unique<TFormTest>(testing_support::TestSettings(Port), true, NineOhFive);
    View = std::make_unique<TFormTestView>(*Form, -1, [] { return std::vector<std::string>{"192.168.1.20"}; });
    View->show();
    View->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(View.get(), 5000));
  }
  void TearDown() override {
    View.reset();
    Form.reset();
  }

  // The server's whole answer to `request` from `from` (the system's
  // choice when null), the window's loop running meanwhile (a request is
  // served on this thread); what came when none ended within 10 s.
  std::string Exchange(const std::string& request, const char* from = nullptr) {
    Client c(Port, from);
    EXPECT_TRUE(c.Connected) << (from ? from : "127.0.0.1");
    c.Send(request);
    std::string out;
    bool closed = QTest::qWaitFor(
        [&] {
          pollfd p{c.Fd, POLLIN, 0};
          while (poll(&p, 1, 0) == 1) {
            char buf[4096];
            ssize_t n = recv(c.Fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
            out.append(buf, static_cast<size_t>(n));
          }
          return false;
        },
        10000);
    EXPECT_TRUE(closed) << "no answer";
    return out;
  }
  // Opens ListBox1's context menu (its two entries: moderation, error list)
  // and picks entry `index` with the keyboard; the entry's text.
  QString PickFromListMenu(int index) {
    auto* list = View->findChild<QListWidget*>("ListBox1");
    EXPECT_NE(list, nullptr);
    if (!list) return {};
    QString entry;
    QTimer::singleShot(0, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      ASSERT_EQ(menu->actions().size(), 2);
      entry = menu->actions()[index]->text();
      menu->setActiveAction(menu->actions()[index]);
      QTest::keyClick(menu, Qt::Key_Return);
    });
    QPoint at = list->viewport()->rect().center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &event);
    return entry;
  }

  Watchdog Dog;
  int Port = 0;
  std::unique_ptr<TFormTest> Form;
  std::unique_ptr<TFormTestView> View;
};

}  // namespace korimo::testing_support
