// The kept room (--keep-room): reading room.json as the program starts,
// and writing it again after each change and at the end.
//
// A change (a line added, deleted or cleared, a block, a rule, the line
// count at Update) makes a write due: kRoomWriteDelayMs after the first
// change of a quiet spell, then at most once per kRoomWriteIntervalMs. The
// room is taken whole (TKeptRoom) on the main thread when the write is
// due, and its text is made and written by the keeper's own thread
// (korimo-room), so that no post waits for the disk. Each write replaces
// the file atomically (TRoomDisk::Write). A write that fails leaves the
// room in memory and is told to the operator once, in the error list,
// until a write succeeds again; the next change tries again.
//
// Thread contract: the keeper is made, told of changes and destroyed on
// the main thread. Its thread only waits, writes and queues: it asks the
// main thread for the room with THandOffQueue::Post (never waiting for
// it), reports a failure with TErrorReports::ReportClientError (which
// never waits) and wakes the main thread's waits (Notify) after each
// write. A routine it posted that runs after the keeper is gone finds no
// keeper and does nothing. Its destructor takes the room as it stands,
// hands it to the thread, and joins it once that is written: the thread
// never waits for the main thread, so the join cannot deadlock. Lock
// (unranked) guards what the two share, and nothing is taken under it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/model/ChatRoom.h"
#include "app/model/ErrorReport.h"
#include "app/model/RoomFile.h"
#include "app/model/StartSettings.h"
#include "base/FileLock.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "base/Sync.h"
#include "base/ThreadCheck.h"
#include "base/ThreadSafety.h"
#include "chat/ChatLog.h"

namespace korimo {

// How the room reaches the disk: the calls that touch it, each raising
// Exception naming the failing call and the platform's text, and the pace
// of the writes; tests put failing calls and a quicker pace in their place.
struct TRoomDisk {
  // Replaces the file at `path` with `text`: a temporary file beside it
  // (mode 0600), written, synced, renamed over `path`, the folder synced.
  std::function<void(const std::string& path, const std::string& text)> Write;
  // Moves `from` to `to` (a bad file set aside).
  std::function<void(const std::string& from, const std::string& to)> Rename;
  // A write is made DelayMs after the first change of a quiet spell, and
  // at most once per IntervalMs.
  int DelayMs = kRoomWriteDelayMs;
  int IntervalMs = kRoomWriteIntervalMs;
  // The real calls, at the program's pace.
  static TRoomDisk Real();
};

// What the room starts from: the file's room (an empty one when there is
// no file, or a bad one), whether this run may write the file, and what
// the operator is to be told (Shift-JIS, for the error list).
struct TRoomStart {
  TKeptRoom Room;
  bool Read = false;  // a file was read whole
  bool MayWrite = true;
  // The lock on `path`.lock (TFileLock) that makes this run the file's
  // only writer, held by the keeper; null when another program holds it
  // (MayWrite is then false) or no lock file can be made (a folder this
  // run cannot write: its writes fail and are told).
  std::shared_ptr<TFileLock> Lock;
  std::vector<std::string> Problems;
};

// Reads the room file at `path`, after taking its lock and removing the
// temporary files that writes cut short by a hard stop left beside it.
// When another program holds the lock (the same room kept twice), the
// file is read but nothing beside it touched, and this run does not write
// it (one problem says so). No file: an empty room. A file that
// cannot be read or is no room (RoomFromText), or a folder or anything
// but a plain file at that path: an empty room, the file moved aside to
// `path`.bad-YYYYMMDD-HHMMSS (`now`, local time; the newest
// kKeptBadRoomFiles of them kept) and one problem; when it cannot be moved
// aside it is left untouched and this run does not write the file.
TRoomStart ReadRoomStart(const std::string& path, const TRoomDisk& disk, std::time_t now);

// `settings` with the kept room's settings (slow mode, read-only, markup,
// the flood rule, the stream share of one address, the Refresh text and
// the line count), but for those whose options were given on the command
// line (TStartSettings::GivenOptions): for each of those that differs from
// the file's, one line in `notes` naming the option.
TStartSettings WithKeptSettings(const TStartSettings& settings, const TKeptRoom& room, std::vector<std::string>& notes);

class TRoomKeeper {
 public:
  // Puts `start`'s lines and blocks into `room` (whose log must have no
  // line yet, and whose rules already hold the kept settings), tells the
  // operator `start`'s problems, and from then on follows the room's
  // changes, writing them to `path` when `start` may write.
  // `maxStreamsPerAddress` is the run's stream share, kept as it is.
  // `room`, `handOff` and `reports` outlive the keeper. Main thread.
  TRoomKeeper(TChatRoom& room, THandOffQueue& handOff, TErrorReports& reports, std::string path, TRoomDisk disk,
              const TRoomStart& start, int maxStreamsPerAddress);
  // Writes the room as it stands now (when this run may write), then ends
  // the keeper's thread. Main thread.
  ~TRoomKeeper();
  TRoomKeeper(const TRoomKeeper&) = delete;
  TRoomKeeper& operator=(const TRoomKeeper&) = delete;

  // Something kept changed: a write is due. Main thread.
  void Changed() KORIMO_MAIN_THREAD_ONLY;
  // The room as the file would keep it now. Main thread.
  TKeptRoom Snapshot() const KORIMO_MAIN_THREAD_ONLY;
  // Writes done, failed or not (tests wait on it). Any thread.
  std::uint64_t WritesDone() const;

 private:
  using Clock = std::chrono::steady_clock;
  // What the main thread and the keeper's thread share; a routine posted
  // to the main thread holds it, and finds Owner null once the keeper is
  // gone.
  struct TShared {
    TRoomKeeper* Owner = nullptr;  // main thread only
    mutable TMutex Lock;
    std::condition_variable_any Wake;
    bool Due KORIMO_GUARDED_BY(Lock) = false;  // the room is to be asked for at DueAt
    Clock::time_point DueAt KORIMO_GUARDED_BY(Lock);
    Clock::time_point LastAsked KORIMO_GUARDED_BY(Lock);
    std::optional<TKeptRoom> Room KORIMO_GUARDED_BY(Lock);  // taken, to be written
    bool Stop KORIMO_GUARDED_BY(Lock) = false;
    std::uint64_t Writes KORIMO_GUARDED_BY(Lock) = 0;
  };
  // The keeper's thread: asks for the room when due, writes it.
  static void* ThreadMain(void* self);
  void Run();
  // Writes `room`; a failure is told once until a write succeeds.
  void Write(const TKeptRoom& room);
  // The room taken for the keeper's thread (the posted routine).
  void Take() KORIMO_MAIN_THREAD_ONLY;

  TChatRoom& Room;
  THandOffQueue& HandOff;
  TErrorReports& Reports;
  const std::string Path;
  const TRoomDisk Disk;
  const bool MayWrite;
  const std::shared_ptr<TFileLock> Lock;  // held while the keeper writes
  const int MaxStreamsPerAddress;
  bool Asked = false;     // main thread: a write is due and the room not yet taken
  bool Failing = false;   // the keeper's thread: the last write failed
  std::string LastError;  // the keeper's thread: that failure's text
  std::shared_ptr<TShared> Shared = std::make_shared<TShared>();
  ChatLog::TSubscription Subscription;
  pthread_t Writer{};          // started last, once the rest is there
  bool WriterStarted = false;  // main thread
};

}  // namespace korimo
