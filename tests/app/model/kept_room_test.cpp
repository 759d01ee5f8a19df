// The kept room (--keep-room) through the model: what comes back after the
// model ends and starts again, the files it refuses and sets aside, the
// disk that fails under it, and the options that win over the file. The
// model runs without its listener; the writes cross from the keeper's
// thread as in the program, and the tests wait for them by serving the
// main thread's queue.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/FormTest.h"
#include "app/model/RoomFile.h"
#include "app/model/RoomKeeper.h"
#include "base/Limits.h"
#include "base/SysUtils.h"
#include "form_support.h"
#include "web/live/LiveFeed.h"

namespace korimo {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class TScratch {
 public:
  TScratch() {
    char name[] = "/tmp/korimo-kept-room-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    Dir = name;
  }
  ~TScratch() {
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  std::string File() const { return (Dir / kRoomFileName).string(); }
  std::vector<std::string> BadFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("room.json.bad-", 0) == 0) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path Dir;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A disk whose writes fail while told to, counting them; the rename is
// the real one unless it is told to fail too. No pace.
struct TFlakyDisk {
  std::shared_ptr<std::atomic<bool>> FailWrites = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> Writes = std::make_shared<std::atomic<int>>(0);
  bool FailRename = false;
  TRoomDisk Disk() const {
    TRoomDisk real = TRoomDisk::Real();
    TRoomDisk d;
    d.Write = [real, fail = FailWrites, writes = Writes](const std::string& path, const std::string& text) {
      ++*writes;
      if (*fail) throw Exception("write " + path + ": No space left on device (28)");
      real.Write(path, text);
    };
    d.Rename = real.Rename;
    d.DelayMs = 0;
    d.IntervalMs = 0;
    if (FailRename) {
      d.Rename = [](const std::string& from, const std::string&) {
        throw Exception("rename " + from + ": Read-only file system (30)");
      };
    }
    return d;
  }
};

TStartSettings KeptSettings(const TScratch& dir) {
  TStartSettings s = TestSettings(0);
  s.RoomFile = dir.File();
  return s;
}

// The real disk at once: no test waits out the program's pace, which the
// end-to-end tests keep.
TRoomDisk QuickDisk() {
  TRoomDisk d = TRoomDisk::Real();
  d.DelayMs = 0;
  d.IntervalMs = 0;
  return d;
}

std::unique_ptr<TFormTest> Start(const TStartSettings& settings, const TRoomDisk& disk = QuickDisk()) {
  return std::make_unique<TFormTest>(settings, false, nullptr, disk);
}

// Serves the main thread's queue until the keeper has done `writes`.
void WaitWrites(TFormTest& form, std::uint64_t writes) {
  form.HandOff().WaitServing([&] { return form.RoomKeeper()->WritesDone() >= writes; });
}

// The error list with every report counted in: one summed within the
// list's window becomes an entry too.
std::vector<std::string> ErrorEntries(TFormTest& form) {
  form.Errors().TakePending();
  form.Errors().List().TakeHeldBack(true);
  const auto& entries = form.Errors().List().Entries();
  return {entries.begin(), entries.end()};
}

// Everything the file keeps, through two model lives: lines of the
// operator and of browsers (with addresses, colours, Japanese and bytes
// that are no Shift-JIS), a deletion, blocks, every rule, the line count.
// The first model ends without serving its queue: the write still due is
// made by its end.
TEST(KeptRoom, TheRoomComesBackWholeWhenTheModelStartsAgain) {
  TScratch dir;
  TKeptRoom before;
  {
    auto form = Start(KeptSettings(dir));
    form->AddOperatorLine(Sjis("ようこそ"));
    form->Chat().AddChatLine("ann> hi", "10.0.0.2", {"ann", "hi", "Red", false});
    const auto gone = form->Chat().AddChatLine("x", "10.0.0.3", {"x", "x", "Black", false});
    form->Chat().AddChatLine("raw> \x82\xff\x01", "10.0.0.4", {"raw", "\x82\xff\x01", "Blue", false});
    form->DeleteLine(gone);
    form->BlockAddress("10.0.0.3");
    form->BlockAddress("192.168.1.40");
    form->SetSlowSeconds(12);
    form->SetFlood({3, 30});
    form->RoomRules().SetReadOnly(true);
    form->RoomRules().SetMarkup(TMarkup::Text);
    form->SetMaxLineText("7");
    form->SetRefreshText("9");
    form->ButtonRestartClick();
    before = form->RoomKeeper()->Snapshot();
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto form = Start(KeptSettings(dir));
  const TKeptRoom after = form->RoomKeeper()->Snapshot();
  ASSERT_EQ(after.Lines.size(), 3u);
  for (std::size_t i = 0; i < after.Lines.size(); ++i) {
    const TChatEntry &a = before.Lines[i], &b = after.Lines[i];
    EXPECT_EQ(b.Id, a.Id);
    EXPECT_EQ(b.RunFirstId, a.RunFirstId);
    EXPECT_EQ(b.Address, a.Address);
    EXPECT_EQ(b.Text, a.Text);
    EXPECT_EQ(b.Time, a.Time);
    EXPECT_EQ(b.Parts.Handle, a.Parts.Handle);
    EXPECT_EQ(b.Parts.Text, a.Parts.Text);
    EXPECT_EQ(b.Parts.Colour, a.Parts.Colour);
    EXPECT_EQ(b.Parts.Operator, a.Parts.Operator);
  }
  EXPECT_EQ(after.Lines[2].Parts.Text, "\x82\xff\x01");
  EXPECT_EQ(*form->ChatSnapshot(), *std::make_shared<std::vector<std::string>>([&] {
    std::vector<std::string> texts;
    for (const TChatEntry& e : before.Lines) texts.push_back(e.Text);
    return texts;
  }()));
  EXPECT_EQ(form->RoomRules().Blocked(), (std::vector<std::string>{"10.0.0.3", "192.168.1.40"}));
  EXPECT_TRUE(form->RoomRules().PublishedBlocked()->count("192.168.1.40"));
  EXPECT_EQ(form->RoomRules().Settings(), before.Settings);
  EXPECT_EQ(form->RoomRules().SlowSeconds(), 12);
  EXPECT_EQ(form->Chat().MaxLines(), 7);
  EXPECT_EQ(form->MaxLineText(), "7");
  EXPECT_EQ(form->RefreshFieldText(), "9");
  // A new line goes above every kept id.
  EXPECT_GT(form->AddOperatorLine("next"), before.Lines.back().Id);
  EXPECT_TRUE(ErrorEntries(*form).empty());
}

// A burst of changes costs one write, made with the room as the last
// change left it; each kind of change makes a write due.
TEST(KeptRoom, ABurstIsOneWriteAndEveryKindOfChangeMakesOne) {
  TScratch dir;
  auto form = Start(KeptSettings(dir));
  for (int i = 0; i < 50; ++i) form->AddOperatorLine("line " + std::to_string(i));
  WaitWrites(*form, 1);
  EXPECT_NE(ReadAll(dir.File()).find("line 49"), std::string::npos);
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"delete", [&] { form->DeleteLine(form->Chat().Entries().front().Id); }},
      {"clear", [&] { form->ButtonClrClick(); }},
      {"block", [&] { form->BlockAddress("10.1.2.3"); }},
      {"unblock", [&] { form->UnblockAddress("10.1.2.3"); }},
      {"slow", [&] { form->SetSlowSeconds(4); }},
      {"read-only", [&] { form->RoomRules().SetReadOnly(true); }},
      {"line count",
       [&] {
         form->SetMaxLineText("30");
         form->ButtonRestartClick();
       }},
  };
  std::uint64_t writes = form->RoomKeeper()->WritesDone();
  for (const auto& [name, change] : changes) {
    const std::string was = ReadAll(dir.File());
    change();
    WaitWrites(*form, ++writes);
    EXPECT_NE(ReadAll(dir.File()), was) << name;
    EXPECT_EQ(RoomFileText(form->RoomKeeper()->Snapshot()), ReadAll(dir.File())) << name;
  }
}

// A disk that fails: the room goes on in memory, the operator is told
// once while it keeps failing, every later change tries again, and a
// failure after a success is told again.
TEST(KeptRoom, AFailedWriteIsToldOnceAndTriedAgainAtTheNextChange) {
  TScratch dir;
  TFlakyDisk disk;
  auto form = Start(KeptSettings(dir), disk.Disk());
  *disk.FailWrites = true;
  form->AddOperatorLine("one");
  WaitWrites(*form, 1);
  form->AddOperatorLine("two");
  WaitWrites(*form, 2);
  EXPECT_EQ(*disk.Writes, 2);
  std::vector<std::string> errors = ErrorEntries(*form);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
  EXPECT_EQ(form->ChatSnapshot()->size(), 2u);
  EXPECT_FALSE(fs::exists(dir.File()));

  *disk.FailWrites = false;
  form->AddOperatorLine("three");
  WaitWrites(*form, 3);
  EXPECT_NE(ReadAll(dir.File()).find("three"), std::string::npos);
  *disk.FailWrites = true;
  form->AddOperatorLine("four");
  WaitWrites(*form, 4);
  EXPECT_EQ(ErrorEntries(*form).size(), 2u);
}

std::string GoodFileText() {
  TKeptRoom room;
  room.Lines.push_back({5001, "10.0.0.2", "a> b (10:00)", {"a", "b", "Green", false}, "10:00", 5001});
  room.Blocked = {"10.0.0.9"};
  return RoomFileText(room);
}

// A file the model cannot take: it starts with an empty room, the file
// set aside as it was, one report; the next write makes a good file.
TEST(KeptRoom, ABadFileIsSetAsideAndTheRoomStartsEmpty) {
  const std::string good = GoodFileText();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const std::size_t at = s.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from);
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* Name;
    std::string Bytes;
    bool Folder = false;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbage", "\x89PNG\r\n\x1a\n\x00\x01"},
      {"empty", ""},
      {"a list", "[1, 2]"},
      {"another version", with("\"version\": 1", "\"version\": 2")},
      {"a missing field", with("\"slow\": 0,", "")},
      {"slow past its bound", with("\"slow\": 0", "\"slow\": 3601")},
      {"a flood rule past its bound", with("\"flood\": \"8/10\"", "\"flood\": \"101/10\"")},
      {"a markup of no name", with("\"markup\": \"simple\"", "\"markup\": \"rich\"")},
      {"an address of no IPv4", with("\"10.0.0.9\"", "\"10.0.0.256\"")},
      {"a writer's address of no IPv4", with("\"10.0.0.2\"", "\"evil\\u001b[2J\"")},
      {"a colour of no name", with("\"Green\"", "\"url(x)\"")},
      {"ids not rising", with("\"lines\": [",
                              "\"lines\": [{\"id\": 6000, \"run\": 6000, \"address\": \"\", "
                              "\"time\": \"10:00\", \"line\": \"x\", \"handle\": \"x\", \"text\": "
                              "\"x\", \"colour\": \"Black\", \"operator\": true},")},
      {"a text past its bound",
       with("\"text\": \"b\"", "\"text\": \"" + std::string(kMaxKeptTextBytes + 1, 'b') + "\"")},
      {"a line count of none", with("\"maxLines\": 20", "\"maxLines\": 0")},
      {"a folder", "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    TScratch dir;
    if (k.Folder) {
      fs::create_directory(dir.File());
      WriteAll(fs::path(dir.File()) / "inside", "kept");
    } else {
      WriteAll(dir.File(), k.Bytes);
    }
    auto form = Start(KeptSettings(dir));
    EXPECT_TRUE(form->ChatSnapshot()->empty());
    EXPECT_TRUE(form->RoomRules().Blocked().empty());
    const std::vector<std::string> bad = dir.BadFiles();
    ASSERT_EQ(bad.size(), 1u);
    if (k.Folder) {
      EXPECT_EQ(ReadAll(dir.Dir / bad[0] / "inside"), "kept");
    } else {
      EXPECT_EQ(ReadAll(dir.Dir / bad[0]), k.Bytes);
    }
    const std::vector<std::string> errors = ErrorEntries(*form);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(bad[0]), std::string::npos) << errors[0];
    form->AddOperatorLine("fresh");
    WaitWrites(*form, 1);
    EXPECT_EQ(RoomFromText(ReadAll(dir.File())).Lines.size(), 1u);
  }
}

