#include "chat/ChatLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Limits.h"

namespace korimo {
namespace {

std::tm At(int hour, int minute) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// A log on a clock stopped at 12:34.
ChatLog StoppedLog() {
  return ChatLog([] { return At(12, 34); });
}

std::vector<std::string> Lines(const ChatLog& log) { return *log.Snapshot(); }

TEST(ChatLogTest, StartsEmptyWithCapTwenty) {
  ChatLog log = StoppedLog();
  EXPECT_TRUE(log.Snapshot()->empty());
  EXPECT_EQ(log.MaxLines(), 20);
}

TEST(ChatLogTest, SuffixFollowsTheClock) {
  struct Case {
    int Hour, Minute;
    const char* Suffix;
  };
  const Case cases[] = {{9, 5, " (09:05)"}, {14, 30, " (14:30)"}, {0, 0, " (00:00)"}, {23, 59, " (23:59)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Suffix);
    EXPECT_EQ(ChatLog::TimeSuffix(At(c.Hour, c.Minute)), c.Suffix);
    ChatLog log([&] { return At(c.Hour, c.Minute); });
    log.AddChatLine("taro> hi");
    EXPECT_EQ(Lines(log), std::vector<std::string>{std::string("taro> hi") + c.Suffix});
  }
}

TEST(ChatLogTest, TextIsKeptAsItIs) {
  ChatLog log = StoppedLog();
  log.AddChatLine("");
  log.AddChatLine("  <font color=\"red\">x</font>  ");
  log.AddChatLine("\x8A\xC7\x97\x9D\x8E\xD2> \x81\x5E");  // Shift-JIS bytes
  EXPECT_EQ(Lines(log), (std::vector<std::string>{
                            " (12:34)",
                            "  <font color=\"red\">x</font>   (12:34)",
                            "\x8A\xC7\x97\x9D\x8E\xD2> \x81\x5E (12:34)",
                        }));
}

// The cap: how many lines are held and which ones survive.
struct CapCase {
  const char* Name;
  int Before;     // lines added under the default cap of 20
  int Cap;        // cap then set
  int After;      // lines then added
  int FirstKept;  // number of the oldest line left (lines are numbered from 1)
  int Count;      // lines left
};

class ChatLogCapTest : public testing::TestWithParam<CapCase> {};

TEST_P(ChatLogCapTest, KeepsTheNewestLines) {
  const CapCase& c = GetParam();
  ChatLog log([] { return At(8, 0); });
  int n = 0;
  for (int i = 0; i < c.Before; ++i) log.AddChatLine(std::to_string(++n));
  log.SetMaxLines(c.Cap);
  EXPECT_EQ(log.MaxLines(), c.Cap);
  for (int i = 0; i < c.After; ++i) log.AddChatLine(std::to_string(++n));

  std::vector<std::string> expected;
  for (int i = c.FirstKept; i < c.FirstKept + c.Count; ++i) expected.push_back(std::to_string(i) + " (08:00)");
  EXPECT_EQ(Lines(log), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ChatLogCapTest,
    testing::Values(CapCase{"TwentyFit", 20, 20, 0, 1, 20}, CapCase{"TwentyFirstDropsFirst", 20, 20, 1, 2, 20},
                    CapCase{"ManyPastTheCap", 0, 20, 45, 26, 20},
                    // Lowering the cap does not trim: one out, one in.
                    CapCase{"LoweredToFiveKeepsTwenty", 20, 5, 1, 2, 20},
                    CapCase{"LoweredToFiveManyAdds", 20, 5, 7, 8, 20}, CapCase{"RaisedGrowsToNewCap", 20, 22, 5, 4, 22},
                    CapCase{"ZeroKeepsNewest", 0, 0, 3, 3, 1}, CapCase{"NegativeKeepsNewest", 0, -7, 4, 4, 1},
                    CapCase{"OneKeepsNewest", 0, 1, 3, 3, 1}, CapCase{"ZeroOnFullLogKeepsCount", 20, 0, 2, 3, 20}),
    [](const testing::TestParamInfo<CapCase>& p) { return std::string(p.param.Name); });

TEST(ChatLogTest, ClearEmptiesAndKeepsTheCap) {
  ChatLog log = StoppedLog();
  log.Clear();  // on an empty log: nothing happens
  EXPECT_TRUE(log.Snapshot()->empty());

  log.SetMaxLines(3);
  for (int i = 0; i < 5; ++i) log.AddChatLine("x");
  log.Clear();
  EXPECT_TRUE(log.Snapshot()->empty());
  EXPECT_EQ(log.MaxLines(), 3);
  log.AddChatLine("after");
  EXPECT_EQ(Lines(log), std::vector<std::string>{"after (12:34)"});
}

TEST(ChatLogTest, SnapshotIsUnaffectedByLaterChanges) {
  ChatLog log = StoppedLog();
  log.SetMaxLines(2);
  log.AddChatLine("a");
  log.AddChatLine("b");
  ChatLines before = log.Snapshot();
  log.AddChatLine("c");  // drops "a"
  ChatLines middle = log.Snapshot();
  log.Clear();

  EXPECT_EQ(*before, (std::vector<std::string>{"a (12:34)", "b (12:34)"}));
  EXPECT_EQ(*middle, (std::vector<std::string>{"b (12:34)", "c (12:34)"}));
  EXPECT_TRUE(log.Snapshot()->empty());
}

TEST(ChatLogTest, ListenerHearsEveryChangeAfterItIsMade) {
  ChatLog log = StoppedLog();
  struct Event {
    bool Added;
    std::string Line;
    std::size_t CountSeen;
  };
  std::vector<Event> events;
  log.SetListener([&](const TChatChange& change) {
    // Snapshot takes the lock: it would deadlock if called under it.
    EXPECT_EQ(change.Count, log.Snapshot()->size());
    const bool added = change.What == TChatChange::Added;
    events.push_back({added, added ? change.Entry->Text : std::string(), change.Count});
  });
  log.SetMaxLines(1);
  log.AddChatLine("one");
  log.AddChatLine("two");
  log.Clear();
  log.Clear();

  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].Added);
  EXPECT_EQ(events[0].Line, "one (12:34)");
  EXPECT_EQ(events[0].CountSeen, 1u);
  EXPECT_TRUE(events[1].Added);
  EXPECT_EQ(events[1].Line, "two (12:34)");
  EXPECT_EQ(events[1].CountSeen, 1u);
  for (int i : {2, 3}) {
    EXPECT_FALSE(events[i].Added);
    EXPECT_EQ(events[i].CountSeen, 0u);
  }
}

// A reader taking snapshots while the main thread adds and clears sees
// only whole lists: never more lines than the cap, always a run of
// consecutive numbers, each a complete line.
TEST(ChatLogTest, ConcurrentSnapshotsAreConsistent) {
  constexpr int kCap = 4;
  constexpr int kAdds = 20000;
  ChatLog log([] { return At(1, 2); });
  log.SetMaxLines(kCap);

  std::atomic<bool> done{false};
  std::atomic<bool> started{false};
  std::atomic<long> snapshots{0};
  std::string failure;  // written by the reader only, read after join

  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      ChatLines lines = log.Snapshot();
      started.store(true, std::memory_order_release);
      ++snapshots;
      if (lines->size() > static_cast<std::size_t>(kCap)) {
        failure = "count " + std::to_string(lines->size()) + " above the cap";
        return;
      }
      long previous = -1;
      for (const std::string& line : *lines) {
        if (line.size() < 9 || line.compare(line.size() - 8, 8, " (01:02)") != 0) {
          failure = "torn line '" + line + "'";
          return;
        }
        const std::size_t cut = line.size() - 8;
        if (line.find_first_not_of("0123456789") != cut) {
          failure = "torn line '" + line + "'";
          return;
        }
        const long n = std::stol(line.substr(0, cut));
        if (previous >= 0 && n != previous + 1) {
          failure = "lines out of sequence: " + std::to_string(previous) + ", " + std::to_string(n);
          return;
        }
        previous = n;
      }
    }
  });
  while (!started.load(std::memory_order_acquire)) std::this_thread::yield();

  for (int i = 1; i <= kAdds; ++i) {
    log.AddChatLine(std::to_string(i));
    if (i % 97 == 0) log.Clear();
  }
  done.store(true, std::memory_order_release);
  reader.join();

  EXPECT_EQ(failure, "");
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_LE(log.Snapshot()->size(), static_cast<std::size_t>(kCap));
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

