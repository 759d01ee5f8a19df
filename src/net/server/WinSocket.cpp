#include "net/server/WinSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/Limits.h"
#include "base/ScopeGuard.h"
#include "net/server/BindHelper.h"
#include "net/server/SocketMessages.h"

namespace korimo {

namespace {

// A would-block is one only on a socket in non-blocking mode. On a
// blocking socket EAGAIN is the send limit running out: a failure, not a
// would-block to retry.
bool WouldBlock(int fd, int code) {
  if (code != EAGAIN && code != EWOULDBLOCK) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

// ... and named as the time-out it is.
int SendFailureCode(int code) { return code == EAGAIN || code == EWOULDBLOCK ? ETIMEDOUT : code; }

}  // namespace

// --- TCustomWinSocket ---

TCustomWinSocket::TCustomWinSocket(int handle, TLockRank lockRank)
    : SocketLock(lockRank), Handle(handle), Connected(handle >= 0) {}

TCustomWinSocket::~TCustomWinSocket() {
  // Any handle still held goes; a failed close has nobody to tell.
  DropHandle(SockHandle());
  TLockScope g(SocketLock);
  PendingStream.reset();
}

void TCustomWinSocket::StartListening(const std::string& hostName, const std::string& addressText,
                                      const std::string& service, int port, int backlog) {
  if (IsConnected()) throw ESocketError(SocketMessages::CannotListenOnOpen());
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError(SocketMessages::CannotCreateSocket());
  Handle.store(fd, std::memory_order_release);
  // The half-made listener closes whatever failed; the first failure is
  // the one raised.
  TScopeGuard closeHalfMade([this, fd] { DropHandle(fd); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!hostName.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    addr.sin_addr.s_addr = 0;
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &res) == 0 && res) {
      addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    }
    if (res) freeaddrinfo(res);
  } else if (!addressText.empty()) {
    addr.sin_addr.s_addr = inet_addr(addressText.c_str());
  }
  uint16_t p = static_cast<uint16_t>(port & 0xFFFF);
  if (!service.empty()) {
    servent* se = getservbyname(service.c_str(), "tcp");
    p = se ? ntohs(static_cast<uint16_t>(se->s_port)) : 0;
  }
  addr.sin_port = htons(p);
  // Reopening on the same port must work while old connections linger in
  // TIME_WAIT; a port held by a live listener still fails in bind.
  int one = 1;
  CheckSocketCall(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), "setsockopt");
  THelperRefusal refusal;
  if (BindListener(fd, addr, BindHelperPath, &refusal) != 0) {
    SocketCallFailed("bind", errno, TSocketCallText::Api,
                     SocketMessages::HelperRefused(refusal.Said, refusal.NotAllowed));
  }
  CheckSocketCall(listen(fd, std::min(backlog, kMaxBacklog)), "listen");
  closeHalfMade.Dismiss();
  Connected.store(true, std::memory_order_release);
}

void TCustomWinSocket::CloseSocketHandle(int handle) {
  const int code = DropHandle(handle);
  if (code != 0) SocketCallFailed("closesocket", code);
}

int TCustomWinSocket::DropHandle(int handle) {
  TLockScope g(SocketLock);
  int fd = SockHandle();
  if (handle < 0 || handle != fd) return 0;
  // The descriptor is given up whatever close says: keeping a number that
  // the system may already hand out again would let a later close or
  // shutdown hit somebody else's file.
  int code = ReleaseHandle();
  Connected.store(false, std::memory_order_release);
  FreePendingStream();
  return code;
}

THandOver TCustomWinSocket::HandOverHandleIf(const std::function<bool(int handle)>& take) {
  TLockScope g(SocketLock);
  const int fd = SockHandle();
  if (fd < 0 || !IsConnected()) return THandOver::NoSocket;
  if (!take(fd)) return THandOver::Refused;
  {
    TLockScope l(HandleLock);
    Handle.store(-1, std::memory_order_release);
  }
  Connected.store(false, std::memory_order_release);
  FreePendingStream();
  return THandOver::Taken;
}

