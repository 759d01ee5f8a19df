// One TCP socket as an object, timed reads on a connection, and the texts
// of the socket errors (the error itself: SocketError.h).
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
#include "net/stream/SocketError.h"
#include "net/stream/Stream.h"

namespace korimo {

// Message texts, as Shift-JIS.
namespace SocketMessages {
// "'%2:s' API でWindows ソケットエラー: %0:s (%1:d)"
std::string ApiError(const std::string& errorText, int code, const std::string& api);
// "開かれているソケットを Listen 状態にはできません"
const std::string& CannotListenOnOpen();
// "新しいソケットを作成できません"
const std::string& CannotCreateSocket();
// "ソケットはブロックモーでなければなりません"
const std::string& SocketMustBeBlocking();
// "%s エラー %d, %s" with "Read" or "Write"
std::string ReadWriteError(const std::string& word, int code, const std::string& errorText);
// Appended to a refused bind's ApiError: " (HELPER'S LINE)" when the bind
// helper said why it did not bind, and, when it did not because the port
// or address is not allowed, "。許可するポートは /etc/korimo/bind-ports に書きます".
std::string HelperRefused(const std::string& helperSaid, bool notAllowed);
}  // namespace SocketMessages

enum TSocketNotifyKind { snLookup, snConnecting, snConnect, snDisconnect, snListen, snAccept, snWrite, snRead };
enum TErrorEvent { ekGeneral, ekSend, ekReceive, ekConnect, ekDisconnect, ekAccept };

// Readiness notifications asked for in message-driven use; empty means
// plain blocking use, the only use here.
enum : uint8_t { nsRead = 1, nsWrite = 2, nsOOB = 4, nsAccept = 8, nsConnect = 16, nsClose = 32 };

// Raises ESocketError (ApiError) for a failed call's errno, unless it is
// would-block. Returns 0 for success, the errno otherwise.
int CheckSocketCall(int resultCode, const char* apiName);

class TCustomWinSocket {
 public:
  // Wraps `handle` (-1 for none). A valid handle is open from birth.
  // `lockRank`: where its own lock stands in the lock order (a listener's
  // comes before ListGuard, a connection's after it).
  explicit TCustomWinSocket(int handle = -1, TLockRank lockRank = TLockRank::ClientSocket);
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;
  virtual ~TCustomWinSocket();

  // Opens a listening socket: bound to every local address (or the given
  // host/address/service) at `port`, with a queue of min(backlog, 5).
  void StartListening(const std::string& hostName, const std::string& addressText, const std::string& service, int port,
                      int backlog, bool blocking);

  // Closes the socket if `handle` is its own; frees a pending stream.
  void CloseSocketHandle(int handle);
  void CloseConnection() { CloseSocketHandle(SockHandle()); }
  // Offers the open handle to a new owner: `take(handle)` runs under the
  // socket's lock, so no close or shutdown of the socket's can come between
  // it and the hand-over. When it returns true the socket lets the handle
  // go without closing it and is closed from here on. 1: taken; 0: not
  // taken, the socket is as it was; -1: the socket was closed already.
  int HandOverHandleIf(const std::function<bool(int handle)>& take);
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
  uint8_t NotifyStyles() const { return Styles; }
  void SetNotifyStyles(uint8_t styles);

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
  // Told of the socket's steps (looked up, listening, accepted, closing),
  // on the thread that takes them; nothing by default.
  virtual void NotifyOwner(TSocketNotifyKind /*kind*/) {}
  // Told of a failed send before the socket closes, under its lock; an
  // override that sets `code` to 0 keeps the send from raising. Nothing by
  // default.
  virtual void ReportError(TErrorEvent /*event*/, int& /*code*/) {}
  void ApplyNotifyStyles();
  // The handle is known to be in blocking mode (accept4 without
  // SOCK_NONBLOCK hands out such sockets): message-driven styles off,
  // without asking the system.
  void AdoptBlockingHandle() { Styles = 0; }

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
  uint8_t Styles = nsRead | nsWrite | nsConnect | nsClose;
  std::unique_ptr<TStream> PendingStream KORIMO_GUARDED_BY(SocketLock);
};

// What a timed read came to. A reset, or a read on a closed socket, is no
// outcome but a fault: ESocketError.
enum class TReadOutcome { Data, PeerClosed, TimedOut, Woken };
struct TReadResult {
  TReadOutcome Outcome;
  int Bytes = 0;  // Data only
  // The count form of the older reads: Bytes, 0 at the peer's close, -1 else.
  int Count() const { return Outcome == TReadOutcome::Data ? Bytes : Outcome == TReadOutcome::PeerClosed ? 0 : -1; }
};

// Timed reads on one connected socket in blocking use. Not owning.
class TWinSocketStream {
 public:
  // Raises ESocketError (SocketMustBeBlocking) unless the socket is in
  // plain blocking use.
  TWinSocketStream(TCustomWinSocket& socket, int timeoutMs);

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
  // Receive as a count: 1..count for data, 0 at the peer's close, -1 when
  // it timed out or was woken.
  int ReadWithin(void* buffer, int count, int timeoutMs, int wakeFd = -1) {
    return Receive(buffer, count, timeoutMs, wakeFd).Count();
  }
  int Write(const void* buffer, int count);
  int Seek(int64_t, int) { return 0; }
  int IoTimeout() const { return Timeout; }

 private:
  TCustomWinSocket& StreamSocket;
  const int Timeout;
};

}  // namespace korimo
