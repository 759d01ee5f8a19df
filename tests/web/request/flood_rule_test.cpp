// The flood rule: at most N lines of one address in any S seconds, a
// sliding window on the rules' clock; what a post past it is answered; the
// order of the room's rules and which wait a writer is told; and the
// operator's summed report of what was held back.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "web/request/AddressNotices.h"
#include "web/request/Pages.h"
#include "web/request/RoomRules.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;

// The rules on a clock the test moves.
struct Clocked {
  TRoomRules::Clock::time_point Now = TRoomRules::Clock::time_point{} + 1h;
  TRoomRules Rules{[this] { return Now; }};

  // One browser post of `address` at the clock's time; true when it went in.
  bool Post(const std::string& address) {
    const TRuling ruling = Rules.Decide({}, address, {"bob"});
    if (ruling.Verdict != TPostVerdict::Added) return false;
    Rules.NoteAdded(address);
    return true;
  }
  int Burst(const std::string& address, int count) {
    int in = 0;
    for (int i = 0; i < count; ++i) in += Post(address) ? 1 : 0;
    return in;
  }
};

TEST(FloodRule, ABurstFromOneAddressLetsTheRuleInWhileOthersWriteOn) {
  Clocked c;
  ASSERT_TRUE(c.Rules.SetFlood({kDefaultFloodLines, kDefaultFloodSeconds}));
  EXPECT_EQ(c.Burst("10.0.0.1", 20), 8);
  // Another address has its own window.
  EXPECT_EQ(c.Burst("10.0.0.2", 3), 3);
  const TRuling held = c.Rules.Decide({}, "10.0.0.1", {"bob"});
  EXPECT_EQ(held.Verdict, TPostVerdict::Flood);
  EXPECT_EQ(held.WaitSeconds, 10);
  c.Now += 9500ms;
  EXPECT_EQ(c.Rules.Decide({}, "10.0.0.1", {"bob"}).WaitSeconds, 1);  // half a second is a whole one
  c.Now += 500ms;
  EXPECT_TRUE(c.Post("10.0.0.1"));
}

TEST(FloodRule, OneMoreLineGoesInOnceTheWindowHasPassed) {
  Clocked c;
  ASSERT_TRUE(c.Rules.SetFlood(*FloodRuleFromText("3/2")));
  EXPECT_EQ(c.Burst("10.0.0.1", 2), 2);
  c.Now += 1s;
  EXPECT_EQ(c.Burst("10.0.0.1", 3), 1);
  c.Now += 999ms;
  EXPECT_FALSE(c.Post("10.0.0.1"));
  // The first two have left the window; the third has not.
  c.Now += 1ms;
  EXPECT_EQ(c.Burst("10.0.0.1", 3), 2);
}

// 1 line, then 8 just before the window's end (7 go in), then 8 just after
// it (1 goes in, as the first line left the window): neither fixed buckets
// (which would let 8 in after the boundary) nor a refilling bucket (which
// would let more in than the window's count) pass this.
TEST(FloodRule, TheWindowSlides) {
  Clocked c;
  ASSERT_TRUE(c.Rules.SetFlood({8, 10}));
  EXPECT_EQ(c.Burst("10.0.0.1", 1), 1);
  c.Now += 9900ms;
  EXPECT_EQ(c.Burst("10.0.0.1", 8), 7);
  c.Now += 200ms;
  EXPECT_EQ(c.Burst("10.0.0.1", 8), 1);
}

