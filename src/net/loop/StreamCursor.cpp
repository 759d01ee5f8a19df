/*
 * Tracks, for one stream, the next byte to write: first its own parts (head, opening, resync,
 * heartbeat), then the window's events from NextEvent. Gather builds iovecs from that position
 * without moving it, and Advance moves it by what a send wrote. Settle keeps the position on an
 * unwritten byte or empties Own, so OwnDue holds exactly while own bytes remain. Replaceable and
 * Resync keep the same bytes: the unwritten head, or else the piece begun.
 */
#include "net/loop/StreamCursor.h"

#include <algorithm>
#include <utility>

namespace korimo {

// An empty head is not stored, so Fixed is 1 only when a head has bytes to guard; OwnBytes counts
// the head too, and Replaceable takes it back out.
TStreamCursor::TStreamCursor(TRunPart head, std::vector<TRunPart> opening, uint64_t next) : NextEvent(next) {
  if (head.Run && head.From < head.To) {
    Own.push_back(std::move(head));
    Fixed = 1;
  }
  for (TRunPart& part : opening) Own.push_back(std::move(part));
  for (const TRunPart& part : Own) OwnBytes += PartBytes(part);
  if (!Own.empty()) OwnPiece = Own[0].From;
  // Moves past empty leading pieces or parts, so writing starts on a real byte.
  Settle();
}

void TStreamCursor::Settle() {
  while (OwnPart < Own.size()) {
    const TRunPart& part = Own[OwnPart];
    if (OwnPiece < part.To && OwnOffset < (*part.Run)[OwnPiece]->size()) return;
    if (OwnPiece < part.To) {
      ++OwnPiece;  // spent (or empty)
      OwnOffset = 0;
      continue;
    }
    // Part spent: the next part starts at its own From, not at 0.
    ++OwnPart;
    OwnOffset = 0;
    if (OwnPart < Own.size()) OwnPiece = Own[OwnPart].From;
  }
  // All written: the runs it held may go.
  std::vector<TRunPart>().swap(Own);
  OwnPart = OwnPiece = OwnOffset = OwnBytes = Fixed = 0;
}

int TStreamCursor::Gather(const TEventWindow& window, iovec* pieces, int max) const {
  int count = 0;
  // skip applies only to the first piece visited, the one OwnOffset points into; e.g. OwnOffset 3
  // on a 10-byte piece gives one iovec of 7 bytes, and later pieces come whole.
  if (OwnDue()) {
    std::size_t skip = OwnOffset;
    for (std::size_t p = OwnPart; p < Own.size() && count < max; ++p) {
      const TRunPart& part = Own[p];
      for (std::size_t i = p == OwnPart ? OwnPiece : part.From; i < part.To && count < max; ++i) {
        const std::string& text = *(*part.Run)[i];
        // Empty pieces give no iovec, which is why 0 can come back while something is due.
        if (text.size() > skip) pieces[count++] = iovec{const_cast<char*>(text.data()) + skip, text.size() - skip};
        skip = 0;
      }
    }
  }
  // Offset is 0 while Own is due, so a partly written event occurs only once own bytes are gone.
  for (uint64_t e = NextEvent; e < window.End() && count < max; ++e) {
    const std::string& text = *window.At(e);
    const std::size_t skip = e == NextEvent ? Offset : 0;
    if (text.size() > skip) pieces[count++] = iovec{const_cast<char*>(text.data()) + skip, text.size() - skip};
  }
  return count;
}

std::size_t TStreamCursor::Advance(const TEventWindow& window, std::size_t sent) {
  std::size_t left = sent;
  // Settle after each step keeps rest above 0 while OwnDue, so each pass consumes bytes; e.g. sent
  // 12 with 5 left on the last own piece returns 7 as event bytes.
  while (left > 0 && OwnDue()) {
    const std::size_t rest = (*Own[OwnPart].Run)[OwnPiece]->size() - OwnOffset;
    const std::size_t take = std::min(left, rest);
    OwnOffset += take;
    OwnBytes -= take;
    left -= take;
    Settle();
  }
  const std::size_t events = left;
  // An empty event has rest 0 and is passed with left unchanged.
  while (left > 0 && NextEvent < window.End()) {
    const std::size_t rest = window.At(NextEvent)->size() - Offset;
    if (left < rest) {
      Offset += left;
      left = 0;
    } else {
      left -= rest;
      ++NextEvent;
      Offset = 0;
    }
  }
  return events;
}

void TStreamCursor::SkipToEnd(const TEventWindow& window) {
  // Unlike Settle, this drops unwritten own bytes too.
  std::vector<TRunPart>().swap(Own);
  OwnPart = OwnPiece = OwnOffset = OwnBytes = Fixed = 0;
  NextEvent = window.End();
  Offset = 0;
}

// In the current part only pieces from OwnPiece count, less OwnOffset; e.g. a 10-byte piece at
// offset 4 plus a 6-byte piece gives 12.
std::size_t TStreamCursor::OwnBytesBefore(std::size_t end) const {
  std::size_t bytes = 0;
  for (std::size_t p = OwnPart; p < end && p < Own.size(); ++p) {
    const TRunPart& part = Own[p];
    for (std::size_t i = p == OwnPart ? OwnPiece : part.From; i < part.To; ++i) bytes += (*part.Run)[i]->size();
    if (p == OwnPart) bytes -= OwnOffset;
  }
  return bytes;
}

std::size_t TStreamCursor::Replaceable(const TEventWindow& window) const {
  // Starts from every unwritten byte, then takes back what a resync keeps: the unwritten head, or
  // else the rest of the piece begun.
  std::size_t waiting = OwnBytes + static_cast<std::size_t>(window.BytesAfter(NextEvent, Offset));
  if (OwnDue()) {
    if (OwnPart < Fixed) {
      waiting -= OwnBytesBefore(Fixed);
    } else if (OwnOffset > 0) {
      waiting -= (*Own[OwnPart].Run)[OwnPiece]->size() - OwnOffset;
    }
  } else if (Offset > 0) {
    waiting -= window.At(NextEvent)->size() - Offset;
  }
  return waiting;
}

void TStreamCursor::Resync(const TEventWindow& window, const TSharedRun& resync, std::size_t resyncBytes) {
  // What is kept: the head not yet written, or else the piece begun, which
  // is finished first.
  std::vector<TRunPart> own;
  std::size_t piece = 0;
  std::size_t offset = 0;
  std::size_t bytes = 0;
  std::size_t fixed = 0;
  // Own[OwnPart] becomes own[0], so OwnPiece carries over unchanged; fixed becomes the number of
  // head parts left.
  if (OwnDue() && OwnPart < Fixed) {
    bytes = OwnBytesBefore(Fixed);
    own.assign(Own.begin() + static_cast<std::ptrdiff_t>(OwnPart), Own.begin() + static_cast<std::ptrdiff_t>(Fixed));
    piece = OwnPiece;
    offset = OwnOffset;
    fixed = own.size();
  } else if (OwnDue() && OwnOffset > 0) {
    own.push_back(TRunPart{Own[OwnPart].Run, OwnPiece, OwnPiece + 1});
    piece = OwnPiece;
    offset = OwnOffset;
    bytes = (*own[0].Run)[piece]->size() - offset;
  } else if (!OwnDue() && Offset > 0) {
    // The begun event is wrapped as a one-piece run of the same shared string, which keeps it
    // alive after the window drops it, since events restart at the window's end.
    own.push_back(
        WholeRun(std::make_shared<const std::vector<TSharedPiece>>(std::vector<TSharedPiece>{window.At(NextEvent)})));
    offset = Offset;
    bytes = (*own[0].Run)[0]->size() - offset;
  }
  own.push_back(WholeRun(resync));
  // With nothing kept, the resync run comes first and writing starts at its From.
  if (own.size() == 1) piece = own[0].From;
  // resyncBytes is taken as given, not summed from the run.
  bytes += resyncBytes;
  Own = std::move(own);
  OwnPart = 0;
  OwnPiece = piece;
  OwnOffset = offset;
  OwnBytes = bytes;
  Fixed = fixed;
  NextEvent = window.End();
  Offset = 0;
  Settle();
}

// With nothing due, Settle has emptied Own, so the part lands at index 0 with OwnPart 0; Fixed
// stays 0, so it can be replaced.
void TStreamCursor::Insert(TRunPart part, std::size_t bytes) {
  Own.push_back(std::move(part));
  OwnPiece = Own.back().From;
  OwnBytes = bytes;
  Settle();
}

}  // namespace korimo