// Only the newest three bad files stay, and no temporary file of a write
// cut short.
TEST(KeptRoom, TheNewestThreeBadFilesAreKeptAndNoTemporary) {
  TScratch dir;
  WriteAll(dir.Dir / "room.json.tmp-AbC123", "{\"version\"");
  for (const char* old : {"20200101-000000", "20200102-000000", "20200103-000000", "20200104-000000"}) {
    WriteAll(dir.Dir / (std::string("room.json.bad-") + old), old);
  }
  WriteAll(dir.File(), "{");
  auto form = Start(KeptSettings(dir));
  const std::vector<std::string> bad = dir.BadFiles();
  ASSERT_EQ(bad.size(), static_cast<std::size_t>(kKeptBadRoomFiles));
  EXPECT_EQ(bad[0], "room.json.bad-20200103-000000");
  EXPECT_EQ(bad[1], "room.json.bad-20200104-000000");
  EXPECT_EQ(ReadAll(dir.Dir / bad[2]), "{");
  EXPECT_FALSE(fs::exists(dir.Dir / "room.json.tmp-AbC123"));
}

// A bad file that cannot be set aside (a read-only folder: root passes
// the folder's mode, so the rename is made to fail) stays as it was, and
// this run writes nothing over it, to its end.
TEST(KeptRoom, ABadFileThatCannotBeSetAsideIsNeverWrittenOver) {
  TScratch dir;
  WriteAll(dir.File(), "{\"version\": 1, \"lin");
  TFlakyDisk disk;
  disk.FailRename = true;
  {
    auto form = Start(KeptSettings(dir), disk.Disk());
    EXPECT_TRUE(form->ChatSnapshot()->empty());
    const std::vector<std::string> errors = ErrorEntries(*form);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Read-only file system"), std::string::npos) << errors[0];
    form->AddOperatorLine("not kept");
    form->BlockAddress("10.0.0.1");
  }
  EXPECT_EQ(*disk.Writes, 0);
  EXPECT_EQ(ReadAll(dir.File()), "{\"version\": 1, \"lin");
  EXPECT_TRUE(dir.BadFiles().empty());
}

