// The live room's streams: the feed that turns the chat's changes into
// events (TLiveFeed), the loop that holds the open streams and writes them
// (TStreamLoop), and the opener the workers hand a live.cgi connection to
// (TLiveStreamOpener). The chat's server owns it beside its listener.
// Every stream is keyed by its client's address, and told how many pages
// read (the presence event, TLiveFeed::PresenceEvent: after its opening's
// settings, then from the loop's timer when the number changed, at most
// once per kPresenceIntervalMs, or per kPresenceUsPerStream for each
// stream when that is longer).
//
// Thread contract: OpenStreams, CloseStreams, SetSettings, construction and
// destruction belong to the main thread (the listener closed, or not yet
// open, around the first two and the last). Open is called by any worker:
// it takes, in this order and nothing else, the connection's socket lock
// (the hand-over, TConnection::HandOverIf), the feed's lock
// (TLockRank::LiveFeed) and the loop's (TLockRank::StreamLoop), and lets
// them go in reverse, so that no event published between the stream's
// opening and its first event is lost. RefusalLock, a short unranked lock
// taken with nothing under it after the others are let go, guards the
// addresses whose refusal was told to the operator.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/Limits.h"
#include "base/Sync.h"
#include "base/ThreadCheck.h"
#include "base/ThreadSafety.h"
#include "chat/ChatLog.h"
#include "net/loop/StreamLoop.h"
#include "web/live/LiveFeed.h"
#include "web/request/AddressNotices.h"
#include "web/request/ChatHost.h"
#include "web/request/LiveStreamOpener.h"

namespace korimo {

class TLiveStreams final : public TLiveStreamOpener {
 public:
  // Follows `log`; holds at most `maxStreams` streams, `maxStreamsPerAddress`
  // of one address (0: no limit; the first refusal past it of an address
  // each kStreamRefusalReportMs is told to `host`'s ReportClientError); the
  // presence event goes at most once per `presenceIntervalMs` (or per
  // kPresenceUsPerStream for each stream, when that is longer).
  // `log` and `host` outlive it.
  TLiveStreams(ChatLog& log, TChatHost& host, int maxStreams, int maxStreamsPerAddress,
               int presenceIntervalMs = kPresenceIntervalMs);
  TLiveStreams(const TLiveStreams&) = delete;
  TLiveStreams& operator=(const TLiveStreams&) = delete;

  // Starts the loop (TStreamLoop::Open, and what it raises).
  void OpenStreams() { Loop.Open(); }
  // Ends every stream and the loop (TStreamLoop::Close).
  void CloseStreams() { Loop.Close(); }
  // Main thread: the pages are told the room's settings when they changed.
  void SetSettings(const TLiveSettings& settings) KORIMO_MAIN_THREAD_ONLY { Feed.SetSettings(settings); }

  // TLiveStreamOpener. The connection's socket goes to the loop with the
  // stream's head and the feed's opening for `lastEventId` (then the
  // presence event), keyed by its address. Taken, Gone (no socket
  // any more), or Full (the loop is full or closed, or the address holds
  // its share). Raises ESocketError when the socket refuses a setting; it
  // is then still the connection's.
  TOutcome Open(TConnection& connection, std::string_view lastEventId) override
      KORIMO_EXCLUDES(RefusalLock, Feed.PublishLock());

  const TStreamLoop& Streams() const { return Loop; }
  // The open streams by address (dotted IPv4, as the kernel gave it), in
  // no order; any thread.
  std::vector<TStreamLoop::TKeyCount> StreamsByAddress() const { return Loop.StreamsByKey(); }

 private:
  // Under the connection's socket lock: takes the feed's lock, then adds
  // `fd` to the loop with its opening. True when the loop took it.
  bool AddUnderFeedLock(int fd, std::string_view lastEventId, const std::string& address,
                        TStreamLoop::TAddResult& added) KORIMO_EXCLUDES(Feed.PublishLock());
  // Tells the operator of `address` refused past its share, unless told
  // within kStreamRefusalReportMs. Never waits.
  void ReportRefusal(const std::string& address) KORIMO_EXCLUDES(RefusalLock);

  TChatHost& Host;
  const int MaxStreamsPerAddress;  // 0: no limit
  // Declared before the feed: the feed publishes into it until it goes.
  TStreamLoop Loop;
  TLiveFeed Feed;
  TMutex RefusalLock;
  // The addresses told refused, at most kMaxStreamRefusalAddresses.
  TAddressNotices RefusalsTold KORIMO_GUARDED_BY(RefusalLock){std::chrono::milliseconds(kStreamRefusalReportMs),
                                                              kMaxStreamRefusalAddresses};
};

}  // namespace korimo
