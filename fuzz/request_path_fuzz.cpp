// The whole request path, from the bytes a client sends to the bytes it gets
// back, without a network or a thread: the request is played to the service
// on a memory connection, on this thread (the main thread, where the host
// runs a post's routine at once), and the response is what the connection
// kept. It links the request path alone, none of the project's threads or
// sockets (fuzz/CMakeLists.txt checks that). Every branch is
// reachable: static files, the chat view, posting with the post form, 404
// and 501. A file beside root/ and a link inside root/ that points to it
// must never reach the response.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/ThreadCheck.h"
#include "chat/ChatLog.h"
#include "web/request/Command.h"
#include "web/web_support.h"  // tests/web

namespace {

using namespace korimo;

const char kSecret[] = "SECRET-BESIDE-ROOT-7f3a";

using Host = testing_support::MemoryChatHost;

// A set-up step that failed: says which, since a bare abort would read as
// a crash the fuzzer found.
[[noreturn]] void SetUpFailed(const char* what) {
  fprintf(stderr, "fuzz set-up: %s: %s\n", what, strerror(errno));
  abort();
}

void WriteFile(const std::string& name, const std::string& bytes) {
  FILE* f = fopen(name.c_str(), "wb");
  if (!f) SetUpFailed(name.c_str());
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

char WorkDir[] = "/tmp/korimo-fuzz-XXXXXX";

// A working directory with root/, a file beside it and links; it goes at a
// normal exit (a crash leaves it, with the input).
void SetUp() {
  if (!mkdtemp(WorkDir) || chdir(WorkDir) != 0) SetUpFailed("mkdtemp and chdir");
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(WorkDir, ignored);
  });
  mkdir("root", 0755);
  mkdir("root/docs", 0755);
  mkdir("root/scripts", 0755);
  WriteFile("root/index.html", "<p>index</p>");
  WriteFile("root/docs/index.html", "<p>docs</p>");
  WriteFile("root/a.gif", "GIF89a");
  WriteFile("root/empty.txt", "");
  WriteFile("secret.txt", kSecret);
  WriteFile("rootx", kSecret);
  if (symlink("../secret.txt", "root/out.html") != 0) SetUpFailed("symlink root/out.html");
  if (symlink("index.html", "root/in.html") != 0) SetUpFailed("symlink root/in.html");
  RegisterMainThread();
}

// A post echoes its handle and text, and the chat view shows them: the
// secret may come back when the client sent it itself, as it is or
// percent-encoded in a form.
bool ClientSentSecret(const std::string& input) {
  if (input.find(kSecret) != std::string::npos) return true;
  std::string decoded = input;
  DecodeFormText(decoded);
  return decoded.find(kSecret) != std::string::npos;
}

// A finding: what is wrong and how the response begins, then a trap, which
// the fuzzer reports with the input that led to it.
[[noreturn]] void Fail(const char* what, const std::string& response) {
  fprintf(stderr, "request path: %s; the response begins:\n%.*s\n", what,
          static_cast<int>(std::min<size_t>(response.size(), 512)), response.data());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (SetUp(), true);
  (void)ready;
  // A chat of its own per input: whatever one run allocates, it frees, so
  // the fuzzer never has to look for leaks between runs.
  Host host;

  // The client sends its bytes and closes its side: no pause to wait for.
  testing_support::MemoryService s(host);
  if (size > 0) s.Conn.Send(0, std::string(reinterpret_cast<const char*>(data), size));
  s.Conn.CloseSending(0);
  try {
    s.Service.Serve();
  } catch (const Exception&) {
    // Escapes to the operator's error report in the server: allowed.
  }
  const std::string& response = s.Conn.Sent;
  if (response.find(kSecret) != std::string::npos &&
      !ClientSentSecret(std::string(reinterpret_cast<const char*>(data), size))) {
    Fail("the response shows the file beside root/", response);
  }
  if (!response.empty() && response.compare(0, 9, "HTTP/1.0 ") != 0) Fail("the response is not HTTP/1.0", response);
  return 0;
}
