// The chat: a short, ordered, capped list of Shift-JIS display lines.
// Each line also has, for the operator only, an id that stays with it and
// the address of the browser that posted it (empty for the operator's own).
//
// Thread contract: AddChatLine, Delete, Clear, SetMaxLines, Restore, NextLineId and Entries run
// on the main thread only (KORIMO_MAIN_THREAD_ONLY, checked by clang). Snapshot may be called from any thread at any
// time. Lines is guarded by Mutex; a snapshot is an immutable list shared
// with the log until the next change replaces it, so taking one costs no
// copy. Meta (ids and addresses, in the order of Lines) is the main
// thread's alone: browsers never see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Sync.h"
#include "base/ThreadCheck.h"

namespace korimo {

using ChatLines = std::shared_ptr<const std::vector<std::string>>;

// What a line is made of, kept beside it for those that show a line's
// parts apart (the live stream): the handle and the text as the chat view
// serves them (bounded, with the room's markup rule applied), the colour
// name chosen ("Black" when none applied) and whether the operator wrote it.
struct TLineParts {
  std::string Handle;
  std::string Text;
  std::string Colour = "Black";
  bool Operator = false;
};

// One line as the operator sees it.
struct TChatEntry {
  std::uint64_t Id = 0;
  std::string Address;  // the poster's dotted IPv4 address; empty: the operator
  std::string Text;     // as browsers see it, time suffix included
  TLineParts Parts;     // as given to AddChatLine
  std::string Time;     // "hh:nn", as in the time suffix
  // The first id of the run (one start of the program) that added the
  // line: ids from it up to the line's own were given by that run alone,
  // so the ids below it and above the line before are no lines' at all.
  std::uint64_t RunFirstId = 1;
};

// A change of the log, as its listener is told.
struct TChatChange {
  enum Kind { Added, Deleted, Cleared };
  Kind What = Added;
  const TChatEntry* Entry = nullptr;  // Added: the new line; Deleted: the one gone
  std::size_t Index = 0;              // Deleted: where it stood (0: oldest)
  std::size_t Count = 0;              // lines the log holds now
};

class ChatLog {
 public:
  // Local wall-clock time now; tests pass a fixed clock.
  using Clock = std::function<std::tm()>;
  // Told on the main thread after every change. After an addition at the
  // cap, the oldest line is gone too (as many as Count says remain).
  using Listener = std::function<void(const TChatChange& change)>;

  explicit ChatLog(Clock clock = nullptr);

  // Removes the oldest line when the count is at or above the cap (exactly
  // one, whatever the cap), then appends text + " (hh:nn)". `address` is
  // the poster's (empty for the operator); `parts` what the line was made
  // of. Returns the new line's id.
  std::uint64_t AddChatLine(const std::string& text, const std::string& address = std::string(),
                            TLineParts parts = {}) KORIMO_MAIN_THREAD_ONLY;
  // Removes the line with `id`; false (and no change) when none has it.
  bool Delete(std::uint64_t id) KORIMO_MAIN_THREAD_ONLY;
  void Clear() KORIMO_MAIN_THREAD_ONLY;
  ChatLines Snapshot() const;
  // The lines with their ids and addresses, oldest first.
  std::vector<TChatEntry> Entries() const KORIMO_MAIN_THREAD_ONLY;

  // The id this run's first line will get (1 unless set): `id`, or one
  // past the highest line restored when that is higher, so that a new id
  // is above every kept one. Only before any line was added; false (no
  // change) after. Main thread.
  bool SetFirstId(std::uint64_t id) KORIMO_MAIN_THREAD_ONLY;
  // The lines kept from an earlier run, oldest first, with their ids
  // (rising), texts, parts, times and runs, as Entries gave them, and the
  // id that run would have given next (NextLineId; 0: not known). This run
  // starts kRestoredIdMargin above the higher of that and the last line's
  // id + 1, so that no id the earlier run gave, kept or not, names a line
  // of this one. No listener is told. Only before any line was added or
  // restored, and only rising ids; false (no change) otherwise. Main thread.
  bool Restore(const std::vector<TChatEntry>& entries, std::uint64_t next = 0) KORIMO_MAIN_THREAD_ONLY;
  // The id the next line will get. Main thread.
  std::uint64_t NextLineId() const KORIMO_MAIN_THREAD_ONLY;

  void SetMaxLines(int n) KORIMO_MAIN_THREAD_ONLY;
  int MaxLines() const;

  // The operator window's (or console's) listener: one, replaced by the
  // next call; told before the subscribers.
  void SetListener(Listener listener) KORIMO_MAIN_THREAD_ONLY;

  // A further listener of the log's changes, told after the view's, for as
  // long as the returned subscription lives. Main thread only; the log
  // must outlive it.
  class TSubscription {
   public:
    TSubscription() = default;
    TSubscription(TSubscription&& other) noexcept;
    TSubscription& operator=(TSubscription&& other) noexcept;
    ~TSubscription();
    void Reset();

   private:
    friend class ChatLog;
    TSubscription(ChatLog* log, std::uint64_t key) : Log(log), Key(key) {}
    ChatLog* Log = nullptr;
    std::uint64_t Key = 0;
  };
  [[nodiscard]] TSubscription Subscribe(Listener listener) KORIMO_MAIN_THREAD_ONLY;

  // " (hh:nn)" for the given time.
  static std::string TimeSuffix(const std::tm& t);

 private:
  const Clock Now;
  // Publishes `next` as the lines, releasing the old list outside the lock.
  void Publish(std::shared_ptr<std::vector<std::string>> next);

  void Tell(const TChatChange& change);

  Listener OnChange;                                            // main thread only
  std::vector<std::pair<std::uint64_t, Listener>> Subscribers;  // main thread only
  std::uint64_t NextSubscriber = 1;                             // main thread only
  struct TLineMeta {
    std::uint64_t Id;
    std::string Address;
    TLineParts Parts;
    std::string Time;
    std::uint64_t RunFirstId;
  };
  std::vector<TLineMeta> Meta;  // main thread only
  std::uint64_t NextId = 1;     // main thread only
  std::uint64_t RunFirst = 1;   // main thread only: this run's first id
  bool Added = false;           // main thread only: a line was added
  bool FirstIdSet = false;      // main thread only
  mutable TMutex Mutex;
  ChatLines Lines KORIMO_GUARDED_BY(Mutex);
  int Cap KORIMO_GUARDED_BY(Mutex);
};

}  // namespace korimo
