// Binding through the helper: korimo-bind (built here to read an allow file
// of the tests') hands back a listening socket on 0.0.0.0 at a port the
// file allows, and refuses anything else, saying why; every way it cannot
// bind leaves the caller's own bind error, with the helper's words.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "net/net_support.h"
#include "net/server/BindHelper.h"
#include "net/server/WinSocket.h"

namespace korimo {
namespace {

// The helper as built for the tests, and the allow file it reads.
const std::string kHelper = KORIMO_TEST_BIND_HELPER;
const std::string kAllowFile = KORIMO_TEST_BIND_PORTS;

using testing_support::LocalPort;
using testing_support::Loopback;
using testing_support::PickStablePort;

// 0.0.0.0 at `port`: the one address the helper binds.
sockaddr_in Any(int port) {
  sockaddr_in a = Loopback(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  return a;
}

// The helper's allow file for the scope of a test, written as asked; its
// folder is root's and 0755. Test programs run beside each other share the
// file, so each holds a lock on it while it lasts.
class AllowFile {
 public:
  AllowFile() {
    std::string folder = kAllowFile.substr(0, kAllowFile.rfind('/'));
    Lock = open((folder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(Lock, 0) << strerror(errno);
    int rc;
    do {
      rc = flock(Lock, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    EXPECT_EQ(rc, 0) << strerror(errno);
    if (mkdir(folder.c_str(), 0755) != 0) {
      EXPECT_EQ(errno, EEXIST) << strerror(errno);
    }
    EXPECT_EQ(chown(folder.c_str(), 0, 0), 0) << strerror(errno);
    EXPECT_EQ(chmod(folder.c_str(), 0755), 0) << strerror(errno);
  }
  ~AllowFile() {
    unlink(kAllowFile.c_str());
    unlink((kAllowFile + ".real").c_str());
    rmdir(kAllowFile.substr(0, kAllowFile.rfind('/')).c_str());  // while the lock is held
    close(Lock);
  }
  void Write(const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    unlink(kAllowFile.c_str());
    std::ofstream(kAllowFile) << text;
    EXPECT_EQ(chmod(kAllowFile.c_str(), mode), 0) << strerror(errno);
    EXPECT_EQ(chown(kAllowFile.c_str(), owner, 0), 0) << strerror(errno);
  }
  void Allow(int port) { Write("# the tests'\n" + std::to_string(port) + "\n"); }

 private:
  int Lock = -1;
};

// A loopback listener on a port the system picks; the port in `port`.
int HoldFreePort(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  port = LocalPort(fd);
  return fd;
}

int UnprivilegedPortStart() {
  std::ifstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  f >> start;
  return start;
}

// A free port below the unprivileged start, never 80 and never 22; 0 when
// none is found. Needs the bind capability to probe.
int FreePrivilegedPort() {
  int start = UnprivilegedPortStart();
  if (start <= 1) return 0;
  int lowest = start > 300 ? start - 300 : 1;
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < 100; ++i) {
    int port = lowest + static_cast<int>(pick() % static_cast<unsigned>(start - lowest));
    if (port == 80 || port == 22) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Any(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// Takes the bind capability out of this thread's effective set (where bind
// looks) for the scope; the permitted set keeps it, so it comes back.
class WithoutBindCapability {
 public:
  WithoutBindCapability() {
    Header.version = _LINUX_CAPABILITY_VERSION_3;
    Ok = syscall(SYS_capget, &Header, Saved) == 0;
    __user_cap_data_struct lowered[2] = {Saved[0], Saved[1]};
    lowered[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective &= ~CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    Ok = Ok && syscall(SYS_capset, &Header, lowered) == 0;
  }
  ~WithoutBindCapability() {
    if (Ok) syscall(SYS_capset, &Header, Saved);
  }
  bool ok() const { return Ok; }

 private:
  __user_cap_header_struct Header{};
  __user_cap_data_struct Saved[2]{};
  bool Ok = false;
};

bool NeedsRoot() { return geteuid() != 0; }
#define SKIP_UNLESS_ROOT() \
  if (NeedsRoot()) GTEST_SKIP() << "needs root: only a file of root's allows ports"

// What the helper wrote reaches the operator as one short line of text.
TEST(BindHelper, TextShownIsOneBoundedPrintableLine) {
  struct {
    std::string Raw;
    std::string Shown;
  } cases[] = {
      {"korimo-bind: port 22 is not allowed in /etc/korimo/bind-ports\n",
       "korimo-bind: port 22 is not allowed in /etc/korimo/bind-ports"},
      {"first\nsecond\n", "first?second"},
      {"a\x1b]0;title\x07red\x7f", "a?]0;title?red?"},
      {"\xe3\x81\x82\x82\xa0", "?????"},
      {"\n\n", ""},
      {std::string(3 * kMaxErrorTextBytes, 'x'), std::string(kMaxErrorTextBytes, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(HelperText(c.Raw), c.Shown) << c.Raw;
}

TEST(BindHelper, HandsBackAListeningSocket) {
  SKIP_UNLESS_ROOT();
  AllowFile file;
  int port = PickStablePort();
  file.Allow(port);
  std::string said;
  int fd = BindThroughHelper(kHelper, Any(port), &said);
  ASSERT_GE(fd, 0) << strerror(errno) << ": " << said;
  EXPECT_EQ(said, "");
  EXPECT_EQ(LocalPort(fd), port);
  int value = 0;
  socklen_t len = sizeof value;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_EQ(value, 1) << "the listener reopens over TIME_WAIT only with SO_REUSEADDR";
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len), 0);
  EXPECT_EQ(value, 1) << "handed back before listening";
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // It cannot connect out from the port...
  int other;
  int holder = HoldFreePort(other);
  sockaddr_in target = Loopback(other);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  EXPECT_EQ(errno, EISCONN) << strerror(errno);
  close(holder);
  // ... only accept, without a listen of the caller's.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  int accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0) << strerror(errno);
  if (accepted >= 0) close(accepted);
  close(client);
  close(fd);
}

enum class Port { Listed, Ssh, Taken };
enum class File { Safe, OthersWritable, NotRoots, Symlink };

struct HelperFailure {
  const char* Name;
  std::string Helper;
  bool AnyAddress;
  Port Asked;
  File Allow;
  int Errno;         // what BindThroughHelper reports
  std::string Said;  // in what it passes on from the helper ("": nothing)
};

void PrintTo(const HelperFailure& c, std::ostream* os) { *os << c.Name; }

class BindHelperFails : public ::testing::TestWithParam<HelperFailure> {};

TEST_P(BindHelperFails, ReportsWhy) {
  const HelperFailure& c = GetParam();
  SKIP_UNLESS_ROOT();
  AllowFile file;
  int port;
  int holder = HoldFreePort(port);
  if (c.Asked != Port::Taken) close(holder);
  switch (c.Allow) {
    case File::Safe: file.Allow(port); break;
    case File::OthersWritable: file.Write(std::to_string(port) + "\n", 0646); break;
    case File::NotRoots: file.Write(std::to_string(port) + "\n", 0644, 65534); break;
    case File::Symlink: {
      std::string real = kAllowFile + ".real";
      std::ofstream(real) << port << "\n";
      ASSERT_EQ(symlink(real.c_str(), kAllowFile.c_str()), 0) << strerror(errno);
      break;
    }
  }
  sockaddr_in a = c.AnyAddress ? Any(port) : Loopback(port);
  if (c.Asked == Port::Ssh) a.sin_port = htons(22);
  std::string said = "stale";
  errno = 0;
  EXPECT_EQ(BindThroughHelper(c.Helper, a, &said), -1);
  EXPECT_EQ(errno, c.Errno) << strerror(errno);
  if (c.Said.empty()) {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_NE(said.find(c.Said), std::string::npos) << said;
  }
  if (c.Asked == Port::Taken) close(holder);
  unlink((kAllowFile + ".real").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BindHelperFails,
    ::testing::Values(
        HelperFailure{"Missing", "/nonexistent/korimo-bind", true, Port::Listed, File::Safe, ENOENT, ""},
        HelperFailure{"EndsWithoutAnswer", "/bin/true", true, Port::Listed, File::Safe, EPROTO, ""},
        HelperFailure{"PortInUse", kHelper, true, Port::Taken, File::Safe, EADDRINUSE, "korimo-bind: bind 0.0.0.0:"},
        HelperFailure{"PortNotListed", kHelper, true, Port::Ssh, File::Safe, EPERM,
                      "korimo-bind: port 22 is not allowed in " + kAllowFile},
        HelperFailure{"AddressNotAny", kHelper, false, Port::Listed, File::Safe, EPERM,
                      "korimo-bind: 127.0.0.1 refused: only 0.0.0.0"},
        HelperFailure{"FileOthersWritable", kHelper, true, Port::Listed, File::OthersWritable, EPERM,
                      "writable by group or others"},
        HelperFailure{"FileNotRoots", kHelper, true, Port::Listed, File::NotRoots, EPERM,
                      "owned by uid 65534, not root"},
        HelperFailure{"FileSymlink", kHelper, true, Port::Listed, File::Symlink, EPERM, "openat " + kAllowFile}),
    [](const ::testing::TestParamInfo<HelperFailure>& p) { return std::string(p.param.Name); });

// The listener's own bind is refused (EACCES, as for an ordinary user on a
// privileged port); the helper's socket then takes its place, or, when no
// helper can bind, the refusal stands with what the helper said, and
// whether it was the allow file that kept the port.
struct RefusedCase {
  const char* Name;
  std::string Helper;  // empty: none set
  bool Listed;
  bool Taken;  // another socket listens on the port
  bool HandedBack;
  const char* Said;  // in what BindListener passes on of the helper's ("": nothing)
  bool NotAllowed;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.Name; }

class RefusedBind : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBind, AsksTheHelper) {
  const RefusedCase& c = GetParam();
  SKIP_UNLESS_ROOT();
  AllowFile file;
  int port = FreePrivilegedPort();
  if (port == 0) GTEST_SKIP() << "no free privileged port";
  file.Write(c.Listed ? std::to_string(port) + "\n" : "");
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a = Any(port);
  int holder = -1;
  if (c.Taken) {
    holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(holder, 1), 0) << strerror(errno);
  }
  int result, code;
  THelperRefusal refusal{"stale", true};
  {
    WithoutBindCapability lowered;
    ASSERT_TRUE(lowered.ok());
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool refused = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EACCES;
    close(probe);
    ASSERT_TRUE(refused) << "the capability is still effective";
    errno = 0;
    result = BindListener(fd, a, c.Helper, &refusal);
    code = errno;
  }
  if (c.HandedBack) {
    EXPECT_EQ(result, 0) << strerror(code) << ": " << refusal.Said;
    EXPECT_EQ(LocalPort(fd), port);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(code, EACCES) << strerror(code);
    EXPECT_EQ(LocalPort(fd), 0);
  }
  if (*c.Said) {
    EXPECT_NE(refusal.Said.find(c.Said), std::string::npos) << refusal.Said;
  } else {
    EXPECT_EQ(refusal.Said, "");
  }
  EXPECT_EQ(refusal.NotAllowed, c.NotAllowed);
  if (holder >= 0) close(holder);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBind,
    ::testing::Values(RefusedCase{"HelperBinds", kHelper, true, false, true, "", false},
                      RefusedCase{"HelperRefuses", kHelper, false, false, false, "is not allowed in", true},
                      RefusedCase{"HelperCannotBind", kHelper, true, true, false, "Address already in use", false},
                      RefusedCase{"NoHelper", "", true, false, false, "", false},
                      RefusedCase{"HelperMissing", "/nonexistent/korimo-bind", true, false, false, "", false},
                      RefusedCase{"HelperFails", "/bin/false", true, false, false, "", false}),
    [](const ::testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.Name); });

// Through the listener itself: StartListening on the refused port opens it
// when the port is allowed; otherwise the error the operator sees carries
// the helper's reason and where ports are allowed.
TEST(BindHelper, ListenerOpensThroughIt) {
  SKIP_UNLESS_ROOT();
  AllowFile file;
  int port = FreePrivilegedPort();
  if (port == 0) GTEST_SKIP() << "no free privileged port";
  file.Allow(port);
  TCustomWinSocket listener;
  listener.SetBindHelper(kHelper);
  {
    WithoutBindCapability lowered;
    ASSERT_TRUE(lowered.ok());
    listener.StartListening("", "", "", port, 5);
  }
  EXPECT_TRUE(listener.IsConnected());
  EXPECT_EQ(LocalPort(listener.SockHandle()), port);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(client);
}

TEST(BindHelper, ListenerRefusalSaysWherePortsAreAllowed) {
  SKIP_UNLESS_ROOT();
  AllowFile file;
  int port = FreePrivilegedPort();
  if (port == 0) GTEST_SKIP() << "no free privileged port";
  file.Allow(port + 1);
  TCustomWinSocket listener;
  listener.SetBindHelper(kHelper);
  std::string message;
  int code = 0;
  {
    WithoutBindCapability lowered;
    ASSERT_TRUE(lowered.ok());
    try {
      listener.StartListening("", "", "", port, 5);
    } catch (const ESocketError& e) {
      message = e.message();
      code = e.ErrorCode();
    }
  }
  EXPECT_FALSE(listener.IsConnected());
  EXPECT_EQ(code, EACCES);
  EXPECT_EQ(message.rfind("'bind' API", 0), 0u) << message;
  EXPECT_NE(message.find("korimo-bind: port " + std::to_string(port) + " is not allowed"), std::string::npos)
      << message;
  EXPECT_NE(message.find(Sjis("許可するポートは /etc/korimo/bind-ports")), std::string::npos) << message;
}

}  // namespace
}  // namespace korimo
