// The chat as events: what a new stream is sent, what each change of the
// log publishes, in order, and the replay after a reconnection.
#include "web/live/LiveFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Limits.h"
#include "base/SysUtils.h"

namespace korimo {
namespace {

std::tm Noon() {
  std::tm t{};
  t.tm_hour = 12;
  t.tm_min = 5;
  return t;
}

std::string Joined(const TLiveFeed::TRun& run, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < run->size(); ++i) out += *(*run)[i];
  return out;
}

struct Room {
  ChatLog Log{Noon};
  std::vector<std::string> Published;
  std::vector<std::string> Resyncs;  // the room as each change left it
  TLiveFeed Feed{Log, [this](std::vector<TLiveFeed::TPiece> events, TLiveFeed::TRun resync) {
                   for (const auto& e : events) Published.push_back(*e);
                   Resyncs.push_back(Joined(resync));
                 }};

  std::uint64_t Say(const std::string& handle, const std::string& text, const std::string& colour = "Black") {
    return Log.AddChatLine(handle + "> " + text, "10.0.0.1", {handle, text, colour, false});
  }
};

std::string Line(std::uint64_t id, const std::string& handle, const std::string& text,
                 const std::string& colour = "Black", bool op = false) {
  return "event: line\nid: " + std::to_string(id) + "\ndata: {\"id\":" + std::to_string(id) +
         ",\"time\":\"12:05\",\"handle\":\"" + handle + "\",\"text\":\"" + text + "\",\"color\":\"" + colour +
         "\",\"operator\":" + (op ? "true" : "false") + "}\n\n";
}
std::string Delete(std::uint64_t id) { return "event: delete\ndata: {\"id\":" + std::to_string(id) + "}\n\n"; }
const std::string kClear = "event: clear\ndata: {}\n\n";
const std::string kResync = "event: clear\nid:\ndata: {\"resync\":true}\n\n";
const std::string kSettings = "event: settings\ndata: {\"refresh\":5,\"readonly\":false,\"slow\":0}\n\n";

TEST(LiveFeed, ChangesBecomeEventsInTheirOrderWithTheCapsDropFirst) {
  Room room;
  room.Log.SetMaxLines(2);
  const auto a = room.Say("bob", "Tom & Jerry <b>\"x\"</b>", "Red");
  // Shift-JIS in, UTF-8 out; the operator's line names the operator and no
  // colour, whatever its parts say.
  const auto b = room.Log.AddChatLine("op", "", {Sjis("誰か"), Sjis("こんにちは"), "Blue", true});
  const auto c = room.Say("eve", "third");  // drops the oldest at the cap
  room.Log.Delete(b);
  room.Log.Clear();
  room.Feed.SetSettings({30, true, 10});
  room.Feed.SetSettings({30, true, 10});  // no change: nothing told
  EXPECT_EQ(room.Published,
            (std::vector<std::string>{Line(a, "bob", "Tom & Jerry <b>\\\"x\\\"</b>", "Red"),
                                      Line(b, "管理者", "こんにちは", "Black", true), Delete(a),
                                      Line(c, "eve", "third"), Delete(b), kClear,
                                      "event: settings\ndata: {\"refresh\":30,\"readonly\":true,\"slow\":10}\n\n"}));
}

TEST(LiveFeed, OpeningReplaysWhatAReconnectingStreamMissed) {
  Room room;
  const auto a = room.Say("a", "1");
  const auto b = room.Say("b", "2");
  const auto c = room.Say("c", "3");
  const auto d = room.Say("d", "4");
  room.Log.Delete(b);
  struct Case {
    std::string LastEventId;
    std::string Expected;
  };
  const std::string all = Line(a, "a", "1") + Line(c, "c", "3") + Line(d, "d", "4");
  const Case cases[] = {
      {"", all + kSettings},
      // Seen up to c: b went meanwhile, d is new.
      {std::to_string(c), Delete(b) + Line(d, "d", "4") + kSettings},
      {std::to_string(d), Delete(b) + kSettings},
      {std::to_string(a), Line(c, "c", "3") + Line(d, "d", "4") + kSettings},
      // Gone, never seen, not a number: start again from a clear.
      {std::to_string(b), kClear + all + kSettings},
      {"999", kClear + all + kSettings},
      {"x", kClear + all + kSettings},
      {"-1", kClear + all + kSettings},
      {" 3", kClear + all + kSettings},
      {"99999999999999999999999", kClear + all + kSettings},
  };
  for (const Case& k : cases) EXPECT_EQ(room.Feed.Opening(k.LastEventId), k.Expected) << "'" << k.LastEventId << "'";
  room.Log.Clear();
  EXPECT_EQ(room.Feed.Opening(std::to_string(d)), kClear + kSettings);
}

TEST(LiveFeed, EachChangeComesWithTheRoomAsItLeftItAndOpeningsShareIt) {
  Room room;
  room.Log.SetMaxLines(2);
  const auto a = room.Say("a", "1");
  const auto b = room.Say("b", "2");
  const auto c = room.Say("c", "3");  // a goes at the cap: one change, two events
  room.Log.Delete(b);
  room.Feed.SetSettings({9, false, 0});
  room.Log.Clear();
  const std::string nine = "event: settings\ndata: {\"refresh\":9,\"readonly\":false,\"slow\":0}\n\n";
  EXPECT_EQ(room.Resyncs, (std::vector<std::string>{
                              kResync + Line(a, "a", "1") + kSettings,
                              kResync + Line(a, "a", "1") + Line(b, "b", "2") + kSettings,
                              kResync + Line(b, "b", "2") + Line(c, "c", "3") + kSettings,
                              kResync + Line(c, "c", "3") + kSettings,
                              kResync + Line(c, "c", "3") + nine,
                              kResync + nine,
                          }));
  EXPECT_EQ(room.Published.size(), 7u);  // a, b, delete a + c, delete b, settings, clear

  // Every opening is parts of the one room: the same pieces, not copies;
  // only a returning page's deletes are its own.
  const auto d = room.Say("d", "4");
  const auto e = room.Say("e", "5");
  const TLiveFeed::TRun now = room.Feed.Resync();
  room.Log.SetMaxLines(20);
  const auto f = room.Say("f", "6");
  room.Log.Delete(e);
  const TLiveFeed::TRun latest = room.Feed.Resync();
  EXPECT_NE(now, latest);
  for (const std::string& id : std::vector<std::string>{"", "x", std::to_string(d), std::to_string(f)}) {
    const TLiveFeed::TOpening opening = room.Feed.OpeningParts(id);
    EXPECT_EQ(opening.Resync, latest) << id;
    for (const TLiveFeed::TPart& part : opening.Parts) {
      if (part.Run == latest) continue;
      // A clear, or the deletes of one page: a few bytes.
      ASSERT_EQ(part.To - part.From, 1u) << id;
      EXPECT_LE((*part.Run)[part.From]->size(), 64u) << id;
    }
  }
  EXPECT_EQ(room.Feed.Opening(std::to_string(d)), Line(f, "f", "6") + nine);
  EXPECT_EQ(room.Feed.Opening(std::to_string(f)), Delete(e) + nine);
  EXPECT_EQ(Joined(latest, 1), room.Feed.Opening(""));
}

TEST(LiveFeed, APageThatMissedTooManyDeletionsStartsAgainFromAClear) {
  Room room;
  room.Log.SetMaxLines(1000);
  const auto first = room.Say("a", "first");
  std::vector<std::uint64_t> gone;
  for (std::size_t i = 0; i <= kMaxLiveGapDeletes; ++i) gone.push_back(room.Say("x", "gone"));
  const auto seen = room.Say("b", "seen");
  const auto last = room.Say("c", "last");
  // At the limit, deletes; one past it, a clear and every line.
  for (std::size_t i = 1; i < gone.size(); ++i) room.Log.Delete(gone[i]);
  std::string deletes;
  for (std::size_t i = 1; i < gone.size(); ++i) deletes += Delete(gone[i]);
  EXPECT_EQ(room.Feed.Opening(std::to_string(seen)), deletes + Line(last, "c", "last") + kSettings);
  room.Log.Delete(gone[0]);
  EXPECT_EQ(room.Feed.Opening(std::to_string(seen)),
            kClear + Line(first, "a", "first") + Line(seen, "b", "seen") + Line(last, "c", "last") + kSettings);
}

// A room kept across restarts: lines of two earlier runs (ids in blocks
// far apart, one line of each deleted before its run ended), then this
// run's. A page that comes back gets the deletes of its own run's gaps and
// the lines after its last one; the millions of ids between the runs'
// blocks were never given, are not walked and send no delete.
TEST(LiveFeed, APageBackAfterARestartGetsOnlyWhatItMissed) {
  ChatLog log(Noon);
  auto kept = [](std::uint64_t id, std::uint64_t run, const std::string& text) {
    return TChatEntry{id, "10.0.0.1", "k> " + text + " (12:05)", {"k", text, "Black", false}, "12:05", run};
  };
  // Run 1001: 1001, (1002 deleted), 1003. Run 5000001: 5000001, (5000002
  // deleted), 5000003.
  ASSERT_TRUE(log.Restore(
      {kept(1001, 1001, "a"), kept(1003, 1001, "c"), kept(5000001, 5000001, "d"), kept(5000003, 5000001, "f")}));
  // This run's block lies below the kept ids: its lines go above them, past
  // the margin kept for ids the last run may have given after its last write.
  ASSERT_TRUE(log.SetFirstId(3001));
  std::vector<std::string> published;
  TLiveFeed feed(log, [&](std::vector<TLiveFeed::TPiece> events, TLiveFeed::TRun) {
    for (const auto& e : events) published.push_back(*e);
  });
  const auto g = log.AddChatLine("k> g", "10.0.0.1", {"k", "g", "Black", false});
  const auto h = log.AddChatLine("k> h", "10.0.0.1", {"k", "h", "Black", false});
  const auto i = log.AddChatLine("k> i", "10.0.0.1", {"k", "i", "Black", false});
  EXPECT_EQ(g, 5000004u + kRestoredIdMargin);
  log.Delete(h);
  const std::string d = Line(5000001, "k", "d"), f = Line(5000003, "k", "f"), last = Line(i, "k", "i");
  struct Case {
    std::uint64_t LastEventId;
    std::string Expected;
  };
  const Case cases[] = {
      // Seen up to the first run's last line: its gap, then the rest.
      {1003, Delete(1002) + d + f + Line(g, "k", "g") + last + kSettings},
      // Seen up to the second run's first line: the first run's gap only.
      {5000001, Delete(1002) + f + Line(g, "k", "g") + last + kSettings},
      // Seen this run's first line, before the restart's deletes were told.
      {g, Delete(1002) + Delete(5000002) + last + kSettings},
      // Seen everything: this run's delete too.
      {i, Delete(1002) + Delete(5000002) + Delete(h) + kSettings},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(feed.Opening(std::to_string(k.LastEventId)), k.Expected) << k.LastEventId;
  }
}

TEST(LiveFeed, FollowsALogThatAlreadyHasLinesAndStopsWhenGone) {
  ChatLog log(Noon);
  const auto a = log.AddChatLine("x> y", "10.0.0.2", {"x", "y", "Green", false});
  std::vector<std::string> published;
  {
    TLiveFeed feed(log,
                   [&](std::vector<TLiveFeed::TPiece> events, TLiveFeed::TRun) { published.push_back(*events.at(0)); },
                   {7, false, 0});
    EXPECT_EQ(feed.Opening(""),
              Line(a, "x", "y", "Green") + "event: settings\ndata: {\"refresh\":7,\"readonly\":false,\"slow\":0}\n\n");
  }
  log.AddChatLine("after");
  EXPECT_TRUE(published.empty());
}

TEST(LiveFeed, RefreshSecondsFromTheFieldsText) {
  const std::pair<const char*, int> cases[] = {{"5", 5}, {"10", 10}, {"0", 1},    {"-3", 1}, {"99999", 3600},
                                               {"", 5},  {"abc", 5}, {"$10", 16}, {" 7", 7}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(LiveRefreshSeconds(text), seconds) << "'" << text << "'";
}

TEST(LiveFeed, TextThatIsNoShiftJisStillMakesAnEvent) {
  Room room;
  room.Say("\x82", "\xff\xfe");
  ASSERT_EQ(room.Published.size(), 1u);
  EXPECT_NE(room.Published[0].find("\"handle\":\""), std::string::npos);
  EXPECT_EQ(room.Published[0].substr(room.Published[0].size() - 2), "\n\n");
}

}  // namespace
}  // namespace korimo
