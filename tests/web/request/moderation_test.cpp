// The operator's rules on the request path: who wrote what, blocked
// writers, slow mode on a clock the test moves, read-only, and markup
// served as text. A refused post is answered as any post. Every post is
// served on a worker and decided on the main thread, as in the server.
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/request/Pages.h"
#include "web/request/RoomRules.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

using Clock = TRoomRules::Clock;

// A room whose slow mode runs on `Now`, with every line's suffix " (00:00)".
class Room : public testing_support::MemoryChatHost {
 public:
  Room() : MemoryChatHost([] { return std::tm{}; }) {
    Log.SetMaxLines(1000);
    Rules = TRoomRules([this] { return Now; });
  }
  // One post from `address`, answered on a worker: the page sent back.
  // Each crosses to the main thread once, refused or not, but for a blocked
  // writer's, which its worker answers alone (`crossings` 0).
  std::string Post(const std::string& address, const std::string& body, int crossings = 1) {
    testing_support::MemoryService s(*this);
    s.Conn.SetPeer(address);
    const int before = RanOnMainThread.load();
    testing_support::OnWorker(*this, [&] {
      s.Service.AnswerRequest("POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    });
    EXPECT_EQ(RanOnMainThread.load(), before + crossings) << body;
    EXPECT_EQ(HandOffsFromWorkers.load(), RanOnMainThread.load());
    return s.Conn.Sent;
  }
  // "ADDRESS|TEXT" of each line, without its suffix.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const TChatEntry& e : Log.Entries()) out.push_back(e.Address + "|" + e.Text.substr(0, e.Text.size() - 8));
    return out;
  }
  Clock::time_point Now{};
};

using Lines = std::vector<std::string>;

TEST(Moderation, EachLineKeepsItsWritersAddressBrowsersDoNotSeeIt) {
  Room room;
  room.Post("10.0.0.2", "handle=ann&text=hi");
  room.Post("10.0.0.3", "text=anon");
  room.Log.AddChatLine("op");
  EXPECT_EQ(room.Lines(), (Lines{"10.0.0.2|ann> hi", "10.0.0.3|10.0.0.3> anon", "|op"}));
  EXPECT_EQ(*room.ChatSnapshot(), (Lines{"ann> hi (00:00)", "10.0.0.3> anon (00:00)", "op (00:00)"}));
}

TEST(Moderation, ABlockedWriterAddsNothingAndLearnsNothing) {
  Room room;
  const std::string body = "handle=eve&text=spam&color=Red";
  const std::string accepted = room.Post("10.0.0.9", body);
  ASSERT_TRUE(room.Rules.Block("10.0.0.9"));
  // The post form from empty fields, as for any refused post that echoes
  // nothing, answered before the post is read further.
  EXPECT_EQ(room.Post("10.0.0.9", body, 0), BuildPostFormPage({}));
  EXPECT_NE(accepted, BuildPostFormPage({}));
  room.Post("10.0.0.8", "handle=bob&text=ok");
  EXPECT_EQ(room.Lines(), (Lines{"10.0.0.9|eve> <font color=\"red\">spam</font>", "10.0.0.8|bob> ok"}));
  EXPECT_TRUE(room.Rules.Unblock("10.0.0.9"));
  room.Post("10.0.0.9", "handle=eve&text=sorry");
  EXPECT_EQ(room.Lines().back(), "10.0.0.9|eve> sorry");
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "010.0.0.1", "10.0.0.1 ", "a.b.c.d", "10..0.1", "1.2.3.4.5"}) {
    EXPECT_FALSE(room.Rules.Block(bad)) << bad;
  }
  EXPECT_TRUE(room.Rules.Blocked().empty());
}

TEST(Moderation, SlowModeCountsFromEachAddresssLastLine) {
  Room room;
  ASSERT_TRUE(room.Rules.SetSlowSeconds(10));
  room.Post("10.0.0.2", "text=1");
  room.Now += std::chrono::seconds(9);
  const std::string refused = room.Post("10.0.0.2", "handle=a&text=2");
  EXPECT_EQ(refused, BuildPostFormPage({"a", "2", ""}));  // answered as any post
  room.Post("10.0.0.3", "text=3");                        // another writer is not held
  room.Now += std::chrono::seconds(1);
  room.Post("10.0.0.2", "text=4");  // ten seconds after its last line
  room.Post("10.0.0.2", "text=5");  // too soon again
  EXPECT_EQ(room.Lines(), (Lines{"10.0.0.2|10.0.0.2> 1", "10.0.0.3|10.0.0.3> 3", "10.0.0.2|10.0.0.2> 4"}));
  ASSERT_TRUE(room.Rules.SetSlowSeconds(0));
  room.Post("10.0.0.2", "text=6");
  EXPECT_EQ(room.Lines().back(), "10.0.0.2|10.0.0.2> 6");
  EXPECT_FALSE(room.Rules.SetSlowSeconds(-1));
  EXPECT_FALSE(room.Rules.SetSlowSeconds(kMaxSlowSeconds + 1));
  EXPECT_EQ(room.Rules.SlowSeconds(), 0);
}

TEST(Moderation, ReadOnlyRefusesBrowsersNotTheOperator) {
  Room room;
  room.Rules.SetReadOnly(true);
  EXPECT_EQ(room.Post("10.0.0.2", "handle=a&text=x&color=Blue"), BuildPostFormPage({"a", "x", "Blue"}));
  room.Log.AddChatLine("op");
  room.Rules.SetReadOnly(false);
  room.Post("10.0.0.2", "handle=a&text=y");
  EXPECT_EQ(room.Lines(), (Lines{"|op", "10.0.0.2|a> y"}));
}

