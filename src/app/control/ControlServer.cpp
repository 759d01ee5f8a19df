#include "app/control/ControlServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

#include "app/model/ErrorReport.h"
#include "base/HandOff.h"
#include "base/Limits.h"
#include "base/SysUtils.h"

namespace korimo {

// The control thread's loop over the listening socket and its clients.
// Thread contract: made, run and destroyed on the control thread alone.
class TControlServer::TLoop {
 public:
  explicit TLoop(TControlServer& owner) : Owner(owner) {}
  ~TLoop() {
    for (TClient& c : Clients) close(c.Fd);
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  void Run();

 private:
  using TClock = std::chrono::steady_clock;
  struct TClient {
    int Fd = -1;
    TClock::time_point Active;  // accepted, or last sent a line or took some answer
    TPeerStanding Standing = TPeerStanding::Refused;
    bool Greeted = false;   // its hello was answered
    bool Terminal = false;  // its output is a terminal
    bool Skipping = false;  // dropping the rest of an overlong line
    bool Closing = false;   // ends once its answer is sent
    std::string In, Out;
  };

  // Accepts while there is room; on a want of descriptors or memory leaves
  // the listener out of the poll until AcceptAgain.
  void Accept();
  // Poll's timeout: until the next client goes idle or the listener is
  // polled again (-1: none).
  int PollTimeout(TClock::time_point now) const;
  TPeerStanding Judge(int fd);
  // Answers the complete lines it holds, one at a time: stops at an answer
  // that waits to be sent. False when the client is to be dropped.
  bool Answer(TClient& c);
  void Reply(TClient& c, int status, const std::string& out, const std::string& err);
  void ReplyTooLong(TClient& c);
  // Sends what waits; false when the client is gone.
  bool Send(TClient& c);
  // Reads what came; false when the client closed or failed.
  bool Read(TClient& c);

  TControlServer& Owner;
  std::vector<TClient> Clients;
  std::optional<TClock::time_point> AcceptAgain;  // the listener rests until then
};

int TControlServer::TLoop::PollTimeout(TClock::time_point now) const {
  std::optional<TClock::time_point> next = AcceptAgain;
  for (const TClient& c : Clients) {
    const TClock::time_point idle = c.Active + std::chrono::milliseconds(Owner.IdleMs);
    if (!next || idle < *next) next = idle;
  }
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up, so that the poll does not end just short of the time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 24 * 3600 * 1000));
}

void TControlServer::TLoop::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({Owner.StopFd, POLLIN, 0});
    TClock::time_point now = TClock::now();
    if (AcceptAgain && *AcceptAgain <= now) AcceptAgain.reset();
    const bool room = Clients.size() < static_cast<std::size_t>(kMaxControlClients) && !AcceptAgain;
    fds.push_back({room ? Owner.Socket->Fd() : -1, POLLIN, 0});
    for (const TClient& c : Clients) fds.push_back({c.Fd, static_cast<short>(c.Out.empty() ? POLLIN : POLLOUT), 0});
    if (poll(fds.data(), fds.size(), PollTimeout(now)) < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to wait on: the thread ends, the program serves on
    }
    if (fds[0].revents) break;
    now = TClock::now();
    // The clients as they stood at the poll: those accepted now come after.
    std::vector<bool> drop(Clients.size(), false);
    for (std::size_t i = 0; i < Clients.size(); ++i) {
      TClient& c = Clients[i];
      const short revents = fds[i + 2].revents;
      if (!revents) continue;
      bool alive = true;
      if (!c.Out.empty()) {
        alive = Send(c) && !(c.Out.empty() && c.Closing);
        if (alive && c.Out.empty()) alive = Answer(c);
      } else {
        alive = Read(c) && Answer(c);
      }
      drop[i] = !alive;
    }
    // Idle past its time (a part of a line, or nothing, since its last line
    // or the last of its answer it took): its place goes to another.
    for (std::size_t i = 0; i < drop.size(); ++i) {
      if (now - Clients[i].Active >= std::chrono::milliseconds(Owner.IdleMs)) drop[i] = true;
    }
    for (std::size_t i = Clients.size(); i-- > 0;) {
      if (!drop[i]) continue;
      close(Clients[i].Fd);
      Clients.erase(Clients.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents) Accept();
  }
  // Asked to stop: what waits is sent if the socket takes it now (a /quit's
  // answer), and every client is closed.
  for (TClient& c : Clients) {
    if (!c.Out.empty()) Send(c);
  }
}

