// The helper's allow file: which ports a file allows, and that a file or
// folder someone other than root could have written allows none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "helper/BindPorts.h"

namespace korimo {
namespace {

// The owner given to files and folders that must not count as root's; the refusal names this uid.
constexpr uid_t kNobody = 65534;

// Root's alone, from `path` up to /: the scratch folder's parents must be,
// or no file below them can be allowed.
bool SafeUpToRoot(std::string path) {
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
      return false;
    if (path == "/") return true;
    std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The chmod sets the exact mode after the file is made, since the umask may have cleared the group
// or others bits that the writable cases rely on.
void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// Lays out the case under folder `dir` (root's, 0755) and returns the path
// to ask about.
using Setup = std::function<std::string(const std::string& dir)>;

struct PortsCase {
  const char* Name;
  Setup Lay;
  std::vector<int> Allowed;
  std::vector<int> Refused;
  const char* Why;  // in the refusal of every refused port
};

void PrintTo(const PortsCase& c, std::ostream* os) { *os << c.Name; }

// Writes `text` to <dir>/bind-ports with `mode` and returns that path.
Setup File(std::string text, mode_t mode = 0644) {
  return [text, mode](const std::string& dir) {
    Write(dir + "/bind-ports", text, mode);
    return dir + "/bind-ports";
  };
}

// Lays out the file just as File does; the separate name marks the cases where one bad line spoils
// the whole file.
Setup BadLine(std::string text) { return File(std::move(text)); }

// A comment line, spaces around a port, a trailing comment, a blank line and a CRLF ending are all
// accepted, giving 80, 8080 and 443.
const std::string kListed = "# ports root allows\n80\n  8080  # the test site\n\n443\r\n";

const PortsCase kCases[] = {
    {"Listed", File(kListed), {80, 8080, 443}, {22, 8081, 1, 65535}, "is not allowed in"},
    {"Missing",
     [](const std::string& dir) { return dir + "/bind-ports"; },
     {80},
     {22, 443, 8080},
     "is missing, which allows port 80 only"},
    {"FolderMissing", [](const std::string& dir) { return dir + "/absent/bind-ports"; }, {80}, {443}, "is missing"},
    {"Empty", File(""), {}, {80, 443}, "is not allowed in"},
    {"OnlyComments", File("# 80\n#443\n"), {}, {80, 443}, "is not allowed in"},
    // A line that is no port spoils the file: nothing is allowed.
    {"Word", BadLine("80\n22x\n"), {}, {80, 22}, "line 2 is no port"},
    {"Zero", BadLine("0\n"), {}, {80}, "line 1 is no port"},
    {"TooLarge", BadLine("65536\n"), {}, {80}, "line 1 is no port"},
    {"Signed", BadLine("+80\n"), {}, {80}, "line 1 is no port"},
    {"TwoOnALine", BadLine("80 443\n"), {}, {80, 443}, "line 1 is no port"},
    {"TooLong", File(std::string(70000, '#')), {}, {80}, "is longer than"},
    // Someone other than root could have chosen the ports.
    {"FileNotRoots",
     [](const std::string& dir) {
       // Changing the owner needs root, which SetUp makes sure of.
       std::string path = File("80\n")(dir);
       EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << strerror(errno);
       return path;
     },
     {},
     {80},
     "owned by uid 65534, not root"},
    {"FileGroupWritable", File("80\n", 0664), {}, {80}, "writable by group or others"},
    {"FileOthersWritable", File("80\n", 0646), {}, {80}, "writable by group or others"},
    {"FileSymlink",
     [](const std::string& dir) {
       // The link points to a valid file of root's, yet it is refused when opened, and the refusal
       // names openat.
       File("80\n")(dir);
       EXPECT_EQ(symlink("bind-ports", (dir + "/link").c_str()), 0) << strerror(errno);
       return dir + "/link";
     },
     {},
     {80},
     "openat"},
    {"Directory",
     [](const std::string& dir) {
       EXPECT_EQ(mkdir((dir + "/bind-ports").c_str(), 0755), 0) << strerror(errno);
       return dir + "/bind-ports";
     },
     {},
     {80},
     "not a regular file"},
    // Opening it must not wait for a writer.
    {"Fifo",
     [](const std::string& dir) {
       EXPECT_EQ(mkfifo((dir + "/bind-ports").c_str(), 0644), 0) << strerror(errno);
       return dir + "/bind-ports";
     },
     {},
     {80},
     "not a regular file"},
    {"FolderWorldWritable",
     [](const std::string& dir) {
       // The folder becomes 01777: the sticky bit does not make up for the world write bit.
       std::string path = File("80\n")(dir);
       EXPECT_EQ(chmod(dir.c_str(), 01777), 0) << strerror(errno);
       return path;
     },
     {},
     {80},
     "writable by group or others"},
    {"FolderNotRoots",
     [](const std::string& dir) {
       std::string path = File("80\n")(dir);
       EXPECT_EQ(chown(dir.c_str(), kNobody, 0), 0) << strerror(errno);
       return path;
     },
     {},
     {80},
     "owned by uid 65534, not root"},
    {"FolderSymlink",
     [](const std::string& dir) {
       // The file is fine, but the path passes through a folder symlink, which the walk refuses at
       // openat.
       EXPECT_EQ(mkdir((dir + "/real").c_str(), 0755), 0) << strerror(errno);
       Write(dir + "/real/bind-ports", "80\n");
       EXPECT_EQ(symlink("real", (dir + "/link").c_str()), 0) << strerror(errno);
       return dir + "/link/bind-ports";
     },
     {},
     {80},
     "openat"},
    {"FolderIsAFile",
     [](const std::string& dir) {
       Write(dir + "/plain", "80\n");
       return dir + "/plain/bind-ports";
     },
     {},
     {80},
     "openat"},
    {"Relative", [](const std::string&) { return std::string("bind-ports"); }, {}, {80}, "not an absolute path"},
    {"DotDot",
     [](const std::string& dir) {
       File("80\n")(dir);
       // Builds <dir>/../<dirname>/bind-ports, which names the same file; it is refused for its
       // "..", not for what it reaches.
       return dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/bind-ports";
     },
     {},
     {80},
     "holds . or .."},
};

class AllowFile : public ::testing::TestWithParam<PortsCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a file of root's allows ports";
    // KORIMO_TEST_SCRATCH is a string literal here, joined with the message by literal
    // concatenation.
    if (!SafeUpToRoot(KORIMO_TEST_SCRATCH)) GTEST_SKIP() << KORIMO_TEST_SCRATCH " is not root's alone up to /";
    std::string pattern = std::string(KORIMO_TEST_SCRATCH) + "/bind-ports-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in the buffer, so pattern then holds the folder's real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << strerror(errno);
    Dir = pattern;
    // The cases assume a folder of root's with mode 0755, and mkdtemp does not make it so.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0) << strerror(errno);
  }
  void TearDown() override {
    // Dir stays empty when SetUp skipped before making the folder, and then nothing is removed.
    if (!Dir.empty()) {
      EXPECT_EQ(system(("rm -rf '" + Dir + "'").c_str()), 0);
    }
  }
  std::string Dir;
};

TEST_P(AllowFile, AllowsWhatRootListed) {
  const PortsCase& c = GetParam();
  std::string path = c.Lay(Dir);
  for (int port : c.Allowed) {
    std::string why;
    EXPECT_TRUE(PortAllowed(path.c_str(), static_cast<uint16_t>(port), why)) << port << ": " << why;
  }
  for (int port : c.Refused) {
    std::string why;
    EXPECT_FALSE(PortAllowed(path.c_str(), static_cast<uint16_t>(port), why)) << port;
    EXPECT_NE(why.find(c.Why), std::string::npos) << port << ": " << why;
    // Every refusal must fit on one line.
    EXPECT_EQ(why.find('\n'), std::string::npos) << "one line: " << why;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AllowFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PortsCase>& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace korimo
