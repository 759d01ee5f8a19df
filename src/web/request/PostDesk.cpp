#include "web/request/PostDesk.h"

#include "base/SysUtils.h"

namespace korimo {

TPostOutcome TPostDesk::Post(const TPostRequest& post) {
  RequireMainThread("TPostDesk::Post");
  TRoomRules& rules = Rules;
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
    outcome.Report = rules.NoteHeldBack(post.Address);
  }
  if (outcome.Verdict != TPostVerdict::Added) return outcome;
  const TPostFields& posted = outcome.Shown;
  std::string writer = posted.Handle;
  if (writer.empty()) {
    if (!post.PeerError.empty()) throw Exception(post.PeerError);
    writer = post.Peer;
  }
  outcome.Id = Log.AddChatLine(writer + "> " + ColouredText(posted.Text, posted.Colour), post.Address,
                               {writer, posted.Text, ColourName(posted.Colour), false});
  rules.NoteAdded(post.Address);
  return outcome;
}

}  // namespace korimo
