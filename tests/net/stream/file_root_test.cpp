// Files opened beneath a directory (TFileRoot, TFileStream): held as a
// handle once opened, looked up by its path otherwise; never a file
// outside it, either way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/stream/Stream.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;

// A scratch folder with root/ and a secret beside it; removed at the end.
struct TScratch {
  fs::path Dir;
  TScratch() {
    char name[] = "/tmp/korimo-file-root-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    Dir = name;
    fs::create_directory(Dir / "root");
    Write("root/a.txt", "inside");
    Write("secret.txt", "SECRET");
    fs::create_symlink("../secret.txt", Dir / "root" / "out.txt");
    fs::create_symlink("a.txt", Dir / "root" / "in.txt");
    fs::create_directory(Dir / "root" / "sub");
  }
  ~TScratch() {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  void Write(const std::string& relative, const std::string& text) const {
    std::ofstream(Dir / relative, std::ios::binary) << text;
  }
};

// The whole file `relative` beneath `root`, or "!" when it cannot be opened.
std::string ReadBeneath(const TFileRoot& root, const std::string& relative) {
  try {
    TFileStream f(root, relative);
    std::string text(static_cast<size_t>(f.Size()), '\0');
    return f.Read(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()) ? text : "?";
  } catch (const EFOpenError&) {
    return "!";
  }
}

TEST(FileRoot, OpensOnlyFilesBeneathItHeldOrNot) {
  const TScratch s;
  const struct {
    const char* Name;
    const char* Expected;
  } cases[] = {
      {"a.txt", "inside"},        {"in.txt", "inside"},                         // a link that stays inside
      {"out.txt", "!"},                                                         // a link that leads out
      {"../secret.txt", "!"},                                                   // climbing out
      {"sub/../a.txt", "inside"}, {"sub/../../secret.txt", "!"}, {"sub", "!"},  // a folder is no file
      {"missing.txt", "!"},
  };
  for (const bool held : {false, true}) {
    TFileRoot root((s.Dir / "root").string());
    if (held) {
      ASSERT_TRUE(root.Open());
    }
    EXPECT_EQ(root.Handle() >= 0, held);
    for (const auto& c : cases) {
      EXPECT_EQ(ReadBeneath(root, c.Name), c.Expected) << c.Name << (held ? ", held" : ", by path");
    }
    const std::string absolute = (s.Dir / "secret.txt").string();
    EXPECT_EQ(ReadBeneath(root, absolute), "!") << "an absolute name" << (held ? ", held" : ", by path");
  }
}

// Held, the directory is the one that was there at Open, whatever its path
// names later; by path, it is whatever the path names now.
TEST(FileRoot, HeldKeepsTheDirectoryOfItsOpenByPathFollowsThePath) {
  const TScratch s;
  const std::string path = (s.Dir / "root").string();
  TFileRoot held(path);
  ASSERT_TRUE(held.Open());
  const TFileRoot byPath(path);

  fs::rename(s.Dir / "root", s.Dir / "old");
  fs::create_directory(s.Dir / "root");
  s.Write("root/a.txt", "new");

  EXPECT_EQ(ReadBeneath(held, "a.txt"), "inside");
  EXPECT_EQ(ReadBeneath(byPath, "a.txt"), "new");
  // Opened again, it takes the directory the path names now.
  ASSERT_TRUE(held.Open());
  EXPECT_EQ(ReadBeneath(held, "a.txt"), "new");
  held.Close();
  EXPECT_EQ(held.Handle(), -1);
  EXPECT_EQ(ReadBeneath(held, "a.txt"), "new");
}

// A root that cannot be opened when asked is looked up by its path from
// then on, so a directory made later is served.
TEST(FileRoot, MissingAtOpenIsLookedUpByPath) {
  const TScratch s;
  TFileRoot root((s.Dir / "later").string());
  EXPECT_FALSE(root.Open());
  EXPECT_EQ(root.Handle(), -1);
  EXPECT_EQ(ReadBeneath(root, "a.txt"), "!");
  fs::create_directory(s.Dir / "later");
  s.Write("later/a.txt", "made later");
  EXPECT_EQ(ReadBeneath(root, "a.txt"), "made later");
}

}  // namespace
}  // namespace korimo
