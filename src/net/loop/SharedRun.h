// Bytes that many streams send without a copy each: a piece is one shared
// string, a run a shared list of pieces, a part a range of a run. Whoever
// makes them never changes them again, so any thread may read them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace korimo {

// Bytes shared by every stream that sends them; never changed once made.
using TSharedPiece = std::shared_ptr<const std::string>;
// Pieces sent in order, shared as one list.
using TSharedRun = std::shared_ptr<const std::vector<TSharedPiece>>;
// Pieces [From, To) of a run.
struct TRunPart {
  TSharedRun Run;
  std::size_t From = 0;
  std::size_t To = 0;
};

// The whole of `run` (none of a null one).
inline TRunPart WholeRun(TSharedRun run) {
  const std::size_t size = run ? run->size() : 0;
  return TRunPart{std::move(run), 0, size};
}
// A new run of one piece holding `bytes`, whole.
inline TRunPart OwnRun(std::string bytes) {
  return WholeRun(std::make_shared<const std::vector<TSharedPiece>>(
      std::vector<TSharedPiece>{std::make_shared<const std::string>(std::move(bytes))}));
}
// The bytes of the pieces of `part`.
inline std::size_t PartBytes(const TRunPart& part) {
  std::size_t bytes = 0;
  for (std::size_t i = part.From; i < part.To; ++i) bytes += (*part.Run)[i]->size();
  return bytes;
}

}  // namespace korimo
