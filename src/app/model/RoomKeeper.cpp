#include "app/model/RoomKeeper.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/FileLock.h"
#include "base/Limits.h"
#include "base/ScopeGuard.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

[[noreturn]] void CallFailed(const std::string& call, const std::string& path) {
  const int code = errno;
  throw Exception(CallFailedText(call + " " + path, code));
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CallFailed("write", path);
    at += static_cast<std::size_t>(n);
  }
}

std::string Folder(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

void WriteRoomFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp-XXXXXX";
  // mkostemp makes the file with mode 0600.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) CallFailed("mkostemp", temporary);
  TScopeGuard removeTemporary([&temporary] { unlink(temporary.c_str()); });
  {
    TScopeGuard closeFile([fd] { close(fd); });
    WriteAll(fd, text, temporary);
    if (fsync(fd) != 0) CallFailed("fsync", temporary);
    closeFile.Dismiss();
    if (close(fd) != 0) CallFailed("close", temporary);
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) CallFailed("rename", path);
  removeTemporary.Dismiss();
  const std::string folder = Folder(path);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) CallFailed("open", folder);
  const int synced = fsync(dir);
  const int code = errno;
  close(dir);
  errno = code;
  if (synced != 0) CallFailed("fsync", folder);
}

void RenameRoomFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) CallFailed("rename", from);
}

// The file's bytes: raises Exception when it is no plain file within
// kMaxRoomFileBytes or cannot be read. False when there is none.
bool ReadFileText(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) CallFailed("open", path);
  TScopeGuard closeFile([fd] { close(fd); });
  struct stat st {};
  if (fstat(fd, &st) != 0) CallFailed("fstat", path);
  if (!S_ISREG(st.st_mode)) throw Exception(path + " is not a plain file");
  if (static_cast<unsigned long long>(st.st_size) > kMaxRoomFileBytes) {
    throw Exception(path + " is larger than " + std::to_string(kMaxRoomFileBytes) + " bytes");
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) CallFailed("read", path);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxRoomFileBytes) throw Exception(path + " grew past its bound while read");
  }
  return true;
}

// "YYYYMMDD-HHMMSS" of `now`, local time.
std::string Stamp(std::time_t now) {
  std::tm t{};
  localtime_r(&now, &t);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &t);
  return text;
}

// The bad files beside `path` beyond the newest kKeptBadRoomFiles, removed
// (their names sort by their time); what could not be removed is told.
void RemoveOldBadFiles(const std::string& path, std::vector<std::string>& problems) {
  const std::filesystem::path file(path);
  const std::string prefix = file.filename().string() + ".bad-";
  std::vector<std::filesystem::path> bad;
  std::error_code error;
  for (std::filesystem::directory_iterator it(Folder(path), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) bad.push_back(it->path());
  }
  if (error) {
    problems.push_back(Sjis("古い ") + prefix + Sjis("* を片付けられません: ") + error.message());
    return;
  }
  std::sort(bad.begin(), bad.end());
  for (std::size_t i = 0; i + kKeptBadRoomFiles < bad.size(); ++i) {
    std::filesystem::remove_all(bad[i], error);
    if (error) problems.push_back(bad[i].filename().string() + Sjis(" を消せません: ") + error.message());
  }
}

