// The control server in the test's process: korimo ctl's answers are the
// console's, without the chat lines the console prints meanwhile; standard
// input's lines all run; where the socket goes (a live one is not taken, a
// stale one is replaced, the modes and the group of its file, the private
// runtime folder); and the bound on clients at once.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_support.h"
#include "app/console/Console.h"
#include "app/control/ControlClient.h"
#include "app/control/ControlServer.h"
#include "app/control/ControlSocket.h"
#include "app/model/FormTest.h"
#include "base/Limits.h"
#include "form_support.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using testing_support::MemoryFile;

// A folder of the test's under /tmp (a socket's path must be short).
struct TScratch {
  TScratch() {
    char name[] = "/tmp/korimo-ctl-XXXXXX";
    if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    Path = name;
  }
  ~TScratch() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
  std::string operator/(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

struct TAnswer {
  int Status = -1;
  std::string Out, Err;
};

// korimo ctl with `words` against `path`, on a thread of its own, while the
// test's main thread serves the hand-offs its commands make.
TAnswer Ctl(TFormTest& form, const std::string& path, std::vector<std::string> words, const std::string& input = "") {
  std::vector<std::string> args = {"--control", path};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  FILE* in = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  rewind(in);
  MemoryFile out, err;
  TAnswer answer;
  std::atomic<bool> done{false};
  std::thread client([&] {
    answer.Status = RunControlClient(static_cast<int>(argv.size()), argv.data(), in, out.F, err.F, nullptr);
    done = true;
    form.HandOff().Notify();
  });
  form.HandOff().WaitServing([&] { return done.load(); });
  client.join();
  fclose(in);
  answer.Out = out.Text();
  answer.Err = err.Text();
  return answer;
}

TControlSettings At(const std::string& path) {
  TControlSettings control;
  control.Path = path;
  return control;
}

TEST(ControlServer, AnswersAsTheConsoleWithoutItsLiveLines) {
  TScratch dir;
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile consoleOut, consoleErr, startErr;
  TConsoleView view(form, consoleOut.F, consoleErr.F);
  std::unique_ptr<TControlServer> server = StartControlServer(form, At(dir / "ctl"), startErr.F);
  ASSERT_TRUE(server) << startErr.Text();

  // The line goes in; the console prints it, the answer holds nothing.
  TAnswer posted = Ctl(form, dir / "ctl", {"hello", "there"});
  EXPECT_EQ(posted.Status, 0) << posted.Err;
  EXPECT_EQ(posted.Out, "");
  EXPECT_EQ(posted.Err, "");
  EXPECT_NE(consoleOut.Text().find("管理者> hello there ("), std::string::npos) << consoleOut.Text();

  // A client's control bytes are masked as on the console, and each
  // answer is the console's own text; so are the fields' (/show).
  form.SetPortNoText("80\x1b[2J");
  form.SetMaxLineText("2\x1b]0;x\x07");
  form.AddChatLine(
      "a\x1b]0;x\x07"
      "b",
      "10.0.0.9");
  struct TCase {
    const char* Line;
    int Status;
  };
  for (const TCase& c :
       {TCase{"/lines", 0}, TCase{"/show", 0}, TCase{"/blocked", 0}, TCase{"/flood", 0}, TCase{"/delete abc", 2},
        TCase{"/slow x", 2}, TCase{"/readonly maybe", 2}, TCase{"/flood garbage", 2}, TCase{"/delete 999999", 1},
        TCase{"/unblock 10.0.0.1", 1}, TCase{"/bogus", 2}, TCase{"/clear now", 2}}) {
    SCOPED_TRACE(c.Line);
    const std::size_t outFrom = consoleOut.Text().size(), errFrom = consoleErr.Text().size();
    view.Execute(c.Line);
    TAnswer a = Ctl(form, dir / "ctl", {c.Line});
    EXPECT_EQ(a.Status, c.Status) << a.Err;
    EXPECT_EQ(a.Out, consoleOut.Text().substr(outFrom));
    EXPECT_EQ(a.Err, consoleErr.Text().substr(errFrom));
    EXPECT_EQ(a.Out.find('\x1b'), std::string::npos);
    EXPECT_EQ(a.Err.empty(), c.Status == 0) << a.Err;
  }
  const std::string lines = Ctl(form, dir / "ctl", {"/lines"}).Out;
  EXPECT_NE(lines.find("\t10.0.0.9\ta?]0;x?b ("), std::string::npos) << lines;
}

TEST(ControlServer, StandardInputRunsEveryLineAndEndsWithTheFirstFailure) {
  TScratch dir;
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile startErr;
  std::unique_ptr<TControlServer> server = StartControlServer(form, At(dir / "ctl"), startErr.F);
  ASSERT_TRUE(server) << startErr.Text();
  const std::string tooLong(kMaxControlLineBytes + 10, 'x');
  TAnswer a = Ctl(form, dir / "ctl", {},
                  "/add one\n/delete 999999\n" + tooLong + "\n/delete x\n/add two\r\n/lines\n/add three");
  EXPECT_EQ(a.Status, 1) << a.Err;  // the gone line's, the first failure
  std::vector<std::string> texts;
  for (const TChatEntry& e : form.Chat().Entries()) texts.push_back(e.Text.substr(0, e.Text.rfind(" (")));
  EXPECT_EQ(texts, (std::vector<std::string>{form.OperatorPrefix() + "one", form.OperatorPrefix() + "two",
                                             form.OperatorPrefix() + "three"}));
  EXPECT_NE(a.Out.find("> two ("), std::string::npos) << a.Out;  // /lines ran after the failures
  EXPECT_NE(a.Err.find("longer than " + std::to_string(kMaxControlLineBytes)), std::string::npos) << a.Err;
  EXPECT_NE(a.Err.find("'x'"), std::string::npos) << a.Err;
}

// A second program finds the lock held and takes nothing; the socket file
// goes with its program; a socket file left behind is replaced, anything
// else at the path is left alone.
TEST(ControlSocketPlace, ALiveSocketIsKeptAStaleOneReplaced) {
  TScratch dir;
  const std::string path = dir / "ctl";
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile startErr;
  std::unique_ptr<TControlServer> first = StartControlServer(form, At(path), startErr.F);
  ASSERT_TRUE(first) << startErr.Text();

  std::unique_ptr<TControlServer> second = StartControlServer(form, At(path), startErr.F);
  EXPECT_FALSE(second);
  EXPECT_EQ(startErr.Text(), "korimo takes korimo ctl's commands at " + path +
                                 "\nkorimo runs without a control socket: another Korimo serves " + path + "\n");
  EXPECT_EQ(Ctl(form, path, {"/flood"}).Out, "flood off\n");  // the first still answers

  first.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(Ctl(form, path, {"/flood"}).Status, kControlNoProgram);

  // What a killed program leaves: the socket file, and a lock nobody holds.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    close(fd);
  }
  ASSERT_TRUE(fs::is_socket(path));
  std::unique_ptr<TControlServer> next = StartControlServer(form, At(path), startErr.F);
  ASSERT_TRUE(next) << startErr.Text();
  EXPECT_EQ(Ctl(form, path, {"/flood"}).Status, 0);
  next.reset();

  std::ofstream(path) << "the operator's notes";
  std::string why;
  EXPECT_FALSE(TControlSocket::Open(At(path), why));
  EXPECT_EQ(why, path + " is there and is no socket; it is left as it is");
  std::ifstream kept(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the operator's notes");
}

TEST(ControlSocketPlace, TheFileIsTheOwnersOrTheGroups) {
  TScratch dir;
  const group* daemon = getgrnam("daemon");
  struct TCase {
    const char* Name;
    bool WithGroup;
    mode_t Mode;
  };
  for (const TCase& c : {TCase{"owner alone", false, 0600}, TCase{"with a group", true, 0660}}) {
    SCOPED_TRACE(c.Name);
    if (c.WithGroup && (geteuid() != 0 || !daemon)) {
      GTEST_SKIP() << "giving the socket another group needs root and the group daemon";
    }
    TControlSettings control = At(dir / "ctl");
    if (c.WithGroup) control.GroupId = daemon->gr_gid;
    std::string why;
    std::unique_ptr<TControlSocket> socket = TControlSocket::Open(control, why);
    ASSERT_TRUE(socket) << why;
    struct stat st {};
    ASSERT_EQ(lstat(control.Path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.Mode);
    EXPECT_EQ(st.st_gid, c.WithGroup ? daemon->gr_gid : getegid());
  }
}

TEST(ControlSocketPlace, SettlesWhereTheSocketGoes) {
  TScratch dir;
  {
    SCOPED_TRACE("no runtime folder: none, said in one line");
    TControlSettings control;
    MemoryFile err;
    EXPECT_FALSE(SettleControlPlace(control, nullptr, err.F));
    EXPECT_EQ(control.Path, "");
    EXPECT_EQ(err.Text(),
              "korimo runs without a control socket: XDG_RUNTIME_DIR is not set (--control PATH gives one)\n");
  }
  {
    SCOPED_TRACE("--control off: none, silently");
    TControlSettings control;
    control.Off = true;
    MemoryFile err;
    EXPECT_FALSE(SettleControlPlace(control, dir.Path.c_str(), err.F));
    EXPECT_EQ(control.Path, "");
    EXPECT_EQ(err.Text(), "");
  }
  {
    SCOPED_TRACE("a relative path is taken from the folder the program starts in");
    TControlSettings control;
    control.Path = "here/ctl";
    MemoryFile err;
    EXPECT_FALSE(SettleControlPlace(control, nullptr, err.F));
    EXPECT_EQ(control.Path, fs::current_path().string() + "/here/ctl");
    EXPECT_FALSE(control.InRuntimeFolder);
    EXPECT_EQ(err.Text(), "");
  }
  {
    SCOPED_TRACE("an unknown group ends the start");
    TControlSettings control;
    control.Group = "no-such-group-of-korimo";
    MemoryFile err;
    EXPECT_EQ(SettleControlPlace(control, dir.Path.c_str(), err.F), std::optional<int>(2));
    EXPECT_EQ(err.Text(), "korimo: --control-group: there is no group named 'no-such-group-of-korimo'\n");
  }
  {
    SCOPED_TRACE("the runtime folder: made private, and refused once it is not");
    TControlSettings control;
    MemoryFile err;
    EXPECT_FALSE(SettleControlPlace(control, dir.Path.c_str(), err.F));
    EXPECT_EQ(control.Path, dir / "korimo/control");
    EXPECT_TRUE(control.InRuntimeFolder);
    std::string why;
    std::unique_ptr<TControlSocket> socket = TControlSocket::Open(control, why);
    ASSERT_TRUE(socket) << why;
    struct stat st {};
    ASSERT_EQ(lstat((dir / "korimo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    socket.reset();
    ASSERT_EQ(chmod((dir / "korimo").c_str(), 0755), 0);
    EXPECT_FALSE(TControlSocket::Open(control, why));
    EXPECT_EQ(why, dir / "korimo is not a folder of this user's with mode 0700");
  }
}

// A connection to the socket at `path`, made at once.
int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return fd;
}

// A client past kMaxControlClients waits in the listen queue and is
// answered once another leaves.
TEST(ControlServer, HoldsAtMostItsClientsAtOnce) {
  TScratch dir;
  TFormTest form(testing_support::TestSettings(0), false);
  MemoryFile startErr;
  std::unique_ptr<TControlServer> server = StartControlServer(form, At(dir / "ctl"), startErr.F);
  ASSERT_TRUE(server) << startErr.Text();
  auto connectAndGreet = [&] {
    const int fd = ConnectTo(dir / "ctl");
    const std::string hello = std::string(kControlHello) + " pipe\n";
    EXPECT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    return fd;
  };
  // The hello's answer, "0 0 0\n", once it has come within `ms`.
  auto greeted = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char head[16] = {};
    return recv(fd, head, sizeof head - 1, 0) == 6 && std::string(head) == "0 0 0\n";
  };
  std::vector<int> held;
  for (int i = 0; i < kMaxControlClients; ++i) {
    held.push_back(connectAndGreet());
    EXPECT_TRUE(greeted(held.back(), 10000)) << i;
  }
  const int waiting = connectAndGreet();
  EXPECT_FALSE(greeted(waiting, 200));  // nothing in that time: no room was made for it
  close(held.front());
  EXPECT_TRUE(greeted(waiting, 10000));
  for (std::size_t i = 1; i < held.size(); ++i) close(held[i]);
  close(waiting);
}

// A client that sends no complete line within the server's idle limit is
// dropped: it holds no place for ever.
TEST(ControlServer, DropsAnIdleClient) {
  TScratch dir;
  TFormTest form(testing_support::TestSettings(0), false);
  std::string why;
  std::unique_ptr<TControlSocket> socket = TControlSocket::Open(At(dir / "ctl"), why);
  ASSERT_TRUE(socket) << why;
  TControlServer server(form, std::move(socket), TControlAccess{.Owner = getuid(), .Group = {}}, "", MachineJoinHosts,
                        100);
  const int fd = ConnectTo(dir / "ctl");
  const std::string part = kControlHello;  // no end of line
  ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "still held";
  char byte = 0;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);  // closed, nothing said
  close(fd);
}

// korimo ctl against a socket whose listen queue is full gives up after
// its wait: nobody answering, not a hang.
TEST(ControlClient, AFullListenQueueIsNobodyAnswering) {
  TScratch dir;
  const std::string path = dir / "ctl";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  ASSERT_EQ(listen(listener, 0), 0) << strerror(errno);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN) << strerror(errno);
      break;
    }
  }
  ASSERT_EQ(errno, EAGAIN) << "the queue did not fill";
  std::vector<std::string> args = {"--control", path, "/show"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  MemoryFile in, out, err;
  EXPECT_EQ(RunControlClient(static_cast<int>(argv.size()), argv.data(), in.F, out.F, err.F, nullptr, 100),
            kControlNoProgram);
  EXPECT_NE(err.Text().find("no Korimo at " + path + " (nobody took the connection in 100 ms: its queue is full)"),
            std::string::npos)
      << err.Text();
  for (int fd : queued) close(fd);
  close(listener);
}

}  // namespace
}  // namespace korimo
