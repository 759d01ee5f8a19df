// korimo-bind: binds a TCP port for korimo and hands the socket back.
//
// Installed with the capability to bind privileged ports (a file
// capability), so that the operator window, which loads toolkit plugins
// from paths a user controls, never holds it. Any local user may run it,
// so it binds only what root allowed: the any-address 0.0.0.0 (the one
// korimo asks for) at a port that the allow file lists (BindPorts.h; the
// file's path is fixed when the helper is built). It takes no options,
// reads no environment and no other file, loads nothing: it creates the
// socket, binds it, listens on it (so the socket can only accept, never
// connect out from the port) and passes it over its standard input, an
// AF_UNIX socket from korimo (see src/net/BindHelper.h for the exchange).
// A refusal or failure is said in one line on standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/BindPorts.h"
#include "net/server/BindHelper.h"

#ifndef KORIMO_BIND_PORTS_FILE
#define KORIMO_BIND_PORTS_FILE korimo::kBindPortsFile
#endif

namespace {

bool ParsePort(const char* text, uint16_t& port) {
  if (!*text) return false;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// Sends the reply, with `fd` attached when it is valid.
bool Answer(int error, int fd) {
  korimo::TBindReply reply{error};
  iovec iov{&reply, sizeof reply};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = sendmsg(STDIN_FILENO, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof reply)) return true;
  int code = errno;
  fprintf(stderr, "korimo-bind: sendmsg: %s (%d)\n", strerror(code), code);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  uint16_t port = 0;
  if (argc != 3 || inet_pton(AF_INET, argv[1], &address.sin_addr) != 1 || !ParsePort(argv[2], port)) {
    fprintf(stderr, "usage: korimo-bind 0.0.0.0 PORT  (run by korimo, with a socket to answer on as standard input)\n");
    return 2;
  }
  address.sin_port = htons(port);
  if (address.sin_addr.s_addr != htonl(INADDR_ANY)) {
    fprintf(stderr, "korimo-bind: %s refused: only 0.0.0.0 is bound\n", argv[1]);
    Answer(EPERM, -1);
    return 1;
  }
  std::string why;
  if (!korimo::PortAllowed(KORIMO_BIND_PORTS_FILE, port, why)) {
    fprintf(stderr, "korimo-bind: %s\n", why.c_str());
    Answer(EPERM, -1);
    return 1;
  }
  int error = 0;
  std::string call;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    call = "socket";
  } else {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      error = errno;
      call = "setsockopt SO_REUSEADDR";
    } else if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
      call = "bind 0.0.0.0:" + std::to_string(port);
    } else if (listen(fd, korimo::kHelperListenBacklog) != 0) {
      error = errno;
      call = "listen";
    }
    if (error != 0) {
      close(fd);
      fd = -1;
    }
  }
  if (error != 0) fprintf(stderr, "korimo-bind: %s: %s (%d)\n", call.c_str(), strerror(error), error);
  bool answered = Answer(error, fd);
  if (fd >= 0 && close(fd) != 0) answered = false;
  return answered && error == 0 ? 0 : 1;
}
