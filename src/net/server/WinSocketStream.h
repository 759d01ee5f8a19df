// Timed reads and writes on one connected socket object.
//
// Thread contract: as the socket's (WinSocket.h): each read and write runs
// under the socket's lock; the waits take no lock.
#pragma once

#include <cstdint>

#include "net/server/WinSocket.h"
#include "net/stream/ConnectionResults.h"

namespace korimo {

// Timed reads on one connected socket in blocking use. Not owning.
class TWinSocketStream {
 public:
  TWinSocketStream(TCustomWinSocket& socket, int timeoutMs) : StreamSocket(socket), Timeout(timeoutMs) {}

  // True when data is waiting or the peer has closed or failed within
  // timeoutMs; false at the time limit or on failure. Takes no lock.
  bool WaitReadable(int timeoutMs);
  // Up to `count` bytes: 1..count when data came, 0 at the peer's orderly
  // close or when nothing came within IoTimeout. No byte is lost at the time
  // limit. Raises ESocketError ("Read") when the read cannot be started (a
  // closed socket) or fails (a reset): that is no end of a request.
  int Read(void* buffer, int count);
  // WaitReadable(timeoutMs) and Read in one: reads at once when data or the
  // peer's close is already there (no wait, no poll), else waits for it.
  // With `wakeFd` (>= 0), the wait also ends (Woken) as soon as that
  // descriptor is readable. Raises as Read, and ESocketError ("poll") when
  // the wait fails. The wait takes no lock.
  TReadResult Receive(void* buffer, int count, int timeoutMs, int wakeFd = -1);
  int Write(const void* buffer, int count);
  int Seek(int64_t, int) { return 0; }
  int IoTimeout() const { return Timeout; }

 private:
  TCustomWinSocket& StreamSocket;
  const int Timeout;
};

}  // namespace korimo