// Options given at start win over the file's settings, each told once;
// those not given take the file's.
TEST(KeptRoom, OptionsGivenWinOverTheFileAndSaySo) {
  TScratch dir;
  {
    TStartSettings s = KeptSettings(dir);
    s.Room.SlowSeconds = 20;
    s.Room.Flood = {5, 50};
    s.Room.Markup = TMarkup::Html;
    s.MaxStreamsPerAddress = 4;
    Start(s);
  }
  TStartSettings s = KeptSettings(dir);
  s.GivenOptions = {"slow", "read-only", "max-streams-per-address"};
  s.Room.SlowSeconds = 3;
  s.Room.ReadOnly = true;
  s.MaxStreamsPerAddress = 4;  // given, the same as the file's: nothing to say
  auto form = Start(s);
  EXPECT_EQ(form->RoomRules().SlowSeconds(), 3);
  EXPECT_TRUE(form->RoomRules().ReadOnly());
  EXPECT_EQ(form->RoomRules().Flood(), (TFloodRule{5, 50}));
  EXPECT_EQ(form->RoomRules().Markup(), TMarkup::Html);
  ASSERT_EQ(form->StartNotes().size(), 2u);
  EXPECT_NE(form->StartNotes()[0].find("--slow"), std::string::npos) << form->StartNotes()[0];
  EXPECT_NE(form->StartNotes()[1].find("--read-only"), std::string::npos) << form->StartNotes()[1];
}

