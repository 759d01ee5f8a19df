// korimo ctl against the real program: every console command through the
// control socket with its exit status, standard input's lines, /quit, a
// live socket kept from a second program and a killed program's taken
// over, the window program, and another user refused by the program's own
// check of its peer.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

namespace fs = std::filesystem;

struct CtlRun {
  std::optional<int> Status;
  std::string Out, Err;
};

struct CtlOptions {
  std::vector<std::string> Input;  // lines on standard input
  std::string User;                // run as this user (runuser); "": as the test
  std::string Binary = KORIMO_BINARY;
};

// `korimo ctl --control PATH WORDS...` (without --control for an empty
// PATH), to its end, with `environment` over the test's.
CtlRun Ctl(const TempDir& dir, const std::string& path, std::vector<std::string> words, CtlOptions o = {},
           std::vector<std::string> environment = {}) {
  std::vector<std::string> args{"ctl"};
  if (!path.empty()) args.insert(args.end(), {"--control", path});
  args.insert(args.end(), words.begin(), words.end());
  SpawnOptions opt;
  opt.Binary = o.Binary;
  opt.Environment = std::move(environment);
  if (!o.User.empty()) {
    args.insert(args.begin(), {"-u", o.User, "--", o.Binary});
    opt.Binary = "/usr/sbin/runuser";
  }
  Korimo k(dir.Path, args, opt);
  for (const std::string& line : o.Input) k.Type(line);
  k.CloseStdin();
  CtlRun r;
  r.Status = k.WaitExit(Ms(30000));
  r.Out = k.Stdout();
  r.Err = k.Stderr();
  return r;
}

std::string Describe(const CtlRun& r) {
  return "status " + (r.Status ? std::to_string(*r.Status) : std::string("none")) + "\nout: " + r.Out +
         "\nerr: " + r.Err;
}

std::string Post(const char* from, int port, const std::string& text) {
  return ExchangeFrom(from, port, PostRequest("handle=eve&text=" + text));
}

// The id of the line whose text holds `needle` in /lines' answer; 0: none.
std::uint64_t IdOf(const std::string& lines, const std::string& needle) {
  std::istringstream in(lines);
  for (std::string l; std::getline(in, l);) {
    if (l.find(needle) != std::string::npos) return std::stoull(l);
  }
  return 0;
}

