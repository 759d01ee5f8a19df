// Where the server works: --directory and --user-data seed a missing root/
// with the shipped start page and never touch an existing one; a folder
// that cannot be used stops the start. --quiet keeps the chat off stdout.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

namespace fs = std::filesystem;

// The start pages shipped in the source tree's root/; each seeded copy is compared byte for byte
// with these files.
const fs::path kShipped = fs::path(KORIMO_SOURCE_DIR) / "root";

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, so a later
// comparison fails instead of throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Keeps what follows the first blank line. A reply with no head gives "<no head>", which no
// expected body equals, so the check fails and shows the cause.
std::string Body(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "<no head>" : reply.substr(end + 4);
}

// A folder with nothing in it (TempDir's root/ taken away).
struct EmptyDir : TempDir {
  // Removing the root/ that TempDir made leaves each case's Prepare to decide whether root/ exists
  // and what it holds.
  EmptyDir() { fs::remove(Path / "root"); }
};

struct SeedCase {
  const char* Name;
  // Runs on the working folder before the start; it may leave root/ missing, make it empty, or
  // fill it.
  std::function<void(const fs::path&)> Prepare;  // makes the folder's root/ (or not)
  std::string IndexBody;                         // what GET / must answer
  // Whether stderr must mention "seeded"; also picks which checks on the folder follow.
  bool Seeded;
};

// Lets the test framework print a case by its name rather than dumping the struct's bytes.
void PrintTo(const SeedCase& c, std::ostream* os) { *os << c.Name; }

class Directory : public ::testing::TestWithParam<SeedCase> {};

TEST_P(Directory, SeedsOnlyAMissingRoot) {
  const SeedCase& c = GetParam();
  // The program starts in a different folder from the one it is given, so the answer can only come
  // from --directory.
  TempDir start;  // where the program is started
  EmptyDir work;
  c.Prepare(work.Path);
  // A default time stands in when root/ is missing; it is compared only in the unseeded cases,
  // where Prepare made root/.
  auto before = fs::exists(work.Path / "root") ? fs::last_write_time(work.Path / "root") : fs::file_time_type();
  SpawnOptions opt;
  opt.ExtraArgs = {"--directory", work.Path.string()};
  Server s = StartServer(start, opt);
  EXPECT_EQ(Body(Get(s.Port, "/")), c.IndexBody);
  // "seeded" must appear on stderr exactly when seeding happened, and never when root/ already
  // existed.
  EXPECT_EQ(s->Stderr().find("seeded") != std::string::npos, c.Seeded) << s->Stderr();
  if (c.Seeded) {
    for (const char* f : {"index.html", "post.html"}) {
      EXPECT_EQ(ReadFile(work.Path / "root" / f), ReadFile(kShipped / f)) << f;
    }
    // A seeded root/ must stay writable by its owner, so the operator can edit the pages that were
    // copied in.
    EXPECT_EQ(fs::status(work.Path / "root").permissions() & fs::perms::owner_write, fs::perms::owner_write);
  } else {
    EXPECT_FALSE(fs::exists(work.Path / "root" / "post.html")) << "an existing root/ was added to";
    // An unchanged write time shows nothing was created in or removed from the operator's root/.
    EXPECT_EQ(fs::last_write_time(work.Path / "root"), before);
  }
  // Nothing is left beside root/ (no half-made seeding folder).
  EXPECT_EQ(std::distance(fs::directory_iterator(work.Path), fs::directory_iterator()), 1);
  // A clean stop by SIGTERM must end with status 0.
  s->Signal(SIGTERM);
  EXPECT_EQ(s->WaitExit(), 0);
}

// Missing is seeded with the shipped page; OperatorsOwn keeps its "mine"; an empty root/ is not
// seeded, so GET / gets the short not-found body.
INSTANTIATE_TEST_SUITE_P(
    Cases, Directory,
    ::testing::Values(SeedCase{"Missing", [](const fs::path&) {}, ReadFile(kShipped / "index.html"), true},
                      SeedCase{"OperatorsOwn",
                               [](const fs::path& d) {
                                 fs::create_directory(d / "root");
                                 std::ofstream(d / "root" / "index.html") << "mine";
                               },
                               "mine", false},
                      SeedCase{"EmptyRootStaysEmpty", [](const fs::path& d) { fs::create_directory(d / "root"); },
                               Body(ShortNotFoundPage()), false}),
    [](const ::testing::TestParamInfo<SeedCase>& p) { return std::string(p.param.Name); });

// --user-data: $XDG_DATA_HOME/korimo when that is absolute, else
// $HOME/.local/share/korimo; missing folders are made.
struct UserDataCase {
  // Used as the parameter's printed name and as the test's name suffix.
  const char* Name;
  const char* Xdg;   // under the test's folder, or as given when not starting with "/"; null: unset
  const char* Home;  // under the test's folder
  const char* Expected;
};

void PrintTo(const UserDataCase& c, std::ostream* os) { *os << c.Name; }

class UserData : public ::testing::TestWithParam<UserDataCase> {};

