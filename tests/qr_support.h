// Reading back the QR codes the join card draws: zbarimg (Debian's
// zbar-tools, installed by scripts/install-deps.sh test) decodes an image
// file. Without zbarimg a test fails and says so: the codes would go
// unchecked.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace korimo::testing_support {

// A folder of its own under the system's temporary folder, removed with
// everything in it.
struct QrScratch {
  QrScratch() {
    char pattern[] = "/tmp/korimo-qr-XXXXXX";
    if (mkdtemp(pattern)) Path = pattern;
  }
  ~QrScratch() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
  std::string File(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};

// The texts zbarimg finds in the image at `path` (no quotes in it), each
// followed by a line end; "" when it finds none.
inline std::string DecodeQrImage(const std::string& path) {
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "zbarimg is missing: scripts/install-deps.sh test installs zbar-tools";
    return "";
  }
  // Its standard error holds chatter of the image library's (D-Bus), shown only on a failure.
  const std::string errors = path + ".err";
  std::string command = "zbarimg --quiet --raw '" + path + "' 2>'" + errors + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "popen failed for " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = pclose(pipe);
  // 4: the image holds no code it can read; anything else is a failure of its own.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 4)) {
    std::ifstream err(errors);
    ADD_FAILURE() << command << " failed (" << status << "): " << out
                  << std::string(std::istreambuf_iterator<char>(err), {});
    return "";
  }
  return WEXITSTATUS(status) == 0 ? out : "";
}

}  // namespace korimo::testing_support