TEST(FloodRule, OffLetsEverythingInAndTheTextReadsOnlyItsForms) {
  Clocked c;
  EXPECT_FALSE(c.Rules.Flood().On());  // the rules alone start without it
  EXPECT_EQ(c.Burst("10.0.0.1", 200), 200);

  struct Case {
    const char* Text;
    std::optional<TFloodRule> Rule;
  };
  const Case cases[] = {
      {"8/10", TFloodRule{8, 10}}, {"1/1", TFloodRule{1, 1}}, {"100/3600", TFloodRule{100, 3600}},
      {"off", TFloodRule{}},       {"0/10", std::nullopt},    {"101/10", std::nullopt},
      {"8/0", std::nullopt},       {"8/3601", std::nullopt},  {"8", std::nullopt},
      {"8/", std::nullopt},        {"/10", std::nullopt},     {"-1/10", std::nullopt},
      {" 8/10", std::nullopt},     {"8/10s", std::nullopt},   {"OFF", std::nullopt},
      {"", std::nullopt},          {"8/10/1", std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(FloodRuleFromText(k.Text), k.Rule) << k.Text;
    if (k.Rule) {
      EXPECT_EQ(FloodRuleText(*k.Rule), k.Text);
    }
  }
  EXPECT_FALSE(c.Rules.SetFlood({0, 5}));
  EXPECT_FALSE(c.Rules.SetFlood({5, 0}));
  EXPECT_FALSE(c.Rules.Flood().On());
}

TEST(FloodRule, TheRulesDecideInOrderAndNameTheLongerWait) {
  Clocked c;
  ASSERT_TRUE(c.Rules.SetFlood({2, 60}));
  ASSERT_TRUE(c.Rules.SetSlowSeconds(5));
  EXPECT_TRUE(c.Post("10.0.0.1"));
  // Only slow mode refuses.
  EXPECT_EQ(c.Rules.Decide({}, "10.0.0.1", {"bob"}).Verdict, TPostVerdict::Slow);
  c.Now += 5s;
  EXPECT_TRUE(c.Post("10.0.0.1"));
  // Both refuse: slow's 5 s against the flood's 55 s.
  TRuling both = c.Rules.Decide({}, "10.0.0.1", {"bob"});
  EXPECT_EQ(both.Verdict, TPostVerdict::Flood);
  EXPECT_EQ(both.WaitSeconds, 55);
  ASSERT_TRUE(c.Rules.SetSlowSeconds(600));
  both = c.Rules.Decide({}, "10.0.0.1", {"bob"});
  EXPECT_EQ(both.Verdict, TPostVerdict::Slow);
  EXPECT_EQ(both.WaitSeconds, 600);
  // The operator's name comes before both, read-only before it, blocked
  // before that, and a post of another site first of all.
  EXPECT_EQ(c.Rules.Decide({}, "10.0.0.1", {"管理者"}).Verdict, TPostVerdict::Name);
  c.Rules.SetReadOnly(true);
  EXPECT_EQ(c.Rules.Decide({}, "10.0.0.1", {"管理者"}).Verdict, TPostVerdict::ReadOnly);
  ASSERT_TRUE(c.Rules.Block("10.0.0.1"));
  EXPECT_EQ(c.Rules.Decide({}, "10.0.0.1", {"管理者"}).Verdict, TPostVerdict::Blocked);
  TPostSource elsewhere;
  elsewhere.Origins = {"http://evil.example"};
  elsewhere.Hosts = {"127.0.0.1"};
  EXPECT_EQ(c.Rules.Decide(elsewhere, "10.0.0.1", {"bob"}).Verdict, TPostVerdict::CrossSite);
}

TEST(FloodRule, WhatWasHeldBackIsReportedSummedAtMostOnceAMinute) {
  Clocked c;
  const std::string remedy = " held back by the flood rule (if many share this address: /flood off)";
  EXPECT_EQ(c.Rules.NoteHeldBack("127.0.0.41"), "127.0.0.41: 1 line" + remedy);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(c.Rules.NoteHeldBack("127.0.0.41"), std::nullopt);
  // Another address is reported on its own.
  EXPECT_EQ(c.Rules.NoteHeldBack("127.0.0.42"), "127.0.0.42: 1 line" + remedy);
  c.Now += std::chrono::milliseconds(kHeldBackReportMs);
  EXPECT_EQ(c.Rules.NoteHeldBack("127.0.0.41"), "127.0.0.41: 12 lines" + remedy);
}

// The operator's notices of an address keep at most their bound of
// addresses: those with nothing untold whose interval has passed go first,
// then the one told longest ago, which is told afresh when it comes back.
TEST(AddressNotices, TellEachAddressOnceAnIntervalAndKeepTheirBound) {
  using Clock = TAddressNotices::Clock;
  TAddressNotices notices(60s, 2);
  Clock::time_point t{};
  EXPECT_EQ(notices.Note("a", t), 1);
  EXPECT_EQ(notices.Note("b", t + 1s), 1);
  EXPECT_EQ(notices.Note("a", t + 2s), 0);   // within a's interval: counted
  EXPECT_EQ(notices.Note("c", t + 3s), 1);   // full: a, told longest ago, goes with its untold one
  EXPECT_EQ(notices.Note("a", t + 5s), 1);   // a afresh; b, told longest ago now, goes
  EXPECT_EQ(notices.Note("c", t + 6s), 0);   // c stayed
  EXPECT_EQ(notices.Note("c", t + 64s), 2);  // c's interval passed: both of its since
  // Past its interval with nothing untold, a makes room before c, told
  // later but within its interval.
  EXPECT_EQ(notices.Note("d", t + 100s), 1);
  EXPECT_EQ(notices.Note("c", t + 101s), 0);
  EXPECT_EQ(notices.Note("a", t + 102s), 1);
}

TEST(FloodRule, PerAddressTimesStayBounded) {
  Clocked c;
  ASSERT_TRUE(c.Rules.SetFlood({1, 10}));
  // A crowd of addresses, each once: those whose line left the window are
  // dropped as the map fills, and the rule still holds for the newest.
  auto address = [](std::size_t i) {
    return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
  };
  const std::size_t last = 3 * kMaxSlowAddresses - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    if (i % kMaxSlowAddresses == 0) c.Now += 11s;
    ASSERT_TRUE(c.Post(address(i))) << i;
  }
  EXPECT_FALSE(c.Post(address(last)));  // posted in this window: still counted
  EXPECT_TRUE(c.Post(address(0)));      // its line left the window long ago
}

