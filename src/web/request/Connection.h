// What the request path needs of a connection: a wait and a read with
// limits, sending a text or a stream, the peer's address, and the clock the
// limits are measured on. The service runs the same over an accepted
// socket (TSocketConnection, SocketConnection.h: the worker's) and over a
// script in memory (tests, the fuzzer), which needs no socket, no listener
// and no thread. This header brings in of net only the streams and the
// socket error, neither of which knows a thread.
//
// Thread contract: a connection is used by one worker at a time; the main
// thread asks only for PeerAddress, while that worker waits in a hand-off.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/Limits.h"
#include "net/stream/ConnectionResults.h"
#include "net/stream/SocketError.h"
#include "net/stream/Stream.h"

namespace korimo {

class TConnection {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TConnection() = default;

  // False once closed, and once cut at the worker cap: a request cut
  // while it was read ends there, unanswered.
  virtual bool Connected() = 0;
  // Waits up to `ms` for data or the peer's close, then reads up to
  // `count` bytes: Data (1..count bytes), PeerClosed (its orderly close),
  // or TimedOut (nothing within `ms`). A socket reads without a wait when
  // the bytes are already there. Raises ESocketError when the read fails
  // (a reset) or cannot be started (a closed connection).
  virtual TReadResult ReadWithin(char* buffer, int count, int ms) = 0;
  // The whole text with one send. On failure the connection is closed, then
  // ESocketError is raised; on a closed connection nothing happens.
  virtual void SendString(const std::string& text) = 0;
  // As TCustomWinSocket::TransmitStream.
  virtual TTransmitResult TransmitStream(std::unique_ptr<TStream>& stream) = 0;
  // The peer's dotted IPv4 address; empty once closed.
  virtual std::string PeerAddress() = 0;
  // The peer's dotted IPv4 address as it was when the connection was
  // accepted: never fails, and stays when the connection closes.
  virtual std::string AcceptedAddress() = 0;
  // As TCustomWinSocket::DrainBeforeClose.
  virtual void DrainBeforeClose(int maxMs, int maxBytes) = 0;
  virtual Clock::time_point Now() = 0;
  // The request has been read (or given up on): from here on the
  // connection is not cut at the worker cap, and Connected() tells once
  // and for all whether it was. Nothing to do where there is no listener.
  virtual void RequestRead() {}
  // The listener is waiting for room at its worker cap just now: a request
  // complete by its framing is answered at once instead of after its
  // pause. Never so where there is no listener.
  virtual bool RoomWanted() { return false; }
  // ReadWithin that ends early, Woken, once RoomWanted() is true. This
  // one looks at the flag every kRoomLookMs; a socket waits on the
  // listener's own signal instead.
  virtual TReadResult ReadWithinUnlessRoomWanted(char* buffer, int count, int ms) {
    const auto end = Now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (RoomWanted()) return {TReadOutcome::Woken};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Now()).count();
      if (left <= 0) return {TReadOutcome::TimedOut};
      const TReadResult r = ReadWithin(buffer, count, static_cast<int>(std::min<long long>(left, kRoomLookMs)));
      if (r.Outcome != TReadOutcome::TimedOut) return r;
    }
  }
  // Offers the open socket under the connection to a new owner (the stream
  // loop): when `take(handle)` returns true the connection lets it go
  // without closing it, and is closed from here on; nothing closes the
  // socket in between. NoSocket: closed meanwhile (or no socket under it).
  virtual THandOver HandOverIf(const std::function<bool(int handle)>& take) = 0;
};

}  // namespace korimo