// Ids stay with their lines; addresses are the operator's to see; a
// deletion leaves the rest in order and tells the listener where it was.
TEST(ChatLogEntries, IdsAndAddressesStayWithTheirLinesThroughCapAndDelete) {
  ChatLog log([] { return std::tm{}; });
  log.SetMaxLines(3);
  std::vector<TChatChange::Kind> kinds;
  std::vector<std::size_t> indices;
  log.SetListener([&](const TChatChange& c) {
    kinds.push_back(c.What);
    indices.push_back(c.Index);
  });
  const auto a = log.AddChatLine("a", "10.0.0.1");
  const auto b = log.AddChatLine("b");
  const auto c = log.AddChatLine("c", "10.0.0.3");
  const auto d = log.AddChatLine("d", "10.0.0.4");  // "a" goes at the cap
  EXPECT_LT(a, b);
  EXPECT_LT(c, d);
  auto texts = [&] {
    std::string s;
    for (const TChatEntry& e : log.Entries()) s += std::to_string(e.Id) + "|" + e.Address + "|" + e.Text + ";";
    return s;
  };
  const std::string sb = std::to_string(b), sc = std::to_string(c), sd = std::to_string(d);
  EXPECT_EQ(texts(), sb + "||b (00:00);" + sc + "|10.0.0.3|c (00:00);" + sd + "|10.0.0.4|d (00:00);");
  EXPECT_FALSE(log.Delete(a));  // gone at the cap already
  EXPECT_TRUE(log.Delete(c));
  EXPECT_FALSE(log.Delete(c));
  EXPECT_EQ(texts(), sb + "||b (00:00);" + sd + "|10.0.0.4|d (00:00);");
  EXPECT_EQ(*log.Snapshot(), (std::vector<std::string>{"b (00:00)", "d (00:00)"}));
  ASSERT_EQ(kinds.back(), TChatChange::Deleted);
  EXPECT_EQ(indices.back(), 1u);
  log.Clear();
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_GT(log.AddChatLine("e"), d);  // ids are never reused
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

// A line's parts and time travel with it to the entries and to every
// listener; subscribers hear each change after the view's listener, and
// stop hearing when their subscription goes, even from inside a call.
TEST(ChatLogSubscribers, PartsReachEveryListenerInOrderUntilUnsubscribed) {
  ChatLog log([] { return At(9, 5); });
  log.SetMaxLines(1);
  std::vector<std::string> heard;
  auto note = [&](const char* who) {
    return [&heard, who](const TChatChange& c) {
      std::string s = std::string(who) + ":" + std::to_string(static_cast<int>(c.What));
      if (c.Entry) s += ":" + c.Entry->Parts.Handle + "/" + c.Entry->Parts.Text + "/" + c.Entry->Time;
      heard.push_back(s);
    };
  };
  log.SetListener(note("view"));
  ChatLog::TSubscription first = log.Subscribe(note("first"));
  ChatLog::TSubscription second;
  second = log.Subscribe([&](const TChatChange& c) {
    note("second")(c);
    if (c.What == TChatChange::Cleared) second.Reset();  // ends itself while told
  });
  const auto id = log.AddChatLine("bob> hi", "10.0.0.1", {"bob", "hi", "Red", false});
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0].Parts.Colour, "Red");
  EXPECT_EQ(log.Entries()[0].Time, "09:05");
  EXPECT_EQ(log.Entries()[0].Id, id);
  log.AddChatLine("op", "", {"op-handle", "x", "Black", true});  // drops "bob> hi" at the cap
  EXPECT_TRUE(log.Entries()[0].Parts.Operator);
  log.Clear();
  {
    ChatLog::TSubscription moved = std::move(first);
    log.Delete(12345);  // no change: nobody is told
  }
  log.AddChatLine("late");
  EXPECT_EQ(heard, (std::vector<std::string>{"view:0:bob/hi/09:05", "first:0:bob/hi/09:05", "second:0:bob/hi/09:05",
                                             "view:0:op-handle/x/09:05", "first:0:op-handle/x/09:05",
                                             "second:0:op-handle/x/09:05", "view:2", "first:2", "second:2",
                                             "view:0://09:05"}));
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