// The temporary files of writes that a hard stop cut short. The file
// itself was never touched by them.
void RemoveTemporaries(const std::string& path) {
  const std::string prefix = std::filesystem::path(path).filename().string() + ".tmp-";
  std::error_code error;
  for (std::filesystem::directory_iterator it(Folder(path), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code ignored;  // one left is tried again at the next start
    std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace

TRoomDisk TRoomDisk::Real() {
  TRoomDisk disk;
  disk.Write = WriteRoomFile;
  disk.Rename = RenameRoomFile;
  return disk;
}

TRoomStart ReadRoomStart(const std::string& path, const TRoomDisk& disk, std::time_t now) {
  TRoomStart start;
  bool heldElsewhere = false;
  try {
    start.Lock = TFileLock::TryTake(path + ".lock");
    heldElsewhere = !start.Lock;
  } catch (const Exception&) {
    // No lock file can be made: a folder this run cannot write, where no
    // write of the room's can succeed either. The run goes on as without
    // one; its writes fail and are told.
  }
  if (heldElsewhere) {
    start.MayWrite = false;
    start.Problems.push_back(path + Sjis(" は別の korimo が保っています。この回は部屋を読むだけで書きません"));
  }
  // Only the file's keeper clears what its writes left: another's
  // temporary file may be one it is writing now.
  if (!heldElsewhere) RemoveTemporaries(path);
  std::string why;
  try {
    std::string text;
    if (!ReadFileText(path, text)) return start;
    start.Room = RoomFromText(text);
    start.Read = true;
    return start;
  } catch (const Exception& e) {
    why = e.message();
  }
  // A bad file: nothing of it is taken, and nothing is written over it
  // before it is set aside, by the file's keeper only.
  start.Room = TKeptRoom{};
  why = ClientTextInReport(SjisCut(why, 120));
  if (heldElsewhere) {
    start.Problems.push_back(path + Sjis(" を読めません (") + why + Sjis(")。空の部屋で始めます"));
    return start;
  }
  std::string aside = path + ".bad-" + Stamp(now);
  std::error_code taken;
  for (int n = 2;
       std::filesystem::symlink_status(aside, taken).type() != std::filesystem::file_type::not_found && !taken; ++n) {
    aside = path + ".bad-" + Stamp(now) + "-" + std::to_string(n);
  }
  try {
    disk.Rename(path, aside);
  } catch (const Exception& e) {
    start.MayWrite = false;
    start.Problems.push_back(path + Sjis(" を読めません (") + why +
                             Sjis(")。移せないのでそのままにし、この回は書きません: ") + e.message());
    return start;
  }
  start.Problems.push_back(path + Sjis(" を読めません (") + why + Sjis(")。") + aside +
                           Sjis(" に移し、空の部屋で始めます"));
  RemoveOldBadFiles(path, start.Problems);
  return start;
}

TStartSettings WithKeptSettings(const TStartSettings& settings, const TKeptRoom& room,
                                std::vector<std::string>& notes) {
  TStartSettings out = settings;
  auto given = [&](const char* option) { return settings.GivenOptions.count(option) != 0; };
  // Each kept setting: taken, or, when its option was given and says
  // otherwise, left with a note.
  auto take = [&](const char* option, auto& field, const auto& kept, const std::string& keptText) {
    if (!given(option)) {
      field = kept;
    } else if (!(field == kept)) {
      notes.push_back(std::string("korimo: --") + option + " given: the kept room's " + keptText + " is not used");
    }
  };
  const TRoomSettings& k = room.Settings;
  take("slow", out.Room.SlowSeconds, k.SlowSeconds, "slow mode of " + std::to_string(k.SlowSeconds) + " s");
  take("read-only", out.Room.ReadOnly, k.ReadOnly, k.ReadOnly ? "read-only on" : "read-only off");
  take("markup", out.Room.Markup, k.Markup, std::string("markup ") + MarkupName(k.Markup));
  take("flood", out.Room.Flood, k.Flood, "flood rule " + FloodRuleText(k.Flood));
  take("max-streams-per-address", out.MaxStreamsPerAddress, room.MaxStreamsPerAddress,
       "stream share of " + std::to_string(room.MaxStreamsPerAddress));
  out.Room.Refresh = k.Refresh;
  out.MaxLines = room.MaxLines;
  return out;
}

TRoomKeeper::TRoomKeeper(TChatRoom& room, THandOffQueue& handOff, TErrorReports& reports, std::string path,
                         TRoomDisk disk, const TRoomStart& start, int maxStreamsPerAddress)
    : Room(room),
      HandOff(handOff),
      Reports(reports),
      Path(std::move(path)),
      Disk(std::move(disk)),
      MayWrite(start.MayWrite),
      Lock(start.Lock),
      MaxStreamsPerAddress(maxStreamsPerAddress) {
  RequireMainThread("TRoomKeeper::TRoomKeeper");
  if (!Room.Chat().Restore(start.Room.Lines, start.Room.NextId)) throw Exception("the kept lines cannot be restored");
  for (const std::string& address : start.Room.Blocked) Room.RoomRules().Block(address);
  for (const std::string& problem : start.Problems) Reports.ReportClientError(problem);
  Shared->Owner = this;
  if (!MayWrite) return;
  Subscription = Room.Chat().Subscribe([this](const TChatChange&) {
    RequireMainThread("TRoomKeeper: the chat changed");
    Changed();
  });
  Room.SetOnKeptChanged([this] {
    RequireMainThread("TRoomKeeper: the rules changed");
    Changed();
  });
  const char* call = nullptr;
  if (const int rc = StartNamedThread(Writer, &ThreadMain, this, "korimo-room", call); rc != 0) {
    // Nothing may tell a keeper that never was.
    Room.SetOnKeptChanged(nullptr);
    Subscription.Reset();
    Shared->Owner = nullptr;
    throw Exception(CallFailedText(call, rc));
  }
  WriterStarted = true;
}

TRoomKeeper::~TRoomKeeper() {
  RequireMainThread("TRoomKeeper::~TRoomKeeper");
  Shared->Owner = nullptr;
  if (!WriterStarted) return;
  Room.SetOnKeptChanged(nullptr);
  Subscription.Reset();
  // The room as it stands goes to the thread, written before it ends,
  // whatever write was due.
  TKeptRoom last = Snapshot();
  {
    TLockScope lock(Shared->Lock);
    Shared->Room = std::move(last);
    Shared->Stop = true;
  }
  Shared->Wake.notify_all();
  pthread_join(Writer, nullptr);
  // The error list is no longer shown: the end's failure goes to the
  // start's and the end's stream.
  if (Failing) fprintf(stderr, "korimo: the room was not written to %s: %s\n", Path.c_str(), LastError.c_str());
}

void TRoomKeeper::Changed() {
  RequireMainThread("TRoomKeeper::Changed");
  if (!MayWrite || Asked) return;  // the room is taken when due, as it then stands
  Asked = true;
  {
    TLockScope lock(Shared->Lock);
    Shared->Due = true;
    Shared->DueAt = std::max(Clock::now() + std::chrono::milliseconds(Disk.DelayMs),
                             Shared->LastAsked + std::chrono::milliseconds(Disk.IntervalMs));
  }
  Shared->Wake.notify_all();
}

TKeptRoom TRoomKeeper::Snapshot() const {
  RequireMainThread("TRoomKeeper::Snapshot");
  TKeptRoom room;
  room.Lines = Room.Chat().Entries();
  room.NextId = Room.Chat().NextLineId();
  room.Blocked = Room.RoomRules().Blocked();
  room.Settings = Room.RoomRules().Settings();
  room.MaxStreamsPerAddress = MaxStreamsPerAddress;
  room.MaxLines = Room.Chat().MaxLines();
  return room;
}

std::uint64_t TRoomKeeper::WritesDone() const {
  TLockScope lock(Shared->Lock);
  return Shared->Writes;
}

void TRoomKeeper::Take() {
  RequireMainThread("TRoomKeeper::Take");
  Asked = false;
  TKeptRoom room = Snapshot();
  {
    TLockScope lock(Shared->Lock);
    Shared->Room = std::move(room);
  }
  Shared->Wake.notify_all();
}

void* TRoomKeeper::ThreadMain(void* self) {
  static_cast<TRoomKeeper*>(self)->Run();
  return nullptr;
}

void TRoomKeeper::Run() {
  TShared& s = *Shared;
  for (;;) {
    std::optional<TKeptRoom> room;
    bool ask = false;
    {
      TLockScope lock(s.Lock);
      for (;;) {
        if (s.Room) {
          room = std::move(s.Room);
          s.Room.reset();
          break;
        }
        if (s.Stop) return;
        if (s.Due && Clock::now() >= s.DueAt) {
          s.Due = false;
          s.LastAsked = Clock::now();
          ask = true;
          break;
        }
        if (s.Due) {
          s.Wake.wait_until(s.Lock, s.DueAt);
        } else {
          s.Wake.wait(s.Lock);
        }
      }
    }
    if (ask) {
      // Never waited for: the destructor may join this thread while the
      // routine is still queued, and then the routine finds no keeper.
      HandOff.Post([shared = Shared] {
        RequireMainThread("TRoomKeeper: the room taken");
        if (shared->Owner) shared->Owner->Take();
      });
    }
    if (room) {
      Write(*room);
      {
        TLockScope lock(s.Lock);
        ++s.Writes;
      }
      HandOff.Notify();
    }
  }
}

void TRoomKeeper::Write(const TKeptRoom& room) {
  try {
    Disk.Write(Path, RoomFileText(room));
    Failing = false;
  } catch (const std::exception&) {
    LastError = MaskControlBytes(ErrorMessage(std::current_exception()));
    if (Failing) return;  // told once until a write succeeds
    Failing = true;
    Reports.ReportClientError(Sjis("部屋を ") + Path + Sjis(" に書けません (次の変更でまた書きます): ") + LastError);
  }
}

}  // namespace korimo
