// What a stream loop does to a stream's socket besides writing to it:
// setting it up as it is added, reading and throwing away what its reader
// sends, asking whether bytes wait in the system, and closing it, with a
// reset when its bytes must not linger.
//
// Thread contract: plain functions on a descriptor; the caller owns it.
#pragma once

#include <cstddef>

namespace korimo {

// Sets `fd`, a connected TCP socket, for a stream: its send buffer
// (kStreamSendBufferBytes), TCP_NODELAY on, TCP_CORK off, non-blocking.
// Returns the file status flags it had, to undo the last with
// RestoreStreamFlags. Raises ESocketError naming the call that failed; the
// socket may then be half set.
int PrepareStreamSocket(int fd);
// Puts back the flags PrepareStreamSocket returned (the socket blocking
// again). Raises ESocketError naming the call.
void RestoreStreamFlags(int fd, int flags);
// Reads and throws away what the reader sent, up to `limit` bytes. False
// when the reader has closed or the socket failed.
bool DiscardInput(int fd, std::size_t limit);
// True when bytes sent on `fd` wait in the system (not yet acknowledged,
// or not sent), or when the socket cannot tell.
bool BytesQueued(int fd);
// Closes `fd`; with `reset`, with a linger of zero first, so that the
// close resets the connection and its unsent bytes leave the system at
// once.
void CloseStreamSocket(int fd, bool reset);

}  // namespace korimo
