// The window's toolkit is loaded only for the window: the console (and so
// the service) maps none of it, the window loads its module and serves, and
// a module that does not load stops the start with the failing call named.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

namespace fs = std::filesystem;

std::string MapsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(WindowModule, TheConsoleMapsNoToolkitLibrary) {
  TempDir dir;
  dir.AddFile("index.html", "hello");
  Server s = StartServer(dir);
  const std::string maps = MapsOf(s->pid());
  ASSERT_NE(maps.find("libc.so"), std::string::npos);  // the maps were read
  EXPECT_EQ(maps.find("libQt"), std::string::npos);
  EXPECT_EQ(maps.find("korimo-window"), std::string::npos);
  EXPECT_EQ(Get(s.Port, "/index.html").substr(0, 12), "HTTP/1.0 200");
}

#ifdef KORIMO_TEST_WINDOW
// The window on Qt's offscreen platform: no display is needed, only the
// sign that there is one.
SpawnOptions WindowOptions() {
  SpawnOptions opt;
  opt.Environment = {"QT_QPA_PLATFORM=offscreen", "DISPLAY=:0", "WAYLAND_DISPLAY"};
  return opt;
}

TEST(WindowModule, TheWindowLoadsItsModuleAndServes) {
  TempDir dir;
  dir.AddFile("index.html", "hello");
  const int port = PickFreePort();
  Korimo k(dir.Path, {"--port", std::to_string(port)}, WindowOptions());
  ASSERT_EQ(k.spawnFailure(), 0);
  ASSERT_TRUE(WaitListening(k, port)) << k.Stderr();
  const std::string maps = MapsOf(k.pid());
  EXPECT_NE(maps.find("korimo-window.so"), std::string::npos);
  EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos);
  EXPECT_EQ(Get(port, "/index.html").substr(0, 12), "HTTP/1.0 200");
  k.Signal(SIGTERM);
  EXPECT_EQ(k.WaitExit(Ms(30000)), 0) << k.Stderr();
}

TEST(WindowModule, AModuleThatDoesNotLoadStopsTheStart) {
  // The program beside a broken module, in the layout it looks for.
  TempDir dir;
  fs::create_directories(dir.Path / "bin");
  fs::create_directories(dir.Path / "lib" / "korimo");
  fs::copy_file(KORIMO_BINARY, dir.Path / "bin" / "korimo");
  std::ofstream(dir.Path / "lib" / "korimo" / "korimo-window.so") << "not a module";
  SpawnOptions opt = WindowOptions();
  opt.Binary = (dir.Path / "bin" / "korimo").string();
  const int port = PickFreePort();
  Korimo k(dir.Path, {"--port", std::to_string(port)}, opt);
  ASSERT_EQ(k.spawnFailure(), 0);
  EXPECT_EQ(k.WaitExit(Ms(30000)), 1);
  EXPECT_NE(k.Stderr().find("dlopen failed"), std::string::npos) << k.Stderr();
  EXPECT_NE(k.Stderr().find("korimo-window.so"), std::string::npos) << k.Stderr();
  EXPECT_FALSE(TryConnect(port));
}
#endif

}  // namespace
}  // namespace korimo::e2e
