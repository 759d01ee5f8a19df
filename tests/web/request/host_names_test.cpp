// The names the server answers to: a request under any other name (a page
// of another site that had its own name resolve to this machine) gets the
// refusal and nothing else, whether it reads or posts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/request/HostNames.h"
#include "web/request/Pages.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

// A fixed clock (every suffix " (00:00)"), one line already in the chat,
// the machine named "testbox.lan" and "chat.example" given as an option.
class Host : public testing_support::MemoryChatHost {
 public:
  // The line "before" is already in the chat, so a refused post shows as a chat still holding that
  // one line and an admitted post as one more line after it.
  Host() : MemoryChatHost([] { return std::tm{}; }) {
    Names = THostNames("testbox.lan", {"chat.example"});
    Log.AddChatLine("before");
  }
};

struct Answer {
  std::string Sent;
  std::vector<std::string> Lines;
  int HandOffs = 0;
};

// Each request gets a fresh Host, so no case sees the chat lines or hand-offs of another. The
// request is answered on a worker, as in the server, and the chat is copied only after the worker
// has returned.
Answer Serve(const std::string& request) {
  Host host;
  testing_support::MemoryService s(host);
  testing_support::OnWorker(host, [&] { s.Service.AnswerRequest(request); });
  Answer a{s.Conn.Sent, {}, host.HandOffsFromWorkers.load()};
  for (const std::string& line : *host.ChatSnapshot()) a.Lines.push_back(line);
  return a;
}

// Headers are written exactly as given, so a malformed one such as "Host : x" reaches the server
// unchanged. Content-Type and Content-Length are added only when there is a body; for
// "handle=bob&text=hi" the length is 18.
std::string Request(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                    const std::string& body) {
  std::string r = method + " " + path + " HTTP/1.0\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  if (!body.empty()) {
    r += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

// Both tests below run every case, so one table decides reads and posts alike.
struct HostCase {
  std::vector<std::string> Headers;
  const char* Refused;  // the name the refusal shows; nullptr: admitted
};

// A refusal shows the name with its port dropped and its case kept. ":8080" is refused with an
// empty name, while an empty Host is admitted. Any request with a second Host line is refused,
// even when both lines name this server.
const HostCase kHostCases[] = {
    // Admitted.
    {{}, nullptr},  // HTTP/1.0 clients send no Host
    {{"Host: "}, nullptr},
    {{"Host: 192.168.1.5"}, nullptr},
    {{"Host: 192.168.1.5:8080"}, nullptr},
    {{"Host: 127.0.0.1."}, nullptr},
    {{"Host: [::1]"}, nullptr},
    {{"Host: [::1]:8080"}, nullptr},
    {{"Host: [fe80::1:2]:80"}, nullptr},
    {{"Host: chatbox"}, nullptr},
    {{"Host: localhost:8080"}, nullptr},
    {{"Host: localhost."}, nullptr},
    {{"Host: testbox.lan"}, nullptr},
    {{"Host: testbox.lan.:8080"}, nullptr},
    {{"Host: TestBox.LAN"}, nullptr},
    {{"host: testbox.local"}, nullptr},
    {{"HOST: testbox.lan.local:8080"}, nullptr},
    {{"Host: Chat.Example:8080"}, nullptr},
    {{"Host: chat.example."}, nullptr},
    {{"Hostname: evil.example"}, nullptr},  // another header
    {{"X-Forwarded-Host: evil.example"}, nullptr},
    // Refused.
    {{"Host: evil.example"}, "evil.example"},
    {{"Host: evil.example:8080"}, "evil.example"},
    {{"Host: EVIL.example"}, "EVIL.example"},
    {{"Host: testbox.lan.evil.example"}, "testbox.lan.evil.example"},
    {{"Host: 127.0.0.1.evil.example"}, "127.0.0.1.evil.example"},
    {{"Host: other.local"}, "other.local"},
    {{"Host: chat.example.com"}, "chat.example.com"},
    {{"Host: 1.2.3"}, "1.2.3"},
    {{"Host: testbox.lan.."}, "testbox.lan.."},
    {{"Host: [evil.example]"}, "[evil.example]"},
    {{"Host: [::1"}, "[::1"},
    {{"Host: :8080"}, ""},
    {{"Host: 127.0.0.1:80@evil.example"}, "127.0.0.1:80@evil.example"},
    {{"Host : evil.example"}, "evil.example"},  // a blank before the colon
    {{"Host: 127.0.0.1", "Host: 127.0.0.1"}, "127.0.0.1"},
    {{"Host: testbox.lan", "Host: evil.example"}, "evil.example"},
    {{"Host: ", "Host: localhost"}, ""},
    {{"Hostname: x", "Host: evil.example"}, "evil.example"},
};

TEST(HostNames, TheChatViewIsServedOnlyUnderTheServersNames) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(testing::PrintToString(c.Headers));
    const Answer a = Serve(Request("GET", "/scripts/status.cgi", c.Headers, ""));
    if (c.Refused) {
      // The whole answer is compared with the refusal page, so nothing may be sent before it or
      // after it.
      EXPECT_EQ(a.Sent, HostRefusedPage(c.Refused));
    } else {
      EXPECT_EQ(a.Sent, BuildChatViewPage({"before (00:00)"}, "5"));
    }
  }
}

