#include "web/request/ChatHost.h"

#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {

TPostOutcome TChatHost::Post(const TPostRequest& post) {
  RequireMainThread("TChatHost::Post");
  TRoomRules& rules = RoomRules();
  TPostOutcome outcome;
  const TPostFields shown = ShapePostFields(post.Fields, rules);
  // The name is judged as posted and as the line would show it: a cut or
  // the markup filter must not make the operator's name of a longer one.
  const std::string shownHandle = Utf8FromSjis(shown.Handle);
  const TRuling ruling = rules.Decide(post.Source, post.Address, {post.HandleAsPosted, shownHandle});
  outcome.Verdict = ruling.Verdict;
  outcome.WaitSeconds = ruling.WaitSeconds;
  if (outcome.Verdict == TPostVerdict::CrossSite) return outcome;
  outcome.Shown = shown;
  if (outcome.Verdict == TPostVerdict::Flood) {
    if (std::optional<std::string> report = rules.NoteHeldBack(post.Address)) ReportClientError(*report);
  }
  if (outcome.Verdict != TPostVerdict::Added) return outcome;
  const TPostFields& posted = outcome.Shown;
  std::string writer = posted.Handle;
  if (writer.empty()) {
    if (!post.PeerError.empty()) throw Exception(post.PeerError);
    writer = post.Peer;
  }
  outcome.Id = AddChatLine(writer + "> " + ColouredText(posted.Text, posted.Colour), post.Address,
                           {writer, posted.Text, ColourName(posted.Colour), false});
  rules.NoteAdded(post.Address);
  return outcome;
}

TPostOutcome TChatHost::PostOnMainThread(const TPostRequest& post) {
  // The routine holds the post and the verdict's place, both the worker's
  // own, and nothing else of it: the worker waits here until it has run.
  TPostOutcome outcome;
  RunOnMainThread([this, &post, &outcome] {
    RequireMainThread("TChatHost::PostOnMainThread");
    outcome = Post(post);
  });
  return outcome;
}

}  // namespace korimo