int TCustomWinSocket::ReleaseHandle() {
  TLockScope l(HandleLock);
  int fd = Handle.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return 0;
  // EINTR: Linux has closed the descriptor all the same.
  if (close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

void TCustomWinSocket::ShutdownConnection() {
  TLockScope l(HandleLock);
  int fd = SockHandle();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void TCustomWinSocket::SetOption(int level, int name, const void* value, socklen_t size) {
  TLockScope g(SocketLock);
  int fd = SockHandle();
  if (fd < 0) return;
  CheckSocketCall(setsockopt(fd, level, name, value, size), "setsockopt");
}

void TCustomWinSocket::SetSendTimeout(int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  SetOption(SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TCustomWinSocket::SetCork(bool on) {
  int value = on ? 1 : 0;
  SetOption(IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void TCustomWinSocket::DrainBeforeClose(int maxMs, int maxBytes) {
  TLockScope g(SocketLock);
  int fd = SockHandle();
  if (fd < 0 || !IsConnected()) return;
  // Before the shutdown: whoever sees everything acknowledged, the end
  // included, also sees the drain.
  NoteDraining();
  if (shutdown(fd, SHUT_WR) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  char sink[kStreamPieceSize];
  int total = 0;
  while (total < maxBytes) {
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<int>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
  }
}

bool TCustomWinSocket::Settled() {
  TLockScope l(HandleLock);
  int fd = SockHandle();
  if (fd < 0) return false;
  int unacknowledged = 0;
  int unread = 0;
  if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || ioctl(fd, FIONREAD, &unread) != 0) return false;
  return unacknowledged == 0 && unread == 0;
}

int TCustomWinSocket::SendBytes(const void* data, int count) {
  TLockScope g(SocketLock);
  if (!IsConnected() || count <= 0) return 0;
  int fd = SockHandle();
  const char* p = static_cast<const char*>(data);
  int left = count;
  while (left > 0) {
    ssize_t n = send(fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n >= 0) {
      p += n;
      left -= static_cast<int>(n);
      continue;
    }
    int code = errno;
    if (code == EINTR) continue;
    if (WouldBlock(fd, code)) return -1;
    code = SendFailureCode(code);
    CloseSocketHandle(fd);
    SocketCallFailed("send", code);
  }
  return count;
}

int TCustomWinSocket::SendString(const std::string& text) {
  return SendBytes(text.data(), static_cast<int>(text.size()));
}

TTransmitResult TCustomWinSocket::TransmitStream(std::unique_ptr<TStream>& stream) {
  TLockScope g(SocketLock);
  if (PendingStream) return TTransmitResult::NotTaken;  // the caller keeps it
  PendingStream = std::move(stream);
  int fd = SockHandle();
  if (fd < 0 || !IsConnected()) return TTransmitResult::Pending;
  // The owner follows the sending (a listener lets a stalled download give
  // way at its worker cap, which shuts the connection down: the next send
  // fails, or the one blocked returns, and the stream ends as for a client
  // gone).
  NoteStreamStart();
  struct TStreamEnd {
    TCustomWinSocket& S;
    ~TStreamEnd() { S.NoteStreamEnd(); }
  } streamEnd{*this};
  // A regular file goes out with sendfile, in the same pieces, without
  // passing through the buffer; other streams are read into it.
  int file = PendingStream->FileHandle();
  char buffer[kStreamPieceSize];
  for (;;) {
    const int64_t start = PendingStream->Position();
    int n;
    ssize_t sent;
    if (file >= 0) {
      const int64_t left = PendingStream->Size() - start;
      if (left <= 0) break;
      n = static_cast<int>(std::min<int64_t>(left, kStreamPieceSize));
      off_t offset = static_cast<off_t>(start);
      do {
        sent = sendfile(fd, file, &offset, static_cast<size_t>(n));
      } while (sent < 0 && errno == EINTR);
      if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
        file = -1;  // a file system that cannot: the buffer it is
        continue;
      }
      if (sent == 0) break;  // the file ended early: it shrank
    } else {
      n = PendingStream->Read(buffer, static_cast<int>(sizeof buffer));
      if (n <= 0) break;
      do {
        sent = send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
    }
    if (sent < 0) {
      int code = errno;
      if (WouldBlock(fd, code)) {
        PendingStream->SetPosition(start);
        return TTransmitResult::Pending;
      }
      CloseSocketHandle(fd);  // frees the stream too
      break;
    }
    PendingStream->SetPosition(start + sent);
    NoteStreamSent(sent);
    if (sent < n) continue;
    if (PendingStream->Position() >= PendingStream->Size()) break;
  }
  FreePendingStream();
  return TTransmitResult::Sent;
}

std::string TCustomWinSocket::PeerAddress() {
  TLockScope g(SocketLock);
  if (!IsConnected()) return "";
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  CheckSocketCall(getpeername(SockHandle(), reinterpret_cast<sockaddr*>(&addr), &len), "getpeername");
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

bool TCustomWinSocket::HasPendingStream() {
  TLockScope g(SocketLock);
  return PendingStream != nullptr;
}

void TCustomWinSocket::FreePendingStream() { PendingStream.reset(); }

}  // namespace korimo
