// One TCP socket as an object, in plain blocking use (its timed reads:
// WinSocketStream.h; the error and the check of a call: SocketError.h).
//
// Thread contract: every operation of a TCustomWinSocket that touches the
// handle runs under the socket's own recursive lock (SocketLock): sends,
// the whole send loop of TransmitStream, PeerAddress, CloseSocketHandle and
// each socket stream read. WaitReadable takes no lock. ShutdownConnection
// does not take it either: it lets another thread break a send or read that
// holds the lock, so that a close from the main thread takes effect. The
// handle itself changes only under HandleLock, a short lock that the close
// and the shutdown both take, so a shutdown never reaches a descriptor
// number that a close has already given back to the system.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Sync.h"
#include "base/SysUtils.h"
#include "net/stream/ConnectionResults.h"
#include "net/stream/SocketError.h"
#include "net/stream/Stream.h"

namespace korimo {

class TCustomWinSocket {
 public:
  // Wraps `handle` (-1 for none). A valid handle is open from birth.
  // `lockRank`: where its own lock stands in the lock order (a listener's
  // comes before ListGuard, a connection's after it).
  explicit TCustomWinSocket(int handle = -1, TLockRank lockRank = TLockRank::ClientSocket);
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;
  virtual ~TCustomWinSocket();

  // Opens a listening socket in blocking use: bound to every local address
  // (or the given host/address/service) at `port`, with a queue of
  // min(backlog, 5). Raises ESocketError and stays closed when it cannot.
  void StartListening(const std::string& hostName, const std::string& addressText, const std::string& service, int port,
                      int backlog);

  // Closes the socket if `handle` is its own; frees a pending stream.
  // Raises ESocketError ("closesocket") when the close fails: the handle is
  // given up all the same.
  void CloseSocketHandle(int handle);
  void CloseConnection() { CloseSocketHandle(SockHandle()); }
  // Offers the open handle to a new owner: `take(handle)` runs under the
  // socket's lock, so no close or shutdown of the socket's can come between
  // it and the hand-over. When it returns true the socket lets the handle
  // go without closing it and is closed from here on.
  THandOver HandOverHandleIf(const std::function<bool(int handle)>& take);
  // Shuts the connection down in both directions without taking the lock,
  // so that a send or read blocked on it returns. The handle stays open.
  void ShutdownConnection();
  // Ends the sending side, then reads and discards what the peer still
  // sends, until it closes, `maxBytes` have come or `maxMs` have passed.
  // Closing a connection with unread bytes makes the system answer them
  // with a reset, and a reset can make the peer drop a response it had
  // already received; after this the close is clean.
  void DrainBeforeClose(int maxMs, int maxBytes);
  // Nothing waits unread and the peer has acknowledged everything sent, the
  // end of the sending side included (after DrainBeforeClose has shut it):
  // a close now loses nothing and resets nothing. False on a closed socket
  // or when the system cannot tell. Takes HandleLock only.
  bool Settled() KORIMO_EXCLUDES(HandleLock);

  // Sends and file pieces fail when they make no progress for `ms`
  // milliseconds (0: no limit). Raises ESocketError ("setsockopt").
  void SetSendTimeout(int ms);
  // Corked, the socket sends full segments only and keeps a partial one
  // back until more comes, the sending side is shut down or closed, or
  // 200 ms have passed (TCP_CORK). Raises ESocketError ("setsockopt").
  void SetCork(bool on);

  // One send of `count` bytes. On failure the socket is closed, then
  // ESocketError ("send") is raised. A send that makes no progress within
  // the send limit is such a failure (ETIMEDOUT). On a closed socket: 0,
  // nothing raised.
  int SendBytes(const void* data, int count);
  int SendString(const std::string& text);
  // Takes over `stream` (it is moved from unless NotTaken) and sends it from
  // its position in 4096-byte pieces. A failed send (the send limit
  // included) closes the connection and frees the stream: Sent all the same.
  TTransmitResult TransmitStream(std::unique_ptr<TStream>& stream);

  // The bind helper that StartListening asks when the system refuses the
  // address for want of privilege (net/BindHelper.h); empty (the default)
  // for none. Owner's thread, while the socket is closed.
  void SetBindHelper(std::string path) { BindHelperPath = std::move(path); }

  // The peer's dotted IPv4 address; empty on a closed socket. Raises
  // ESocketError ("getpeername") on failure.
  std::string PeerAddress();

  int SockHandle() const { return Handle.load(std::memory_order_acquire); }
  bool IsConnected() const { return Connected.load(std::memory_order_acquire); }

  bool HasPendingStream();

 protected:
  friend class TWinSocketStream;
  // Told by a socket stream after each read that brought data, without
  // the socket's lock held.
  virtual void NoteReceived() {}
  // Told, under the socket's lock, as DrainBeforeClose starts (before it
  // shuts the sending side), as TransmitStream starts sending a stream,
  // after each piece of it that went out (`bytes`), and as it stops
  // (sent, failed or left pending). They must take no lock.
  virtual void NoteDraining() {}
  virtual void NoteStreamStart() {}
  virtual void NoteStreamSent(int64_t /*bytes*/) {}
  virtual void NoteStreamEnd() {}

  // CloseSocketHandle without the raise, for an undo or a destructor that
  // has nobody to tell: returns 0 or the errno of the failed close.
  int DropHandle(int handle);

  TCriticalSection SocketLock;

 private:
  void FreePendingStream() KORIMO_REQUIRES(SocketLock);
  // setsockopt on the open handle (none: nothing); raises ESocketError
  // ("setsockopt") when it fails.
  void SetOption(int level, int name, const void* value, socklen_t size);

  // Gives the handle up: closes it under HandleLock. The number is gone
  // after this whatever close reports (Linux frees it even on failure).
  // Returns 0 or the errno of the failed close.
  int ReleaseHandle() KORIMO_EXCLUDES(HandleLock);

  std::string BindHelperPath;
  TMutex HandleLock{TLockRank::Handle};  // held only for the close or shutdown call itself
  std::atomic<int> Handle;
  std::atomic<bool> Connected;
  std::unique_ptr<TStream> PendingStream KORIMO_GUARDED_BY(SocketLock);
};

}  // namespace korimo