// A refused post must never be handed from the worker to the main thread. An admitted one adds
// "bob> hi (00:00)" and gets the form back with the handle kept.
TEST(HostNames, APostUnderAnotherNameAddsNothingAndIsNotHandedOver) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE(testing::PrintToString(c.Headers));
    const Answer a = Serve(Request("POST", "/scripts/append.cgi", c.Headers, "handle=bob&text=hi"));
    if (c.Refused) {
      EXPECT_EQ(a.Sent, HostRefusedPage(c.Refused));
      EXPECT_EQ(a.HandOffs, 0);
      EXPECT_EQ(a.Lines, std::vector<std::string>{"before (00:00)"});
    } else {
      EXPECT_EQ(a.Sent, BuildPostFormPage({"bob", "hi", ""}));
      EXPECT_EQ(a.Lines, (std::vector<std::string>{"before (00:00)", "bob> hi (00:00)"}));
    }
  }
}

// What the refusal looks at: the request's own Host, nothing it would be
// parsed into; a refused request leaves no parsed command behind.
TEST(HostNames, ARefusedRequestLeavesNoCommandAndSendsOnlyTheRefusal) {
  Host host;
  testing_support::MemoryService s(host);
  // The path is set beforehand so that clearing it shows up: a stale path left over from an
  // earlier request would fail the check below.
  s.Command.Path = "\\left\\over";
  // CloseSending(0) ends the client's side straight after the request, so Serve reads the request
  // whole and then answers it.
  s.Conn.Send(0, Request("GET", "/index.html", {"Host: evil.example:8080"}, "")).CloseSending(0);
  s.Service.Serve();
  EXPECT_EQ(s.Conn.Sent, HostRefusedPage("evil.example"));
  // The refusal goes out in a single send.
  EXPECT_EQ(s.Conn.SendCalls, 1);
  EXPECT_EQ(s.Command.Path, "");
  EXPECT_EQ(s.Command.Method, "");
}

TEST(HostNames, WithoutAMachineNameOnlyLiteralsDotlessAndGivenNamesPass) {
  // With no machine name, an address literal or a dotless name passes. Any dotted name fails
  // unless it is given, and so do "" and ".".
  const THostNames none("", {});
  EXPECT_TRUE(none.Admits("10.0.0.1"));
  EXPECT_TRUE(none.Admits("box"));
  EXPECT_FALSE(none.Admits(".local"));
  EXPECT_FALSE(none.Admits("box.local"));
  EXPECT_FALSE(none.Admits(""));
  EXPECT_FALSE(none.Admits("."));
  // Given names match in any case and with or without a trailing dot on either side, but the
  // ".local" form of a given name is refused.
  const THostNames given("", {"Chat.Example.", "x.y"});
  EXPECT_TRUE(given.Admits("chat.example"));
  EXPECT_TRUE(given.Admits("X.Y."));
  EXPECT_FALSE(given.Admits("chat.example.local"));
}

TEST(HostNames, MachineNameIsReadAndOptionNamesAreChecked) {
  // The running machine's name is only checked to be non-empty, since its value differs from one
  // machine to the next.
  EXPECT_FALSE(MachineHostName().empty());
  for (const char* good : {"chat.example", "a", "xn--bcher-kva.example", "10.0.0.1", "A-b.C"}) {
    EXPECT_TRUE(IsHostNameOption(good)) << good;
  }
  for (const std::string bad : {"", "chat_example", "a b", "a:80", "[::1]", "a/b", "caf\xC3\xA9", "a\n"}) {
    EXPECT_FALSE(IsHostNameOption(bad)) << bad;
  }
  // The length bound is inclusive: kMaxHostNameBytes bytes pass, and one more byte fails.
  EXPECT_TRUE(IsHostNameOption(std::string(kMaxHostNameBytes, 'a')));
  EXPECT_FALSE(IsHostNameOption(std::string(kMaxHostNameBytes + 1, 'a')));
}

}  // namespace
}  // namespace korimo
