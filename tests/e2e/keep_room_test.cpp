// The room kept across a restart (--keep-room), with the real program: the
// same lines, ids, blocks and rules after a stop and a start; a page that
// comes back with its last id gets only what came meanwhile; a change
// outlives a hard kill a moment later; a file that cannot be read is set
// aside and the room starts empty; a read-only folder is never written
// over; a second program on the same room never writes it; options given
// win and say so.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "e2e/e2e_support.h"

namespace korimo::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The output of one console command, complete.
std::string Command(Korimo& k, const std::string& command) {
  if (!k.Barrier()) return "<no answer>";
  const size_t from = k.Stdout().size();
  k.Type(command);
  if (!k.Barrier()) return "<no answer>";
  return k.Stdout().substr(from);
}

// "/lines" without the time suffixes.
std::string Lines(Korimo& k) {
  return std::regex_replace(Command(k, "/lines"), std::regex(R"( \(\d\d:\d\d\)\n)"), "\n");
}

std::vector<std::string> BadFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.Path)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("room.json.bad-", 0) == 0) names.push_back(n);
  }
  return names;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The live stream's opening, from `lastEventId` on, up to its settings.
std::string Opening(int port, const std::string& lastEventId) {
  Fd s = Connect(port);
  SendAll(s.get(), "GET /scripts/live.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                       (lastEventId.empty() ? std::string() : "Last-Event-ID: " + lastEventId + "\r\n") + "\r\n");
  std::string bytes;
  const auto deadline = Clock::now() + Ms(10000);
  while (bytes.find("event: settings\n") == std::string::npos ||
         bytes.find("\n\n", bytes.find("event: settings")) == std::string::npos) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    if (left <= Ms(0) || !WaitReadable(s.get(), left)) break;
    char buf[16384];
    const ssize_t n = recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  const size_t body = bytes.find("\r\n\r\n");
  return body == std::string::npos ? bytes : bytes.substr(body + 4);
}

std::vector<std::string> Ids(const std::string& events) {
  std::vector<std::string> ids;
  const std::regex id("\nid: (\\d+)\n");
  for (std::sregex_iterator it(events.begin(), events.end(), id), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

TEST(KeptRoomProgram, StopAndStartAgainKeepTheRoomAndAReturningPageGetsOnlyWhatItMissed) {
  TempDir dir;
  std::string lines, lastSeen;
  {
    Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
    ExchangeFrom("127.0.0.2", s.Port, PostRequest("handle=ann&text=one&color=Red"));
    ExchangeFrom("127.0.0.3", s.Port, PostRequest("handle=bob&text=two"));
    s->Type("op line");
    s->Type("/block 127.0.0.3");
    s->Type("/flood 4/40");
    s->Type("/slow 9");
    lines = Lines(*s);
    ASSERT_EQ(Count(lines, "\n"), 3u) << lines;
    // A page that saw everything, up to the operator's line.
    const std::vector<std::string> seen = Ids(Opening(s.Port, ""));
    ASSERT_EQ(seen.size(), 3u);
    lastSeen = seen.back();
    s->Type("/quit");
    ASSERT_EQ(s->WaitExit(), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat((dir.Path / "room.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Started again, with one rule given on the command line.
  Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet", "--slow", "2"});
  EXPECT_EQ(Lines(*s), lines);
  EXPECT_EQ(Command(*s, "/blocked"), "127.0.0.3\n");
  EXPECT_EQ(Command(*s, "/flood"), "flood 4/40\n");
  EXPECT_EQ(Count(s->Stderr(), "--slow given"), 1u) << s->Stderr();
  // The block holds: the blocked writer's post adds nothing.
  ExchangeFrom("127.0.0.3", s.Port, PostRequest("handle=bob&text=again"));
  // Two lines meanwhile; the returning page gets those and nothing else.
  ExchangeFrom("127.0.0.4", s.Port, PostRequest("handle=cy&text=three"));
  s->Type("op four");
  ASSERT_EQ(Count(Lines(*s), "\n"), 5u);
  const std::string back = Opening(s.Port, lastSeen);
  EXPECT_EQ(back.find("event: clear"), std::string::npos) << back;
  EXPECT_EQ(back.find("event: delete"), std::string::npos) << back;
  const std::vector<std::string> got = Ids(back);
  ASSERT_EQ(got.size(), 2u) << back;
  EXPECT_GT(std::stoull(got[0]), std::stoull(lastSeen));
  EXPECT_NE(back.find("\"text\":\"three\""), std::string::npos) << back;
  EXPECT_NE(back.find("\"text\":\"op four\""), std::string::npos) << back;
  EXPECT_NE(back.find("\"slow\":2"), std::string::npos) << back;
}

// A room kept from a run whose ids lie far below this run's block (7 and
// 9; 8 was deleted in that run). A page of this run that comes back is
// told of 8 and of the line it missed: the ids between the two runs'
// blocks were never given, and cost it no clear and no delete.
TEST(KeptRoomProgram, APageOfThisRunComingBackIsNotSentTheIdsBetweenRuns) {
  TempDir dir;
  auto line = [](int id, const char* text) {
    return "{\"id\": " + std::to_string(id) + ", \"run\": 7, \"address\": \"127.0.0.2\", \"time\": \"10:00\", " +
           "\"line\": \"ann> " + text + " (10:00)\", \"handle\": \"ann\", \"text\": \"" + text +
           "\", \"colour\": \"Black\", \"operator\": false}";
  };
  WriteFile(dir.Path / "room.json",
            "{\"version\": 1, \"lines\": [" + line(7, "seven") + ", " + line(9, "nine") +
                "], \"blocked\": [], \"slow\": 0, \"readOnly\": false, \"markup\": \"simple\", "
                "\"flood\": \"off\", \"refresh\": \"5\", \"maxStreamsPerAddress\": 0, \"maxLines\": 20}");
  Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
  EXPECT_EQ(Lines(*s), "7\t127.0.0.2\tann> seven\n9\t127.0.0.2\tann> nine\n");
  s->Type("ten");
  ASSERT_TRUE(s->Barrier());
  const std::vector<std::string> seen = Ids(Opening(s.Port, ""));
  ASSERT_EQ(seen.size(), 3u);
  s->Type("eleven");
  ASSERT_TRUE(s->Barrier());
  const std::string back = Opening(s.Port, seen.back());
  EXPECT_EQ(back.find("event: clear"), std::string::npos) << back;
  EXPECT_EQ(Count(back, "event: delete"), 1u) << back;
  EXPECT_NE(back.find("event: delete\ndata: {\"id\":8}\n\n"), std::string::npos) << back;
  ASSERT_EQ(Ids(back).size(), 1u) << back;
  EXPECT_NE(back.find("\"text\":\"eleven\""), std::string::npos) << back;
}

TEST(KeptRoomProgram, WithoutTheOptionNothingIsWritten) {
  TempDir dir;
  Server s = StartServer(dir, std::vector<std::string>{"--quiet"});
  s->Type("in memory");
  s->Type("/block 10.0.0.1");
  s->Type("/quit");
  ASSERT_EQ(s->WaitExit(), 0);
  EXPECT_FALSE(fs::exists(dir.Path / "room.json"));
}

// A change, then a hard kill a second and a half later (the program's
// promise: a change is on disk within a second): the change is there.
// The wait is what is tested, not a way to let something settle.
TEST(KeptRoomProgram, AChangeOutlivesAHardKillASecondAndAHalfLater) {
  TempDir dir;
  {
    Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
    s->Type("before the kill");
    ASSERT_TRUE(s->Barrier());
    s->WaitOutput([](const std::string&, const std::string&) { return false; }, Ms(1500));
    s->Signal(SIGKILL);
    ASSERT_EQ(s->WaitExit(), 128 + SIGKILL);
  }
  Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
  EXPECT_NE(Lines(*s).find("before the kill"), std::string::npos);
}

// A file that cannot be read: the room starts empty, the file is set
// aside as it was, one report; nothing is written over it.
TEST(KeptRoomProgram, AnUnreadableFileIsSetAsideAndTheRoomStartsEmpty) {
  struct Case {
    const char* Name;
    std::string Bytes;
    bool Folder = false;
  };
  const Case cases[] = {
      {"truncated", "{\"version\": 1, \"lines\": [{\"id\": 4001, \"run\": 40"},
      {"garbage", std::string("\x7f"
                              "ELF\x02\x01\x01\x00 \xff\xfe",
                              12)},
      {"a folder", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TempDir dir;
    if (k.Folder) {
      fs::create_directory(dir.Path / "room.json");
    } else {
      WriteFile(dir.Path / "room.json", k.Bytes);
    }
    Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
    EXPECT_EQ(Lines(*s), "");
    const std::vector<std::string> bad = BadFiles(dir);
    ASSERT_EQ(bad.size(), 1u);
    if (k.Folder) {
      EXPECT_TRUE(fs::is_directory(dir.Path / bad[0]));
    } else {
      EXPECT_EQ(ReadFile(dir.Path / bad[0]), k.Bytes);
    }
    EXPECT_EQ(Count(s->Stderr(), "room.json.bad-"), 1u) << s->Stderr();
    s->Type("/quit");
    ASSERT_EQ(s->WaitExit(), 0);
    EXPECT_TRUE(fs::is_regular_file(dir.Path / "room.json"));
  }
}

// A read-only working folder (the test runs as root: the child runs
// without the capabilities that pass a folder's mode). A good file is
// read, each failing write is one error while it fails; a bad file is
// left as it was and never written over.
TEST(KeptRoomProgram, AReadOnlyFolderIsNeverWrittenOver) {
  struct Case {
    const char* Name;
    bool Good;
  };
  for (const Case& k : {Case{"a good file", true}, Case{"a bad file", false}}) {
    SCOPED_TRACE(k.Name);
    TempDir dir;
    std::string kept;
    if (k.Good) {
      Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
      s->Type("kept line");
      s->Type("/quit");
      ASSERT_EQ(s->WaitExit(), 0);
      kept = ReadFile(dir.Path / "room.json");
    } else {
      kept = "{\"version\": 1,";
      WriteFile(dir.Path / "room.json", kept);
    }
    ASSERT_EQ(chmod(dir.Path.c_str(), 0555), 0);
    SpawnOptions opt;
    opt.ExtraArgs = {"--keep-room", "--quiet"};
    opt.DropFileModeOverride = true;
    {
      Server s = StartServer(dir, opt);
      EXPECT_EQ(Lines(*s).find("kept line") != std::string::npos, k.Good);
      s->Type("first change");
      if (k.Good) {
        // The first failing write is told; the next ones (the block's,
        // the end's) are not told again in the error list.
        ASSERT_TRUE(s->WaitStderrFrom(0, "Permission denied", Ms(10000))) << s->Stderr();
      }
      s->Type("/block 10.9.9.9");
      ASSERT_TRUE(s->Barrier());
      s->Type("/quit");
      ASSERT_EQ(s->WaitExit(Ms(10000)), 0);
      const std::string err = s->Stderr();
      if (k.Good) {
        // One report in the error list, and the end says the room was
        // not kept.
        EXPECT_EQ(Count(err, "に書けません"), 1u) << err;
        EXPECT_EQ(Count(err, "korimo: the room was not written to room.json"), 1u) << err;
      } else {
        EXPECT_EQ(Count(err, "この回は書きません"), 1u) << err;
        EXPECT_EQ(Count(err, "Permission denied"), 1u) << err;
      }
    }
    chmod(dir.Path.c_str(), 0755);
    EXPECT_EQ(ReadFile(dir.Path / "room.json"), kept);
    EXPECT_TRUE(BadFiles(dir).empty());
  }
}

// The same room kept by two programs at once (the desktop entry started
// twice): the second shows the kept room, says once that it does not
// write it, and writes nothing, at its end either; what the first keeps
// is what stays.
TEST(KeptRoomProgram, ASecondProgramOnTheSameRoomNeverWritesIt) {
  TempDir dir;
  {
    Server s = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
    s->Type("kept before");
    s->Type("/quit");
    ASSERT_EQ(s->WaitExit(), 0);
  }
  Server first = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
  ASSERT_NE(Lines(*first).find("kept before"), std::string::npos);
  {
    Server second = StartServer(dir, std::vector<std::string>{"--keep-room", "--quiet"});
    EXPECT_NE(Lines(*second).find("kept before"), std::string::npos);
    second->Type("second's line");
    second->Type("/block 10.9.9.9");
    second->Type("/quit");
    ASSERT_EQ(second->WaitExit(), 0);
    EXPECT_EQ(Count(second->Stderr(), "別の korimo"), 1u) << second->Stderr();
  }
  first->Type("first's line");
  first->Type("/quit");
  ASSERT_EQ(first->WaitExit(), 0);
  EXPECT_EQ(Count(first->Stderr(), "別の korimo"), 0u) << first->Stderr();
  const std::string kept = ReadFile(dir.Path / "room.json");
  EXPECT_NE(kept.find("first's line"), std::string::npos) << kept;
  EXPECT_NE(kept.find("kept before"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("second's line"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("10.9.9.9"), std::string::npos) << kept;
}

}  // namespace
}  // namespace korimo::e2e
