/*
 * Holds events in a deque, each with its first byte's absolute position, so positions survive
 * trimming: First and Last number the held events, and TotalBytes only grows.
 */
#include "net/loop/EventWindow.h"

#include <algorithm>

namespace korimo {

void TEventWindow::Append(TSharedPiece event) {
  const uint64_t size = event->size();
  Events.push_back(TEvent{std::move(event), TotalBytes});
  TotalBytes += size;
  ++Last;
}

uint64_t TEventWindow::Position(uint64_t n, std::size_t offset) const {
  // Event Last is not stored, so its start is TotalBytes.
  const uint64_t start = n == Last ? TotalBytes : Events[n - First].Start;
  return start + offset;
}

uint64_t TEventWindow::TrimTo(uint64_t keepFrom) {
  // For example, with First 5, Last 9 and keepFrom 12, the clamp makes it 9, so 4 are dropped.
  const uint64_t dropped = std::clamp(keepFrom, First, Last) - First;
  if (dropped == 0) return 0;
  Events.erase(Events.begin(), Events.begin() + static_cast<std::ptrdiff_t>(dropped));
  First += dropped;
  return dropped;
}

}  // namespace korimo