TEST(Control, RunsEveryConsoleCommand) {
  TempDir dir;
  const std::string path = (dir.Path / "ctl").string();
  Server s = StartServer(dir, {"--control", path, "--flood", "off"});
  auto ctl = [&](std::vector<std::string> words) { return Ctl(dir, path, std::move(words)); };

  // An operator's line: the console prints it, the answer holds nothing.
  const std::size_t printed = s->Stdout().size();
  CtlRun r = ctl({"hello", "there"});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  EXPECT_EQ(r.Out, "");
  EXPECT_TRUE(s->WaitStdoutFrom(printed, "管理者> hello there ("));

  // A browser's line, listed with its address, deleted once; the second
  // time the line is gone, and an id that is none is a bad argument.
  Post("127.0.0.2", s.Port, "first");
  r = ctl({"/lines"});
  ASSERT_EQ(r.Status, 0) << Describe(r);
  const std::uint64_t id = IdOf(r.Out, "\t127.0.0.2\teve> first (");
  ASSERT_NE(id, 0u) << r.Out;
  struct Step {
    std::vector<std::string> Words;
    int Status;
    const char* Out;  // the whole answer; nullptr: not looked at
    const char* Err;  // a part of the error; "" none
  };
  const std::vector<Step> steps = {
      {{"/delete", std::to_string(id)}, 0, "", ""},
      {{"/delete", std::to_string(id)}, 1, "", "の行はチャットにありません"},
      {{"/delete", "abc"}, 2, "", "'abc' は行の番号ではありません"},
      {{"/block", "127.0.0.2"}, 0, "", ""},
      {{"/blocked"}, 0, "127.0.0.2\n", ""},
      {{"/block", "999.1.1.1"}, 1, "", "korimo: '999.1.1.1'"},
      {{"/slow", "x"}, 2, "", "'x' は秒数ではありません"},
      {{"/slow", "0"}, 0, "", ""},
      {{"/flood", "garbage"}, 2, "", "/flood には N/S"},
      {{"/flood", "3/10"}, 0, "", ""},
      {{"/flood"}, 0, "flood 3/10\n", ""},
      {{"/readonly", "maybe"}, 2, "", "/readonly には on か off"},
      {{"/markup", "bogus"}, 2, "", "/markup には"},
      {{"/markup", "text"}, 0, "", ""},
      {{"/maxlines", "7"}, 0, "", ""},
      {{"/nothing"}, 2, "", "unknown command: /nothing (try /add, "},
      {{"/clear", "now"}, 2, "", "unknown command: /clear now ("},
      {{"/join"}, 0, nullptr, ""},
      {{"/who"}, 0, "reading 0\n", ""},
      {{"/help"}, 0, nullptr, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Words[0]);
    r = ctl(step.Words);
    EXPECT_EQ(r.Status, step.Status) << Describe(r);
    if (step.Out) {
      EXPECT_EQ(r.Out, step.Out);
    }
    if (*step.Err) {
      EXPECT_NE(r.Err.find(step.Err), std::string::npos) << r.Err;
    } else {
      EXPECT_EQ(r.Err, "");
    }
  }
  EXPECT_NE(ctl({"/help"}).Out.find("  /quit "), std::string::npos);

  // A page open from 127.0.0.4: /who counts it, by its address.
  {
    Fd page(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(page) << Errno("socket");
    sockaddr_in local = Loopback(0);
    inet_pton(AF_INET, "127.0.0.4", &local.sin_addr);
    ASSERT_EQ(bind(page.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << Errno("bind");
    sockaddr_in server = Loopback(s.Port);
    ASSERT_EQ(connect(page.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << Errno("connect");
    SendAll(page.get(), "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string bytes;
    while (bytes.find("event: presence") == std::string::npos) {
      ASSERT_TRUE(WaitReadable(page.get(), Ms(10000))) << bytes;
      char buf[4096];
      const ssize_t n = recv(page.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << bytes;
      bytes.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(ctl({"/who"}).Out, "reading 1\n127.0.0.4\t1\n");
  }
  EXPECT_NE(ctl({"/show"}).Out.find("\nMaxLine: 7\n"), std::string::npos);

  // The blocked address adds nothing; read-only holds back everyone else.
  Post("127.0.0.2", s.Port, "blocked");
  ASSERT_EQ(ctl({"/readonly", "on"}).Status, 0);
  Post("127.0.0.3", s.Port, "read-only");
  ASSERT_EQ(ctl({"/readonly", "off"}).Status, 0);
  Post("127.0.0.3", s.Port, "open");
  r = ctl({"/lines"});
  EXPECT_EQ(r.Out.find("blocked ("), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("read-only ("), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("\t127.0.0.3\teve> open ("), std::string::npos) << r.Out;

  // /quit answers, the program ends, its socket file goes.
  r = ctl({"/quit"});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  EXPECT_EQ(s->WaitExit(Ms(10000)), std::optional<int>(0)) << s->Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  r = ctl({"/lines"});
  EXPECT_EQ(r.Status, 3) << Describe(r);
  EXPECT_NE(r.Err.find("korimo ctl: no Korimo at " + path), std::string::npos) << r.Err;
}

// Without a command every line of standard input runs; the status is the
// first failure's.
TEST(Control, RunsEachLineOfStandardInput) {
  TempDir dir;
  const std::string path = (dir.Path / "ctl").string();
  Server s = StartServer(dir, {"--control", path});
  CtlRun r = Ctl(dir, path, {},
                 {.Input = {"/add one", "/delete x", "/delete 999999", "/add two", "/lines"},
                  .User = "",
                  .Binary = KORIMO_BINARY});
  EXPECT_EQ(r.Status, 2) << Describe(r);
  EXPECT_NE(r.Out.find("管理者> one ("), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("管理者> two ("), std::string::npos) << r.Out;
  EXPECT_NE(r.Err.find("'x'"), std::string::npos) << r.Err;
  EXPECT_NE(r.Err.find("999999"), std::string::npos) << r.Err;
}

// A second program leaves a live socket to its program and serves without
// one; a socket left by a killed program is taken by the next.
TEST(Control, ALiveSocketIsKeptAndAKilledProgramsTaken) {
  TempDir dir;
  const std::string path = (dir.Path / "ctl").string();
  Server first = StartServer(dir, {"--control", path});
  Server second = StartServer(dir, {"--control", path});
  EXPECT_TRUE(second->WaitStderrFrom(0, "korimo runs without a control socket: another Korimo serves " + path));
  auto portAnswering = [&] {
    const CtlRun r = Ctl(dir, path, {"/show"});
    return r.Out.substr(0, r.Out.find('\n'));
  };
  EXPECT_EQ(portAnswering(), "PortNo: " + std::to_string(first.Port));

  first->Signal(SIGKILL);
  first->WaitExit(Ms(10000));
  ASSERT_TRUE(fs::is_socket(path));  // left behind
  Server third = StartServer(dir, {"--control", path});
  EXPECT_EQ(portAnswering(), "PortNo: " + std::to_string(third.Port));
  EXPECT_EQ(third->Stderr().find("without a control socket"), std::string::npos) << third->Stderr();
}

// Another user reaches the socket (its file and folder open to all) and is
// refused by the program's check of its credentials; a member of
// --control-group runs commands but /quit and /refresh (whose text every
// reader's page takes at once).
TEST(Control, AnotherUserIsRefusedByTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  if (access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "runuser is missing";
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "there is no user nobody";
  const group* nobodysGroup = getgrgid(nobody->pw_gid);
  ASSERT_NE(nobodysGroup, nullptr);
  const std::string groupName = nobodysGroup->gr_name;

  TempDir dir;
  ASSERT_EQ(chmod(dir.Path.c_str(), 0777), 0);
  // The program where nobody can run it.
  const std::string binary = (dir.Path / "korimo").string();
  fs::copy_file(KORIMO_BINARY, binary);
  ASSERT_EQ(chmod(binary.c_str(), 0755), 0);
  const std::string path = (dir.Path / "ctl").string();
  Server s = StartServer(dir, {"--control", path});
  // The file's modes refuse first (0600: connect fails).
  CtlRun r = Ctl(dir, path, {"/clear"}, {.Input = {}, .User = "nobody", .Binary = binary});
  EXPECT_EQ(r.Status, 4) << Describe(r);
  EXPECT_NE(r.Err.find("korimo ctl: refused: " + path + " (connect: Permission denied"), std::string::npos) << r.Err;
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);  // past the file's modes: the program decides
  ASSERT_EQ(Ctl(dir, path, {"/add", "keep me"}).Status, 0);
  const CtlRun before = Ctl(dir, path, {"/lines"});

  r = Ctl(dir, path, {"/clear"}, {.Input = {}, .User = "nobody", .Binary = binary});
  EXPECT_EQ(r.Status, 4) << Describe(r);
  EXPECT_NE(r.Err.find("refused"), std::string::npos) << r.Err;
  r = Ctl(dir, path, {"/lines"}, {.Input = {}, .User = "nobody", .Binary = binary});
  EXPECT_EQ(r.Status, 4) << Describe(r);
  EXPECT_EQ(r.Out, "");
  const CtlRun after = Ctl(dir, path, {"/lines"});
  EXPECT_EQ(after.Status, 0);
  EXPECT_EQ(after.Out, before.Out);
  EXPECT_NE(after.Out.find("keep me"), std::string::npos);

  // With the user's group as --control-group: the file is the group's, the
  // member runs /lines, not /quit.
  const std::string groupPath = (dir.Path / "group-ctl").string();
  Server g = StartServer(dir, {"--control", groupPath, "--control-group", groupName});
  struct stat st {};
  ASSERT_EQ(lstat(groupPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  r = Ctl(dir, groupPath, {"/lines"}, {.Input = {}, .User = "nobody", .Binary = binary});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  for (const std::vector<std::string>& words : {std::vector<std::string>{"/quit"}, {"/refresh", "7"}}) {
    const std::string& command = words.front();
    r = Ctl(dir, groupPath, words, {.Input = {}, .User = "nobody", .Binary = binary});
    EXPECT_EQ(r.Status, 4) << Describe(r);
    EXPECT_NE(r.Err.find(command + " is for root and the program's own user only"), std::string::npos) << r.Err;
  }
  EXPECT_EQ(Ctl(dir, groupPath, {"/show"}).Out.find("Refresh: 7\n"), std::string::npos);
  EXPECT_TRUE(g->Running());
  EXPECT_EQ(Ctl(dir, groupPath, {"/quit"}).Status, 0);  // root's
  EXPECT_EQ(g->WaitExit(Ms(10000)), std::optional<int>(0));
}

// Without --control both sides take the user's runtime folder; with the
// program gone, ctl names both places it tried.
TEST(Control, TheUsersDefaultSocket) {
  TempDir dir;
  const fs::path runtime = dir.Path / "run";
  fs::create_directory(runtime);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  const std::string environment = "XDG_RUNTIME_DIR=" + runtime.string();
  SpawnOptions opt;
  opt.Environment = {environment};
  Korimo k(dir.Path, {"--console", "--port", "0"}, opt);
  const std::string path = (runtime / "korimo" / "control").string();
  ASSERT_TRUE(k.WaitStderrFrom(0, "korimo takes korimo ctl's commands at " + path + "\n", Ms(10000))) << k.Stderr();
  CtlRun r = Ctl(dir, "", {"/add", "by default"}, {}, {environment});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  EXPECT_NE(Ctl(dir, "", {"/lines"}, {}, {environment}).Out.find("by default"), std::string::npos);
  k.Type("/quit");
  EXPECT_EQ(k.WaitExit(Ms(10000)), std::optional<int>(0));
  r = Ctl(dir, "", {"/lines"}, {}, {environment});
  if (r.Status == 3) {  // unless this machine runs the service
    EXPECT_NE(r.Err.find("korimo ctl: no Korimo at " + path + " (connect: "), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(", /run/korimo/control (connect: "), std::string::npos) << r.Err;
  }
}

TEST(Control, AnUnknownGroupEndsTheStart) {
  TempDir dir;
  Korimo k(dir.Path, {"--console", "--port", "0", "--control-group", "no-such-group-of-korimo"});
  EXPECT_EQ(k.WaitExit(Ms(10000)), std::optional<int>(2));
  EXPECT_NE(k.Stderr().find("korimo: --control-group: there is no group named 'no-such-group-of-korimo'"),
            std::string::npos)
      << k.Stderr();
}

#ifdef KORIMO_TEST_WINDOW
// The window program on an X server of its own (Xvfb) answers the same
// commands on its main loop, and /quit closes the window.
TEST(Control, TheWindowProgramAnswers) {
  constexpr const char* kXvfb = "/usr/bin/Xvfb";
  if (access(kXvfb, X_OK) != 0) GTEST_SKIP() << kXvfb << " is not installed (make test installs xvfb)";
  TempDir dir;
  // The server writes the display it took on its standard output.
  SpawnOptions x;
  x.Binary = kXvfb;
  Korimo xvfb(dir.Path, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, x);
  ASSERT_EQ(xvfb.spawnFailure(), 0);
  ASSERT_TRUE(xvfb.WaitStdoutFrom(0, "\n", Ms(30000))) << xvfb.Stderr();
  const std::string display = ":" + xvfb.Stdout().substr(0, xvfb.Stdout().find('\n'));
  const std::string path = (dir.Path / "ctl").string();
  const int port = PickFreePort();
  SpawnOptions opt;
  opt.Environment = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display, "WAYLAND_DISPLAY", "XAUTHORITY"};
  Korimo k(dir.Path, {"--port", std::to_string(port), "--control", path}, opt);
  ASSERT_EQ(k.spawnFailure(), 0);
  ASSERT_TRUE(WaitListening(k, port)) << k.Stderr();
  ASSERT_TRUE(k.WaitStderrFrom(0, "korimo takes korimo ctl's commands at " + path + "\n", Ms(30000))) << k.Stderr();
  CtlRun r = Ctl(dir, path, {"/add", "from ctl"});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  Post("127.0.0.2", port, "browser");
  r = Ctl(dir, path, {"/lines"});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  EXPECT_NE(r.Out.find("\t-\t管理者> from ctl ("), std::string::npos) << r.Out;
  const std::uint64_t id = IdOf(r.Out, "\t127.0.0.2\teve> browser (");
  ASSERT_NE(id, 0u) << r.Out;
  EXPECT_EQ(Ctl(dir, path, {"/delete", std::to_string(id)}).Status, 0);
  EXPECT_EQ(Ctl(dir, path, {"/delete", std::to_string(id)}).Status, 1);
  EXPECT_EQ(Ctl(dir, path, {"/delete", "abc"}).Status, 2);
  EXPECT_EQ(Ctl(dir, path, {"/block", "127.0.0.2"}).Status, 0);
  EXPECT_EQ(Ctl(dir, path, {"/blocked"}).Out, "127.0.0.2\n");
  EXPECT_EQ(Ctl(dir, path, {"/slow", "9"}).Status, 0);
  EXPECT_EQ(Ctl(dir, path, {"/flood", "4/20"}).Status, 0);
  EXPECT_EQ(Ctl(dir, path, {"/flood"}).Out, "flood 4/20\n");
  EXPECT_EQ(Ctl(dir, path, {"/who"}).Out, "reading 0\n");
  EXPECT_EQ(Ctl(dir, path, {"/nothing"}).Status, 2);
  // Slow mode as the window set it: a second line of one address waits.
  Post("127.0.0.3", port, "once");
  Post("127.0.0.3", port, "twice");
  r = Ctl(dir, path, {"/lines"});
  EXPECT_NE(r.Out.find("eve> once ("), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("eve> twice ("), std::string::npos) << r.Out;
  r = Ctl(dir, path, {"/quit"});
  EXPECT_EQ(r.Status, 0) << Describe(r);
  EXPECT_EQ(k.WaitExit(Ms(30000)), std::optional<int>(0)) << k.Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}
#endif

}  // namespace
}  // namespace korimo::e2e