// Through the service: say.cgi's answer, the form's, and the operator's
// report.
class Host : public testing_support::MemoryChatHost {
 public:
  Host() : MemoryChatHost([] { return std::tm{}; }) { Rules.SetFlood({2, 10}); }
};

using testing_support::FormPost;

// What the service answered, without its head.
std::string Serve(Host& host, const std::string& request) {
  const std::string sent = testing_support::ServeOnWorker(host, request);
  return sent.substr(sent.find("\r\n\r\n") + 4);
}

TEST(FloodRule, PastItSayAnswersFloodAndTheFormAnswersAsIfItWentIn) {
  Host host;
  EXPECT_EQ(Serve(host, FormPost("/scripts/say.cgi", "handle=bob&text=1")), "{\"id\":1}");
  EXPECT_EQ(Serve(host, FormPost("/scripts/append.cgi", "handle=bob&text=2&color=Red")),
            BuildPostFormPage({"bob", "", "Red"}).substr(BuildPostFormPage({"bob", "", "Red"}).find("\r\n\r\n") + 4));
  EXPECT_EQ(Serve(host, FormPost("/scripts/say.cgi", "handle=bob&text=3")),
            "{\"id\":null,\"reason\":\"flood\",\"wait\":10}");
  const std::string form = BuildPostFormPage({"bob", "", "Red"});
  EXPECT_EQ(Serve(host, FormPost("/scripts/append.cgi", "handle=bob&text=4&color=Red")),
            form.substr(form.find("\r\n\r\n") + 4));
  EXPECT_EQ(host.Log.Entries().size(), 2u);
  // One report for the address, at once; the next is summed.
  EXPECT_EQ(host.ClientErrors(),
            std::vector<std::string>{"127.0.0.1: 1 line held back by the flood rule (if many share this address: "
                                     "/flood off)"});
}

}  // namespace
}  // namespace korimo