// Every Refresh text the writer keeps reads back, and the reader takes
// what the writer keeps: one rule on both sides.
TEST(KeptRoomFile, ARefreshTextIsKeptOnlyWhenItReadsBack) {
  const std::string fallback = std::to_string(kDefaultRefreshSeconds);
  struct Case {
    std::string Refresh, Kept;
  };
  const Case cases[] = {
      {"9", "9"},
      {std::string(kMaxKeptRefreshBytes - 1, '0') + "7", std::string(kMaxKeptRefreshBytes - 1, '0') + "7"},
      {"00000000000000000005", fallback},
      {std::string(40, ' ') + "5", fallback},
      {"five", fallback},
  };
  for (const Case& k : cases) {
    TKeptRoom room;
    room.Settings.Refresh = k.Refresh;
    TKeptRoom back;
    ASSERT_NO_THROW(back = RoomFromText(RoomFileText(room))) << "'" << k.Refresh << "'";
    EXPECT_EQ(back.Settings.Refresh, k.Kept) << "'" << k.Refresh << "'";
  }
}

// Lines of control bytes (six bytes each in JSON) at the longest a line
// is kept: the file written keeps the newest that fit its line budget, and
// reads back. At the program's budget, a room whose whole text would pass
// the reader's bound; at a lowered one, where the cut falls.
TEST(KeptRoomFile, TheWrittenFileStaysWithinTheBoundTheReaderTakes) {
  const std::string controls(kMaxKeptTextBytes, '\x01');
  auto roomOf = [&](std::size_t lines) {
    TKeptRoom room;
    for (std::size_t i = 1; i <= lines; ++i) {
      room.Lines.push_back({i, "10.0.0.2", controls, {"h", controls, "Black", false}, "10:00", 1});
    }
    return room;
  };
  // 2 × 6 bytes a control byte: past kMaxRoomFileBytes in all.
  const std::size_t many = kMaxRoomFileBytes / (12 * kMaxKeptTextBytes) + 8;
  const TKeptRoom big = roomOf(many);
  const std::string text = RoomFileText(big);
  EXPECT_LE(text.size(), kMaxRoomFileBytes);
  TKeptRoom back;
  ASSERT_NO_THROW(back = RoomFromText(text));
  ASSERT_FALSE(back.Lines.empty());
  EXPECT_LT(back.Lines.size(), many);
  EXPECT_EQ(back.Lines.back().Id, many);  // the newest kept
  EXPECT_EQ(back.Lines.back().Text, controls);
  EXPECT_EQ(back.Lines.front().Id, many - back.Lines.size() + 1);
  EXPECT_EQ(back.NextId, many + 1);  // the lines cut still count

  // A budget of two and a half lines keeps two.
  const TKeptRoom small = roomOf(5);
  const std::size_t one = RoomFileText(roomOf(1)).size() - RoomFileText(roomOf(0)).size();
  const std::string cut = RoomFileText(small, one * 5 / 2);
  back = RoomFromText(cut);
  ASSERT_EQ(back.Lines.size(), 2u);
  EXPECT_EQ(back.Lines[0].Id, 4u);
  EXPECT_LE(cut.size(), one * 5 / 2 + RoomFileText(roomOf(0)).size());
}

