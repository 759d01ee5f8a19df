// The published events as the loop holds them (TEventWindow): numbers and
// byte positions that stay right as the front is let go of, and a stream's
// cursor over them (TStreamCursor): what one send gathers, where a partial
// send leaves it, and what a resync keeps.
#include "net/loop/EventWindow.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <string>
#include <vector>

#include "net/loop/StreamCursor.h"

namespace korimo {
namespace {

TSharedPiece Piece(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEventWindow WindowOf(uint64_t base, const std::vector<std::string>& events) {
  TEventWindow w(base);
  for (const std::string& e : events) w.Append(Piece(e));
  return w;
}

// What one send of at most `max` pieces would carry.
std::string Gathered(const TStreamCursor& c, const TEventWindow& w, int max = 64) {
  std::vector<iovec> pieces(static_cast<std::size_t>(max));
  const int n = c.Gather(w, pieces.data(), max);
  std::string out;
  for (int i = 0; i < n; ++i) out.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  return out;
}

// Sends `bytes` at a time until nothing is due; what went, in order.
std::string Drain(TStreamCursor& c, const TEventWindow& w, std::size_t bytes) {
  std::string out;
  while (c.Due(w)) {
    const std::string due = Gathered(c, w);
    if (due.empty()) {
      c.SkipToEnd(w);
      break;
    }
    const std::size_t take = std::min(bytes, due.size());
    out += due.substr(0, take);
    c.Advance(w, take);
  }
  return out;
}

TEST(EventWindow, NumbersAndPositionsSurviveTrimming) {
  TEventWindow w = WindowOf(7, {"ab", "cde", "", "fghi"});
  EXPECT_EQ(w.Base(), 7u);
  EXPECT_EQ(w.End(), 11u);
  EXPECT_EQ(w.EndBytes(), 9u);
  struct Case {
    uint64_t Event;
    std::size_t Offset;
    uint64_t Position;
  };
  const Case positions[] = {{7, 0, 0}, {7, 1, 1}, {8, 0, 2}, {9, 0, 5}, {10, 0, 5}, {10, 3, 8}, {11, 0, 9}};
  for (const Case& c : positions) {
    EXPECT_EQ(w.Position(c.Event, c.Offset), c.Position) << c.Event << "+" << c.Offset;
    EXPECT_EQ(w.BytesAfter(c.Event, c.Offset), 9u - c.Position) << c.Event << "+" << c.Offset;
  }

  // The front goes; what stays keeps its number and position, and new
  // events go on from both.
  EXPECT_EQ(w.TrimTo(9), 2u);
  EXPECT_EQ(w.Base(), 9u);
  EXPECT_EQ(w.Size(), 2u);
  EXPECT_EQ(*w.At(10), "fghi");
  EXPECT_EQ(w.Position(10, 1), 6u);
  w.Append(Piece("jk"));
  EXPECT_EQ(w.End(), 12u);
  EXPECT_EQ(w.Position(11, 0), 9u);
  EXPECT_EQ(w.EndBytes(), 11u);
  EXPECT_EQ(w.BytesAfter(10, 0), 6u);
}

TEST(EventWindow, TrimmingStaysWithinTheWindow) {
  struct Case {
    uint64_t KeepFrom;
    uint64_t Dropped;
    uint64_t Base;
  };
  const Case cases[] = {{3, 0, 5}, {5, 0, 5}, {6, 1, 6}, {8, 3, 8}, {100, 3, 8}};
  for (const Case& c : cases) {
    TEventWindow w = WindowOf(5, {"a", "b", "c"});
    EXPECT_EQ(w.TrimTo(c.KeepFrom), c.Dropped) << c.KeepFrom;
    EXPECT_EQ(w.Base(), c.Base) << c.KeepFrom;
    EXPECT_EQ(w.End(), 8u) << c.KeepFrom;
    EXPECT_EQ(w.EndBytes(), 3u) << c.KeepFrom;
  }
}

TEST(StreamCursor, SendsHeadOpeningThenEventsWhateverTheSendSize) {
  const TEventWindow w = WindowOf(0, {"E1;", "", "E2;"});
  auto room = std::make_shared<const std::vector<TSharedPiece>>(
      std::vector<TSharedPiece>{Piece("skip;"), Piece("L1;"), Piece(""), Piece("L2;")});
  for (std::size_t bytes : {1u, 2u, 5u, 100u}) {
    TStreamCursor c(OwnRun("HEAD;"), {TRunPart{room, 1, 4}, OwnRun("")}, 0);
    EXPECT_EQ(Drain(c, w, bytes), "HEAD;L1;L2;E1;E2;") << bytes;
    EXPECT_FALSE(c.Due(w));
    EXPECT_EQ(c.Next(), 3u);
  }
  // A send of few pieces: the first ones only.
  TStreamCursor c(OwnRun("HEAD;"), {TRunPart{room, 1, 4}}, 0);
  EXPECT_EQ(Gathered(c, w, 2), "HEAD;L1;");
  // Only empty pieces due: nothing to gather.
  const TEventWindow empty = WindowOf(4, {""});
  TStreamCursor idle(TRunPart{}, {OwnRun("")}, 4);
  EXPECT_TRUE(idle.Due(empty));
  EXPECT_EQ(Gathered(idle, empty), "");
}

TEST(StreamCursor, CountsWhatWaitsPastTheHeadAndThePieceBegun) {
  const TEventWindow w = WindowOf(0, {"12345", "678"});
  struct Case {
    const char* Name;
    std::size_t Sent;  // bytes written before counting
    std::size_t Replaceable;
  };
  // Head "HH" (never counted), opening "oooo", events "12345" "678".
  const Case cases[] = {
      {"nothing sent", 0, 12},  // the opening and both events
      {"head begun", 1, 12},    // the head is not counted
      {"opening begun", 3, 8},  // the rest of the piece begun is not counted
      {"event begun", 8, 3},    // the rest of "12345" is not; "678" is
      {"all sent", 14, 0},
  };
  for (const Case& c : cases) {
    TStreamCursor cursor(OwnRun("HH"), {OwnRun("oooo")}, 0);
    cursor.Advance(w, c.Sent);
    EXPECT_EQ(cursor.Replaceable(w), c.Replaceable) << c.Name;
  }
}

TEST(StreamCursor, ResyncFinishesTheHeadOrThePieceBegunFirst) {
  const TEventWindow w = WindowOf(0, {"12345", "678"});
  auto resync = std::make_shared<const std::vector<TSharedPiece>>(std::vector<TSharedPiece>{Piece("R;")});
  struct Case {
    const char* Name;
    std::size_t Sent;
    std::string Rest;  // what it is sent after the resync
  };
  const Case cases[] = {
      {"in its head", 1, "HR;"},   {"head done", 2, "R;"},       {"in its opening", 4, "ooR;"},
      {"in an event", 8, "345R;"}, {"between events", 11, "R;"},
  };
  for (const Case& c : cases) {
    TStreamCursor cursor(OwnRun("HH"), {OwnRun("oooo")}, 0);
    cursor.Advance(w, c.Sent);
    cursor.Resync(w, resync, 2);
    EXPECT_EQ(cursor.Next(), w.End()) << c.Name;
    EXPECT_EQ(Drain(cursor, w, 1), c.Rest) << c.Name;
  }
}

}  // namespace
}  // namespace korimo