void TControlServer::TLoop::Accept() {
  while (Clients.size() < static_cast<std::size_t>(kMaxControlClients)) {
    const int fd = accept4(Owner.Socket->Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The connection stays queued: polled at once, the listener would
      // say so again at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        AcceptAgain = TClock::now() + std::chrono::milliseconds(kAcceptRetryMs);
      }
      return;  // none waiting, or none to be had now: the next poll tells
    }
    TClient c;
    c.Fd = fd;
    c.Active = TClock::now();
    c.Standing = Judge(fd);
    if (c.Standing == TPeerStanding::Refused) {
      // Told at once, before anything it sends is read, and closed: a
      // refused peer holds no place among the clients.
      Reply(c, kControlPeerRefused, "",
            "korimo: refused: this user is neither the program's, root" +
                (Owner.GroupName.empty() ? std::string() : " nor a member of " + MaskControlBytes(Owner.GroupName)) +
                "\n");
      Send(c);
      close(fd);
      continue;
    }
    Clients.push_back(std::move(c));
  }
}

TPeerStanding TControlServer::TLoop::Judge(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return TPeerStanding::Refused;
  TPeerCredentials peer{.Uid = cred.uid, .Gid = cred.gid, .Groups = {}};
  if (Owner.Access.Group && JudgePeer(Owner.Access, peer) == TPeerStanding::Refused) {
    // The supplementary groups, as many as the kernel says there are.
    std::vector<gid_t> groups(32);
    for (;;) {
      socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
        groups.resize(bytes / sizeof(gid_t));
        break;
      }
      if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) return TPeerStanding::Refused;
      groups.resize(bytes / sizeof(gid_t));
    }
    peer.Groups = std::move(groups);
  }
  return JudgePeer(Owner.Access, peer);
}

bool TControlServer::TLoop::Read(TClient& c) {
  char buffer[kControlReadBytes];
  const ssize_t n = recv(c.Fd, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  std::string_view bytes(buffer, static_cast<std::size_t>(n));
  if (c.Skipping) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return true;
    c.Skipping = false;
    bytes.remove_prefix(end + 1);
  }
  c.In.append(bytes);
  return true;
}

bool TControlServer::TLoop::Answer(TClient& c) {
  while (c.Out.empty() && !c.Closing) {
    const std::size_t end = c.In.find('\n');
    if (end == std::string::npos) {
      if (c.In.size() <= kMaxControlLineBytes) return true;
      // Too long to be a command: answered, and skipped to its end.
      c.In.clear();
      c.Skipping = true;
      ReplyTooLong(c);
      break;
    }
    if (end > kMaxControlLineBytes) {
      c.In.erase(0, end + 1);
      ReplyTooLong(c);
      break;
    }
    std::string line = c.In.substr(0, end);
    c.In.erase(0, end + 1);
    c.Active = TClock::now();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!c.Greeted) {
      c.Greeted = true;
      const std::string hello = kControlHello;
      if (line != hello + " tty" && line != hello + " pipe") {
        c.Closing = true;
        Reply(c, kControlMisused, "", "korimo: not a korimo ctl client\n");
      } else {
        c.Terminal = line == hello + " tty";
        Reply(c, kControlDone, "", "");
      }
      continue;
    }
    TCommandResult result;
    const TPeerStanding standing = c.Standing;
    const bool terminal = c.Terminal;
    try {
      Owner.Form.HandOff().RunOnMainThread([&] {
        RequireMainThread("a control command");
        result = Owner.Run(line, standing, terminal);
      });
    } catch (const std::exception&) {
      result.Status = TCommandStatus::Refused;
      result.Err = ErrorLineText("korimo", ErrorMessage(std::current_exception()));
    }
    Reply(c, static_cast<int>(result.Status), result.Out, result.Err);
  }
  // Sent at once where the socket takes it: the answer leaves before the
  // thread looks at the stop descriptor again.
  return c.Out.empty() || (Send(c) && !(c.Out.empty() && c.Closing));
}

