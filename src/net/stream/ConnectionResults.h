// What the calls on a connection come to, as values that go up unchanged
// from the socket to the request path: a timed read's result, and a
// hand-over's.
#pragma once

namespace korimo {

// What a timed read came to. A reset, or a read on a closed socket, is no
// outcome but a fault: ESocketError.
enum class TReadOutcome { Data, PeerClosed, TimedOut, Woken };

// A plain value; any thread.
struct TReadResult {
  TReadOutcome Outcome;
  int Bytes = 0;  // Data only: 1..the count asked for
};

// What an offer of a connection's open socket to a new owner came to:
// Taken (the connection let it go and is closed from here on), Refused
// (the new owner did not take it: all is as it was), or NoSocket (closed
// already, or a connection without a socket).
enum class THandOver { Taken, Refused, NoSocket };

}  // namespace korimo