// Markup as text: the line and the post form's handle carry character
// references, the colour still works; lines posted before stay as they
// were; with markup as typed again, a post gives its bytes as ever.
TEST(Moderation, MarkupAsTextEscapesNewLinesOnly) {
  Room room;
  room.Rules.SetMarkup(TMarkup::Html);
  const std::string body = "handle=<b>\"x\"</b>&text=<script>top.location='//a?b'</script>&color=Green";
  const std::string asTyped = room.Post("10.0.0.2", body);
  room.Rules.SetMarkup(TMarkup::Text);
  const std::string asText = room.Post("10.0.0.2", body);
  room.Rules.SetMarkup(TMarkup::Html);
  EXPECT_EQ(room.Post("10.0.0.2", body), asTyped);
  const std::string handle = "&lt;b&gt;&quot;x&quot;&lt;/b&gt;";
  EXPECT_EQ(asText, BuildPostFormPage({handle, "", "Green"}));
  EXPECT_EQ(EscapeMarkup("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");  // '&' cannot come in a field
  EXPECT_EQ(
      room.Lines(),
      (Lines{"10.0.0.2|<b>\"x\"</b>> <font color=\"green\"><script>top.location='//a?b'</script></font>",
             "10.0.0.2|" + handle + "> <font color=\"green\">&lt;script&gt;top.location='//a?b'&lt;/script&gt;</font>",
             "10.0.0.2|<b>\"x\"</b>> <font color=\"green\"><script>top.location='//a?b'</script></font>"}));
}

// A Content-Length that is no number: the request is reported to the host
// and answered with nothing (no drain either), on the worker alone; but a
// blocked writer's post gets the empty post form first and reports nothing,
// and a blocked writer's GETs are served as anyone's. Each request is
// served whole (read, answered, drained) on a worker.
TEST(Moderation, BadContentLengthIsReportedUnlessABlockedWriterPosts) {
  const std::string chatView = "GET /scripts/status.cgi HTTP/1.0\r\n\r\n";
  const std::string badPost = "POST /scripts/append.cgi HTTP/1.0\r\nContent-Length: x\r\n\r\nhandle=eve&text=hi";
  const std::string badGet = "GET /scripts/status.cgi HTTP/1.0\r\nContent-Length: 1x\r\n\r\n";
  const std::string badHead = "HEAD /scripts/append.cgi HTTP/1.0\r\nContent-Length: -\r\n\r\n";
  struct Case {
    const char* Name;
    std::string Request;
    bool Blocked;
    std::string Report;  // "" when none
    bool Answered;
    bool EmptyForm;
  };
  const Case cases[] = {
      {"bad post", badPost, false, Sjis("'x' は整数ではありません"), false, false},
      {"bad post, blocked", badPost, true, "", true, true},
      {"bad HEAD to the post, blocked", badHead, true, "", true, true},
      {"bad GET, blocked", badGet, true, Sjis("'1x' は整数ではありません"), false, false},
      {"GET of the chat view, blocked", chatView, true, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Room room;
    room.Log.AddChatLine("op");
    if (c.Blocked) {
      ASSERT_TRUE(room.Rules.Block("10.0.0.9"));
    }
    testing_support::MemoryService s(room);
    s.Conn.SetPeer("10.0.0.9");
    s.Conn.Send(0, c.Request);  // and the sending side stays open
    testing_support::OnWorker(room, [&] { s.Service.Serve(); });
    const std::vector<std::string> reports = room.ClientErrors();
    EXPECT_EQ(reports, c.Report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Report});
    EXPECT_EQ(room.RanOnMainThread.load(), 0);
    EXPECT_EQ(s.Conn.Drained, c.Answered);
    if (!c.Answered) {
      EXPECT_EQ(s.Conn.Sent, "");
    } else if (c.EmptyForm) {
      EXPECT_EQ(s.Conn.Sent, BuildPostFormPage({}));
    } else {
      EXPECT_NE(s.Conn.Sent.find("op (00:00)"), std::string::npos) << s.Conn.Sent;
    }
    EXPECT_EQ(room.Lines(), (Lines{"|op"}));
  }
}

// Workers read the blocked set while the main thread changes it: each
// reads one whole copy, and a block reaches the next post at once.
TEST(Moderation, WorkersReadThePublishedBlockedSetWhileItChanges) {
  Room room;
  const TBlockedAddresses before = room.BlockedAddresses();
  ASSERT_TRUE(before && before->empty());
  ASSERT_TRUE(room.Rules.Block("10.0.0.9"));
  EXPECT_TRUE(before->empty());  // a copy taken earlier never changes
  EXPECT_EQ(*room.BlockedAddresses(), (std::set<std::string>{"10.0.0.9"}));
  EXPECT_FALSE(room.Rules.Block("10.0.0.x"));
  EXPECT_TRUE(room.Rules.Unblock("10.0.0.9"));
  EXPECT_TRUE(room.BlockedAddresses()->empty());
  constexpr int kWorkers = 4;
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  testing_support::OnWorkers(room, kWorkers + 1, [&](int i) {
    if (i == kWorkers) {
      // Toggled from the main thread, as the operator does.
      for (int n = 0; n < 200; ++n) {
        room.RunOnMainThread([&] {
          if (n % 2 == 0) {
            room.Rules.Block("10.0.0." + std::to_string(n % 250));
          } else {
            room.Rules.Unblock("10.0.0." + std::to_string((n - 1) % 250));
          }
        });
      }
      done = true;
      return;
    }
    while (!done.load()) {
      const TBlockedAddresses set = room.BlockedAddresses();
      if (set->size() > 1) ADD_FAILURE() << "a copy between two changes";
      seen.fetch_add(1);
    }
  });
  EXPECT_GT(seen.load(), 0);
  EXPECT_TRUE(room.BlockedAddresses()->empty());
}

}  // namespace
}  // namespace korimo