// The file keeps the next id of the run that wrote it, checked on read; a
// file without one (of before it was kept) counts from its last line.
TEST(KeptRoomFile, TheNextIdIsKeptAndChecked) {
  TKeptRoom room;
  room.Lines.push_back({40, "", "a (10:00)", {"", "a", "Black", true}, "10:00", 40});
  room.NextId = 45;
  const std::string text = RoomFileText(room);
  EXPECT_EQ(RoomFromText(text).NextId, 45u);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = text;
    return s.replace(s.find(from), from.size(), to);
  };
  EXPECT_EQ(RoomFromText(with("\"next\": 45,", "")).NextId, 41u);
  for (const char* bad : {"\"next\": 40,", "\"next\": -1,", "\"next\": \"45\","}) {
    EXPECT_THROW(RoomFromText(with("\"next\": 45,", bad)), Exception) << bad;
  }
  room.NextId = 3;  // below the last line's: written as one past it
  EXPECT_EQ(RoomFromText(RoomFileText(room)).NextId, 41u);
}

// A line the last run gave an id to and did not keep (deleted before its
// end, or added after its last write before a hard stop): that id is
// never given again, and a page that comes back naming it starts from a
// clear, not from some other line.
TEST(KeptRoom, IdsTheLastRunGaveButDidNotKeepAreNeverGivenAgain) {
  TScratch dir;
  std::uint64_t kept = 0, gone = 0;
  {
    auto form = Start(KeptSettings(dir));
    form->AddOperatorLine("a");
    kept = form->AddOperatorLine("b");
    gone = form->AddOperatorLine("gone");
    form->DeleteLine(gone);
  }
  EXPECT_EQ(RoomFromText(ReadAll(dir.File())).NextId, gone + 1);

  auto form = Start(KeptSettings(dir));
  TLiveFeed feed(form->Chat(), [](std::vector<TLiveFeed::TPiece>, TLiveFeed::TRun) {});
  // Above the file's next id by the margin: the ids a run that ended hard
  // gave after its last write lie below.
  const std::uint64_t next = form->AddOperatorLine("new");
  EXPECT_GE(next, gone + 1 + kRestoredIdMargin);
  const std::string back = feed.Opening(std::to_string(gone));
  EXPECT_NE(back.find("event: clear"), std::string::npos) << back;
  const std::string fromKept = feed.Opening(std::to_string(kept));
  EXPECT_EQ(fromKept.find("event: clear"), std::string::npos) << fromKept;
  EXPECT_NE(fromKept.find("\"text\":\"new\""), std::string::npos) << fromKept;
}

