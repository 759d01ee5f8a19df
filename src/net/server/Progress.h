// The clock of a connection's progress, as one atomic word holds it, and
// whether a connection may still be cut: shared by the listener's parts.
#pragma once

#include <chrono>
#include <cstdint>

#include "net/server/ServerClientWinSocket.h"
#include "net/server/WorkerCap.h"

namespace korimo::progress {

inline int64_t SteadyTicks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }
inline int64_t SteadyTicks() { return SteadyTicks(std::chrono::steady_clock::now()); }
inline TCapTime AtTicks(int64_t ticks) { return TCapTime(TCapClock::duration(ticks)); }
inline int64_t Ticks(std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(ms).count();
}
// Not cut yet, and not closed by its worker (which then lets it go).
inline bool Cuttable(const TServerClientWinSocket* c) { return !c->WasCut() && c->IsConnected(); }

}  // namespace korimo::progress
