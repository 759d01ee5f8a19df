// Posting: one submission of the form becomes one chat line, on the main
// thread, named by the handle or the browser's address, coloured by name.
// A post served on a worker crosses to the main thread through the host's
// hand-off, and the worker answers with what the main thread made of it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/request/Pages.h"
#include "web/web_support.h"
#include "web/worker_support.h"

namespace korimo {
namespace {

// A fixed clock (every suffix " (00:00)") and room for every post.
class Host : public testing_support::MemoryChatHost {
 public:
  Host() : MemoryChatHost([] { return std::tm{}; }) { Log.SetMaxLines(1000); }
};

// One post on a memory connection from 127.0.0.1.
struct Posting {
  explicit Posting(Host* shared = nullptr) : Log(shared ? *shared : H), S(Log) {}
  // The line the body adds, without its time suffix.
  std::string Post(const std::string& body) {
    S.Command.ContentType = "application/x-www-form-urlencoded";
    S.Command.Body = body;
    S.Service.PostChatMessage();
    ChatLines lines = H.ChatSnapshot();
    EXPECT_EQ(lines->size(), 1u);
    if (lines->empty()) return "(none)";
    const std::string suffix = " (00:00)";
    std::string line = lines->back();
    EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix);
    return line.substr(0, line.size() - suffix.size());
  }
  Host H;
  Host& Log;
  testing_support::MemoryService S;
};

struct Case {
  const char* Body;  // as received
  const char* Line;
};

TEST(PostChatMessage, MakesOneLineFromTheFields) {
  const Case cases[] = {
      {"handle=bob&text=hi&color=Red", "bob> <font color=\"red\">hi</font>"},
      {"handle=bob&text=hi&color=Blue", "bob> <font color=\"blue\">hi</font>"},
      {"handle=bob&text=hi&color=Green", "bob> <font color=\"green\">hi</font>"},
      {"handle=bob&text=hi&color=Orange", "bob> <font color=\"#ff8c00\">hi</font>"},
      {"handle=bob&text=hi&color=Purple", "bob> <font color=\"#9400d3\">hi</font>"},
      {"handle=bob&text=hi&color=Black", "bob> hi"},
      {"handle=bob&text=hi&color=red", "bob> hi"},
      {"handle=bob&text=hi&color=PURPLE", "bob> hi"},
      {"handle=bob&text=hi", "bob> hi"},
      {"text=hi&color=Black", "127.0.0.1> hi"},
      {"handle=&text=hi", "127.0.0.1> hi"},
      {"handle=   &text=hi", "127.0.0.1> hi"},
      {"handle=bob&text=&color=Blue", "bob> <font color=\"blue\"></font>"},
      {"handle=bob", "bob> "},
      {"", "127.0.0.1> "},
      {"handle=bob&text=<b>bold</b>", "bob> <b>bold</b>"},
      {"handle=bob&text=Tom+%26+Jerry", "bob> Tom & Jerry"},
      // A raw '&' still ends the field.
      {"handle=bob&text=Tom & Jerry", "bob> Tom"},
      {"handle=  bob  &text=  hi  ", "bob> hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    Posting p;
    EXPECT_EQ(p.Post(c.Body), c.Line);
  }
}

// The address is read from the connection: once it is gone, the line
// starts with "> ".
TEST(PostChatMessage, WithoutHandleOnAClosedConnectionTheLineStartsWithTheMarker) {
  Posting p;
  p.S.Conn.Closed = true;
  EXPECT_EQ(p.Post("text=hi"), "> hi");
}

std::string PostRequest(const std::string& form) {
  return "POST /scripts/append.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Whole posts as a browser sends them, parsed and served on a worker: each
// field is found in the body as received and only then decoded, so no
// typed character ends a field or forges another, and what the post form
// echoes is the handle as it went into the line.
TEST(PostOnAWorker, EveryFieldIsDecodedOnItsOwn) {
  struct {
    std::string Form;
    std::string Line;
    TPostFields Echoed;
  } const cases[] = {
      {"handle=bob&text=Tom+%26+Jerry", "bob> Tom & Jerry", {"bob", "Tom & Jerry", ""}},
      {"handle=a%26b&text=x&color=Red", "a&b> <font color=\"red\">x</font>", {"a&b", "x", "Red"}},
      {"handle=bob&text=1%2B1%3D2", "bob> 1+1=2", {"bob", "1+1=2", ""}},
      {"handle=k%3Dv&text=a=b", "k=v> a=b", {"k=v", "a=b", ""}},
      {"handle=x%26text%3Devil&text=real", "x&text=evil> real", {"x&text=evil", "real", ""}},
      {"handle=x%26color%3DRed&text=t", "x&color=Red> t", {"x&color=Red", "t", ""}},
      {"text=a%00&handle=hidden", "hidden> a", {"hidden", "a", ""}},
      {"handle=b%00ob&text=hi%00there&color=Blue", "b> <font color=\"blue\">hi</font>", {"b", "hi", "Blue"}},
      {"handle=%00&text=hi", "127.0.0.1> hi", {"", "hi", ""}},
      {"handle=%91%BE%98Y&text=%82%A0+%26+%82%A2",
       "\x91\xBE\x98Y> \x82\xA0 & \x82\xA2",
       {"\x91\xBE\x98Y", "\x82\xA0 & \x82\xA2", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Form);
    Host host;
    testing_support::MemoryService s(host);
    testing_support::OnWorker(host, [&] { s.Service.AnswerRequest(PostRequest(c.Form)); });
    EXPECT_EQ(*host.ChatSnapshot(), std::vector<std::string>{c.Line + " (00:00)"});
    EXPECT_EQ(s.Conn.Sent, BuildPostFormPage(c.Echoed));
  }
}

// A body that is not form-encoded is looked up as it stands: nothing of it
// is decoded.
TEST(PostOnAWorker, ABodyOfAnotherTypeIsNotDecoded) {
  Host host;
  testing_support::MemoryService s(host);
  const std::string form = "handle=a%26b&text=x+y";
  testing_support::OnWorker(host, [&] {
    s.Service.AnswerRequest("POST /scripts/append.cgi HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\n\r\n" + form);
  });
  EXPECT_EQ(*host.ChatSnapshot(), std::vector<std::string>{"a%26b> x+y (00:00)"});
}

// Posts handed over from many workers at once reach the log one at a time,
// each whole.
TEST(PostChatMessage, ConcurrentHandOffsAddWholeLines) {
  constexpr int kWorkers = 8, kPosts = 25;
  Host shared;
  std::vector<std::unique_ptr<Posting>> postings;
  for (int i = 0; i < kWorkers; ++i) postings.push_back(std::make_unique<Posting>(&shared));
  testing_support::OnWorkers(shared, kWorkers, [&](int i) {
    for (int n = 0; n < kPosts; ++n) {
      postings[i]->S.Service.AnswerRequest(PostRequest("handle=w" + std::to_string(i) + "&text=" + std::to_string(n)));
    }
  });
  ChatLines lines = shared.ChatSnapshot();
  ASSERT_EQ(lines->size(), static_cast<size_t>(kWorkers * kPosts));
  std::vector<int> next(kWorkers, 0);
  for (const std::string& line : *lines) {
    int w = 0, n = 0;
    ASSERT_EQ(sscanf(line.c_str(), "w%d> %d (00:00)", &w, &n), 2) << line;
    EXPECT_EQ(n, next[w]++) << "posts of one worker keep their order";
  }
  EXPECT_EQ(shared.HandOffsFromWorkers.load(), kWorkers * kPosts);
  EXPECT_EQ(shared.RanOnMainThread.load(), kWorkers * kPosts);
}

// A whole request served on a worker: the post's line goes in on the main
// thread, and the worker answers with the fields as the main thread shaped
// them. The connection's clock is the worker's alone: the post is answered
// after its pause of 2 s, then drained, as on one thread.
TEST(PostOnAWorker, CrossesToTheMainThreadAndTheWorkerAnswersWithItsFields) {
  Host host;
  host.Rules.SetMaxTextBytes(4);
  testing_support::MemoryService s(host);
  s.Conn.Send(0, PostRequest("handle=bob&text=hello&color=Blue"));
  testing_support::OnWorker(host, [&] { s.Service.Serve(); });
  EXPECT_EQ(host.HandOffsFromWorkers.load(), 1);
  EXPECT_EQ(host.RanOnMainThread.load(), 1);
  EXPECT_EQ(*host.ChatSnapshot(), std::vector<std::string>{"bob> <font color=\"blue\">hell</font> (00:00)"});
  EXPECT_EQ(s.Conn.Sent, BuildPostFormPage({"bob", "hell", "Blue"}));
  EXPECT_EQ(s.Conn.RequestReadAtMs, kPostChunkWaitMs);
  EXPECT_EQ(s.Conn.NowMs, kPostChunkWaitMs);
  EXPECT_TRUE(s.Conn.Drained);
}

// An error raised on the main thread while the desk decides a post comes
// back to the worker, which answers with it as the error page; nothing
// escapes and nothing is added. (A line without handle whose writer's name
// could not be read raises that error there.)
TEST(PostOnAWorker, AnErrorOnTheMainThreadIsTheWorkersErrorPage) {
  struct NamelessConnection : testing_support::MemoryConnection {
    std::string PeerAddress() override { throw Exception("the peer is gone"); }
  };
  Host host;
  NamelessConnection conn;
  conn.Send(0, PostRequest("text=hi")).CloseSending(0);
  TCommand command;
  std::atomic<bool> stop{false};
  testing_support::NoLiveStreams streams;
  TChatService service({host, streams, host.Desk}, conn, command, stop);
  EXPECT_NO_THROW(testing_support::OnWorker(host, [&] { service.Serve(); }));
  EXPECT_EQ(host.HandOffsFromWorkers.load(), 1);
  EXPECT_EQ(host.RanOnMainThread.load(), 1);
  EXPECT_EQ(conn.Sent, NotFoundPage("the peer is gone"));
  EXPECT_TRUE(host.ChatSnapshot()->empty());
}

// A post crosses to the main thread as one value: the main thread asks its
// connection nothing, neither for the writer's address nor, for a line
// without handle, for the name it goes under. Both posting paths, the form
// and say.cgi, with the line's writer and address as the worker read them.
TEST(PostOnAWorker, TheMainThreadAsksTheConnectionNothing) {
  struct WatchedConnection : testing_support::MemoryConnection {
    std::string PeerAddress() override {
      if (IsMainThread()) ++AskedOnMainThread;
      return MemoryConnection::PeerAddress();
    }
    std::string AcceptedAddress() override {
      if (IsMainThread()) ++AskedOnMainThread;
      return MemoryConnection::AcceptedAddress();
    }
    std::atomic<int> AskedOnMainThread{0};
  };
  const std::string form = "text=hi";
  const std::string requests[] = {
      PostRequest(form),
      "POST /scripts/say.cgi HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form,
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    Host host;
    WatchedConnection conn;
    conn.SetPeer("10.0.0.7");
    TCommand command;
    std::atomic<bool> stop{false};
    testing_support::NoLiveStreams streams;
    TChatService service({host, streams, host.Desk}, conn, command, stop);
    testing_support::OnWorker(host, [&] { service.AnswerRequest(request); });
    EXPECT_EQ(host.RanOnMainThread.load(), 1);
    EXPECT_EQ(conn.AskedOnMainThread.load(), 0);
    ASSERT_EQ(host.Log.Entries().size(), 1u);
    EXPECT_EQ(host.Log.Entries()[0].Address, "10.0.0.7");
    EXPECT_EQ(*host.ChatSnapshot(), std::vector<std::string>{"10.0.0.7> hi (00:00)"});
  }
}

}  // namespace
}  // namespace korimo
