#include "web/live/LiveStreams.h"

#include <memory>
#include <vector>

#include "base/Limits.h"
#include "base/SysUtils.h"
#include "web/request/LiveAnswers.h"

namespace korimo {
namespace {

// The stream's head, the same for every stream: one piece.
const TRunPart& HeadPart() {
  static const TRunPart k = WholeRun(
      std::make_shared<const std::vector<TSharedPiece>>(1, std::make_shared<const std::string>(LiveStreamHead())));
  return k;
}

}  // namespace

TLiveStreams::TLiveStreams(ChatLog& log, TChatHost& host, int maxStreams, int maxStreamsPerAddress,
                           int presenceIntervalMs)
    : Host(host),
      MaxStreamsPerAddress(maxStreamsPerAddress),
      Loop(LiveHeartbeat(),
           TStreamLoopLimits{
               .MaxStreams = maxStreams, .MaxPerKey = maxStreamsPerAddress, .CountIntervalMs = presenceIntervalMs},
           &TLiveFeed::PresenceEvent),
      Feed(log, [this](std::vector<TLiveFeed::TPiece> events, TLiveFeed::TRun resync) {
        Loop.Publish(std::move(events), std::move(resync));
      }) {}

TLiveStreamOpener::TOutcome TLiveStreams::Open(TConnection& connection, std::string_view lastEventId) {
  const std::string address = connection.AcceptedAddress();
  TStreamLoop::TAddResult added = TStreamLoop::TAddResult::Refused;
  // The connection's socket lock, held by the hand-over, lets no close come
  // between the loop taking the socket and the connection letting it go.
  const THandOver handed = connection.HandOverIf(
      [&](int fd) { return AddUnderFeedLock(fd, lastEventId, address, added); });
  if (handed == THandOver::Taken) return TOutcome::Taken;
  if (handed == THandOver::NoSocket) return TOutcome::Gone;
  if (added == TStreamLoop::TAddResult::KeyFull) ReportRefusal(address);
  return TOutcome::Full;
}

bool TLiveStreams::AddUnderFeedLock(int fd, std::string_view lastEventId, const std::string& address,
                                    TStreamLoop::TAddResult& added) {
  // The feed publishes nothing while its lock is held: the stream is sent
  // its opening, then every event published after it.
  TLockScope held(Feed.PublishLock());
  TLiveFeed::TOpening opening = Feed.OpeningHeld(lastEventId);
  TStreamLoop::TStart start{
      .Head = HeadPart(), .Opening = std::move(opening.Parts), .Resync = std::move(opening.Resync), .Key = address};
  added = Loop.Add(fd, std::move(start));
  return added == TStreamLoop::TAddResult::Taken;
}

void TLiveStreams::ReportRefusal(const std::string& address) {
  {
    TLockScope g(RefusalLock);
    if (RefusalsTold.Note(address, TAddressNotices::Clock::now()) == 0) return;
  }
  Host.ReportClientError(Sjis(address + ": live pages refused past " + std::to_string(MaxStreamsPerAddress) +
                              " per address (if many share this address: --max-streams-per-address 0)"));
}

}  // namespace korimo