void TControlServer::TLoop::ReplyTooLong(TClient& c) {
  Reply(c, kControlMisused, "",
        "korimo: a command line is longer than " + std::to_string(kMaxControlLineBytes) + " bytes\n");
}

void TControlServer::TLoop::Reply(TClient& c, int status, const std::string& out, const std::string& err) {
  c.Out += ControlAnswerHead(status, out.size(), err.size());
  c.Out += out;
  c.Out += err;
}

bool TControlServer::TLoop::Send(TClient& c) {
  while (!c.Out.empty()) {
    const ssize_t n = send(c.Fd, c.Out.data(), c.Out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    c.Out.erase(0, static_cast<std::size_t>(n));
    c.Active = TClock::now();
  }
  return true;
}

TControlServer::TControlServer(TFormTest& form, std::unique_ptr<TControlSocket> socket, TControlAccess access,
                               std::string groupName, TJoinHostSource joinHosts, int idleMs)
    : Form(form),
      Socket(std::move(socket)),
      Access(access),
      GroupName(std::move(groupName)),
      JoinHosts(std::move(joinHosts)),
      IdleMs(idleMs),
      StopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  RequireMainThread("TControlServer");
  if (StopFd < 0) throw Exception(CallFailedText("eventfd", errno));
  const char* call = nullptr;
  const int rc = StartNamedThread(Thread, &ThreadMain, this, "korimo-control", call);
  if (rc != 0) {
    close(StopFd);
    throw Exception(CallFailedText(call, rc));
  }
}

TControlServer::~TControlServer() {
  RequireMainThread("~TControlServer");
  Closing = true;
  const std::uint64_t one = 1;
  // An eventfd's write of one fails only past its count's maximum.
  const ssize_t written = write(StopFd, &one, sizeof one);
  (void)written;
  // The thread may be waiting in RunOnMainThread: serve it until it ends.
  Form.HandOff().WaitServing([this] { return Ended.load(std::memory_order_acquire); });
  pthread_join(Thread, nullptr);
  close(StopFd);
}

void* TControlServer::ThreadMain(void* self) {
  auto* owner = static_cast<TControlServer*>(self);
  try {
    TLoop loop(*owner);
    loop.Run();
  } catch (...) {  // the control thread lets nothing out: it ends, and the program serves on without it
  }
  owner->Ended.store(true, std::memory_order_release);
  owner->Form.HandOff().Notify();
  return nullptr;
}

TCommandResult TControlServer::Run(const std::string& line, TPeerStanding standing, bool terminal) {
  TCommandResult result;
  if (Closing) {
    result.Status = TCommandStatus::Refused;
    result.Err = Form.Title() + ": the program is ending\n";
    return result;
  }
  std::string argument;
  const TOperatorCommand* command = FindOperatorCommand(line, argument);
  if (command && !MayRun(standing, *command)) {
    result.Status = TCommandStatus::PeerRefused;
    result.Err = Form.Title() + ": refused: " + std::string(*command->Name ? command->Name : "TEXT") +
                 " is for root and the program's own user only\n";
    return result;
  }
  TCommandContext context{.Form = Form, .JoinHosts = JoinHosts, .Terminal = terminal, .Out = {}};
  return RunCommandLine(context, line);
}

std::unique_ptr<TControlServer> StartControlServer(TFormTest& form, const TControlSettings& control, FILE* err) {
  if (control.Path.empty()) return nullptr;
  std::string why;
  std::unique_ptr<TControlSocket> socket = TControlSocket::Open(control, why);
  if (socket) {
    try {
      auto server = std::make_unique<TControlServer>(
          form, std::move(socket), TControlAccess{.Owner = getuid(), .Group = control.GroupId}, control.Group);
      // Where korimo ctl finds it, said as the start-up is.
      fprintf(err, "korimo takes korimo ctl's commands at %s\n", MaskControlBytes(server->Path()).c_str());
      return server;
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  fprintf(err, "korimo runs without a control socket: %s\n", why.c_str());
  return nullptr;
}

}  // namespace korimo
