// The undo of a step that must not stay half made: it runs as the scope
// ends, by return or by an error on its way out, unless the step was
// completed (Dismiss). The error goes on unchanged; the undo is only the
// cleanup on its way.
#pragma once

#include <utility>

namespace korimo {

// Thread contract: one scope, one thread. The undo must not raise: it may
// run while an error is on its way out (so the first failure is the one
// the caller sees).
template <typename TUndo>
class [[nodiscard]] TScopeGuard {
 public:
  explicit TScopeGuard(TUndo undo) : Undo(std::move(undo)) {}
  TScopeGuard(const TScopeGuard&) = delete;
  TScopeGuard& operator=(const TScopeGuard&) = delete;
  ~TScopeGuard() {
    if (Armed) Undo();
  }
  // The step is complete: nothing to undo.
  void Dismiss() { Armed = false; }

 private:
  TUndo Undo;
  bool Armed = true;
};

}  // namespace korimo