// A run's ids may start elsewhere than 1, but only before the first line.
TEST(ChatLogIds, TheFirstIdIsSetOnlyBeforeAnyLine) {
  ChatLog log([] { return std::tm{}; });
  EXPECT_FALSE(log.SetFirstId(0));
  EXPECT_TRUE(log.SetFirstId(4172001));
  EXPECT_EQ(log.AddChatLine("a"), 4172001u);
  EXPECT_EQ(log.AddChatLine("b"), 4172002u);
  EXPECT_FALSE(log.SetFirstId(1));
  log.Clear();
  EXPECT_EQ(log.AddChatLine("c"), 4172003u);  // never reused
}

// Lines kept from earlier runs come back as they were, and this run's ids
// start above every id the earlier run gave (the file's next id, or the
// last kept line's when it names none) by kRestoredIdMargin, whatever
// lower block it was given: an id that run gave to a line it did not keep
// names no line of this one.
TEST(ChatLogIds, RestoredLinesKeepTheirIdsAndNewOnesGoAbove) {
  ChatLog log([] { return std::tm{}; });
  auto entry = [](std::uint64_t id, std::uint64_t run) {
    return TChatEntry{id, "10.0.0.9", "w> t (00:00)", {"w", "t", "Red", false}, "00:00", run};
  };
  EXPECT_FALSE(log.Restore({entry(7, 1), entry(7, 1)}));  // ids must rise
  EXPECT_FALSE(log.Restore({entry(0, 1)}));
  ASSERT_TRUE(log.Restore({entry(5, 1), entry(9001, 9001)}));
  EXPECT_FALSE(log.Restore({entry(9002, 9001)}));  // once
  constexpr std::uint64_t M = kRestoredIdMargin;
  struct Case {
    std::uint64_t Block, Next, FirstNewId;
  };
  for (const Case& k :
       {Case{3001, 0, 9002 + M}, Case{3001, 9500, 9500 + M}, Case{3001, 7, 9002 + M}, Case{9600 + M, 9500, 9600 + M}}) {
    ChatLog again([] { return std::tm{}; });
    ASSERT_TRUE(again.Restore(log.Entries(), k.Next));
    ASSERT_TRUE(again.SetFirstId(k.Block));
    EXPECT_EQ(again.NextLineId(), k.FirstNewId) << k.Block << " " << k.Next;
    EXPECT_EQ(again.AddChatLine("n"), k.FirstNewId) << k.Block << " " << k.Next;
    const std::vector<TChatEntry> all = again.Entries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].Id, 5u);
    EXPECT_EQ(all[0].Address, "10.0.0.9");
    EXPECT_EQ(all[0].Text, "w> t (00:00)");
    EXPECT_EQ(all[0].Parts.Colour, "Red");
    EXPECT_EQ(all[1].RunFirstId, 9001u);
    EXPECT_EQ(all[2].RunFirstId, k.FirstNewId);
    EXPECT_EQ(*again.Snapshot(), (std::vector<std::string>{"w> t (00:00)", "w> t (00:00)", "n (00:00)"}));
  }
  // No line kept (all deleted before the end), but ids given: still above.
  ChatLog emptied([] { return std::tm{}; });
  ASSERT_TRUE(emptied.Restore({}, 700));
  ASSERT_TRUE(emptied.SetFirstId(1));
  EXPECT_EQ(emptied.AddChatLine("n"), 700 + M);
  log.AddChatLine("x");
  EXPECT_FALSE(log.SetFirstId(100000));  // after a line of this run
}

}  // namespace
}  // namespace korimo