// HOME points into an empty folder, so even the home folder is missing and must be created along
// the whole path.
TEST_P(UserData, FindsAndSeedsTheFolder) {
  const UserDataCase& c = GetParam();
  TempDir start;
  EmptyDir base;
  SpawnOptions opt;
  opt.ExtraArgs = {"--user-data"};
  opt.Environment = {"HOME=" + (base.Path / c.Home).string()};
  if (!c.Xdg) {
    // A bare name with no "=" stands for the variable being unset, as the field's comment has it.
    opt.Environment.push_back("XDG_DATA_HOME");
  } else if (c.Xdg[0] == '/') {
    // A leading "/" means under the test's folder: "/data" becomes <base>/data, with the +1
    // skipping the slash.
    opt.Environment.push_back("XDG_DATA_HOME=" + (base.Path / (c.Xdg + 1)).string());
  } else {
    // A relative value is passed as given; the server must ignore it and fall back to
    // $HOME/.local/share/korimo.
    opt.Environment.push_back(std::string("XDG_DATA_HOME=") + c.Xdg);
  }
  Server s = StartServer(start, opt);
  // The shipped index must be copied to the expected folder's root/ and served from there.
  EXPECT_EQ(ReadFile(base.Path / c.Expected / "root" / "index.html"), ReadFile(kShipped / "index.html"));
  EXPECT_EQ(Body(Get(s.Port, "/")), ReadFile(kShipped / "index.html"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UserData,
                         ::testing::Values(UserDataCase{"XdgDataHome", "/data", "home", "data/korimo"},
                                           UserDataCase{"NoXdgDataHome", nullptr, "home", "home/.local/share/korimo"},
                                           UserDataCase{"RelativeXdgIgnored", "relative", "home",
                                                        "home/.local/share/korimo"}),
                         [](const ::testing::TestParamInfo<UserDataCase>& p) { return std::string(p.param.Name); });

// A folder that cannot be used: the reason with the failing call, status 1,
// nothing listening. Wrong options: status 2.
struct UnusableCase {
  const char* Name;
  // Gets the test's empty folder and returns the options added after --console and --port.
  std::function<std::vector<std::string>(const fs::path&)> Args;
  std::string Stderr;  // expected in the error output; {} is the folder's path
  // 1 when a folder cannot be used, 2 when the options themselves are wrong.
  int Status;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.Name; }

class Unusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(Unusable, StopsTheStart) {
  const UnusableCase& c = GetParam();
  TempDir start;
  EmptyDir base;
  // A plain file serves both as a --directory that is not a folder and as a HOME that no folder
  // can be made under.
  std::ofstream(base.Path / "file") << "x";
  std::vector<std::string> args{"--console", "--port", std::to_string(PickFreePort())};
  for (auto& a : c.Args(base.Path)) args.push_back(a);
  SpawnOptions opt;
  opt.Environment = {"HOME=" + (base.Path / "file").string(), "XDG_DATA_HOME"};
  Korimo k(start.Path, args, opt);
  EXPECT_EQ(k.WaitExit(), c.Status);
  std::string expected = c.Stderr;
  // Puts in the real path, so "chdir {}/no" becomes "chdir <base>/no" before it is searched for in
  // stderr.
  if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, base.Path.string());
  EXPECT_NE(k.Stderr().find(expected), std::string::npos) << k.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unusable,
    ::testing::Values(UnusableCase{"Missing",
                                   [](const fs::path& d) {
                                     return std::vector<std::string>{"--directory", (d / "no").string()};
                                   },
                                   "korimo: chdir {}/no: No such file or directory (2)\n", 1},
                      UnusableCase{"AFile",
                                   [](const fs::path& d) {
                                     return std::vector<std::string>{"--directory", (d / "file").string()};
                                   },
                                   "korimo: chdir {}/file: Not a directory (20)\n", 1},
                      UnusableCase{"UserDataUnderAFile",
                                   [](const fs::path&) { return std::vector<std::string>{"--user-data"}; },
                                   "korimo: mkdir {}/file/.local: Not a directory (20)\n", 1},
                      UnusableCase{"BothWays",
                                   [](const fs::path& d) {
                                     return std::vector<std::string>{"--user-data", "--directory", d.string()};
                                   },
                                   "korimo: --directory and --user-data exclude each other\n", 2},
                      UnusableCase{"NoFolder", [](const fs::path&) { return std::vector<std::string>{"--directory"}; },
                                   "korimo: --directory takes a folder\n", 2}),
    [](const ::testing::TestParamInfo<UnusableCase>& p) { return std::string(p.param.Name); });

// --quiet: the operator's lines and the browsers' posts print nothing on
// stdout; the start and the end are noted on stderr.
TEST(Quiet, NoChatOnStdout) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--quiet"});
  // Counts the bytes already on stdout, so only output that comes later is checked.
  size_t shown = s->Stdout().size();  // StartServer's own /show
  s->Type("from the operator");
  std::string reply = Exchange(s.Port, PostRequest("handle=eve&text=from+a+browser"));
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 Document follows\r\n", 0), 0u);
  // Waits until the operator's line and the post are both handled, so the empty stdout check is
  // not made too early.
  ASSERT_TRUE(s->Barrier());
  EXPECT_EQ(s->Stdout().substr(shown), "");
  // Both lines still reach the room: --quiet only keeps them off stdout.
  std::vector<std::string> chat = WithoutTimes(ChatLinesOfPage(Get(s.Port, "/scripts/status.cgi")));
  EXPECT_EQ(chat.size(), 2u) << "the chat itself goes on";
  s->Signal(SIGTERM);
  EXPECT_EQ(s->WaitExit(), 0);
  EXPECT_NE(s->Stderr().find(" started on port " + std::to_string(s.Port) + ", serving "), std::string::npos)
      << s->Stderr();
  EXPECT_NE(s->Stderr().find("korimo stopped\n"), std::string::npos) << s->Stderr();
  // The browser's post is not echoed to stderr either; stderr notes only the start and the stop.
  EXPECT_EQ(s->Stderr().find("browser"), std::string::npos) << s->Stderr();
}

}  // namespace
}  // namespace korimo::e2e