// The same room kept by two programs at once (the desktop entry started
// twice): the second shows the room but never writes it, leaves the
// first's temporary files alone and says so once; the first's writes go
// on. Once the first is gone, the next start keeps the room again.
TEST(KeptRoom, ASecondProgramOnTheSameRoomReadsItButNeverWritesIt) {
  TScratch dir;
  auto first = Start(KeptSettings(dir));
  first->AddOperatorLine("first's");
  WaitWrites(*first, 1);
  WriteAll(dir.Dir / "room.json.tmp-Wr1tng", "being written");
  TFlakyDisk disk;
  {
    auto second = Start(KeptSettings(dir), disk.Disk());
    ASSERT_EQ(second->ChatSnapshot()->size(), 1u);
    EXPECT_NE((*second->ChatSnapshot())[0].find("first's"), std::string::npos);
    const std::vector<std::string> errors = ErrorEntries(*second);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(Sjis("別の korimo")), std::string::npos) << errors[0];
    EXPECT_TRUE(fs::exists(dir.Dir / "room.json.tmp-Wr1tng"));
    second->AddOperatorLine("second's");
    second->BlockAddress("10.0.0.7");
  }
  EXPECT_EQ(*disk.Writes, 0);
  first->AddOperatorLine("first's again");
  WaitWrites(*first, 2);
  const std::string text = ReadAll(dir.File());
  EXPECT_NE(text.find("first's again"), std::string::npos);
  EXPECT_EQ(text.find("second's"), std::string::npos);
  first.reset();
  auto third = Start(KeptSettings(dir), disk.Disk());
  EXPECT_TRUE(ErrorEntries(*third).empty());
  EXPECT_FALSE(fs::exists(dir.Dir / "room.json.tmp-Wr1tng"));
  third->AddOperatorLine("third's");
  WaitWrites(*third, 1);
  EXPECT_EQ(*disk.Writes, 1);
}

// Without a room file nothing is read or written.
TEST(KeptRoom, WithoutTheOptionTheRoomLivesInMemory) {
  TScratch dir;
  TFlakyDisk disk;
  {
    auto form = std::make_unique<TFormTest>(TestSettings(0), false, nullptr, disk.Disk());
    EXPECT_EQ(form->RoomKeeper(), nullptr);
    form->AddOperatorLine("x");
  }
  EXPECT_EQ(*disk.Writes, 0);
}

}  // namespace
}  // namespace korimo
