/*
 * Opens regular files as streams and reads them, like strings in memory, from a position each
 * stream keeps. Both TFileStream constructors pass a descriptor to Adopt, which raises EFOpenError
 * unless it is a regular file. The rooted one gets its descriptor from OpenBeneath, which uses
 * TFileRoot's held handle or opens the directory for that call only.
 */
#include "net/stream/Stream.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korimo {

TFileStream::TFileStream(const std::string& fileName) {
  // O_NONBLOCK keeps a FIFO's open from waiting for a writer before Adopt rejects it as not
  // regular.
  Adopt(open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), fileName);
}

bool TFileRoot::Open() {
  Close();
  const int fd = open(DirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  Fd.store(fd, std::memory_order_release);
  return fd >= 0;
}

void TFileRoot::Close() {
  const int fd = Fd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) close(fd);
}

namespace {

// openat2 with RESOLVE_BENEATH: the kernel refuses every step outside the
// directory, links included. Older kernels lack it: then the resolved name
// is checked against the resolved directory instead.
int OpenBeneath(const TFileRoot& root, const std::string& relative) {
  int dir = root.Handle();
  const bool held = dir >= 0;
  if (!held) dir = open(root.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  int saved = errno;
  // errno is saved at once, before the fallback's calls or closing the directory can change it,
  // and is put back last for Adopt's message.
  if (fd < 0 && saved == ENOSYS) {
    fd = -1;
    char* base = realpath(root.Path().c_str(), nullptr);
    char* full = realpath((root.Path() + "/" + relative).c_str(), nullptr);
    if (base && full) {
      std::string b(base), f(full);
      // The resolved file must lie strictly below the resolved root. With root /srv/www,
      // /srv/www/a passes; /srv/wwwx/a fails on the '/' test, and /srv/www itself fails on the
      // length.
      if (f.size() > b.size() && f.compare(0, b.size(), b) == 0 && f[b.size()] == '/') {
        fd = open(full, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      }
    }
    saved = fd < 0 ? EACCES : 0;
    free(base);
    free(full);
  }
  if (!held) close(dir);
  errno = saved;
  return static_cast<int>(fd);
}

}  // namespace

TFileStream::TFileStream(const TFileRoot& root, const std::string& relative) {
  Adopt(OpenBeneath(root, relative), root.Path() + "/" + relative);
}

void TFileStream::Adopt(int fd, const std::string& fileName) {
  Fd = fd;
  if (Fd < 0) {
    const int code = errno;
    throw EFOpenError("open '" + fileName + "': " + SysErrorMessage(code), code);
  }
  struct stat st;
  // The constructor does not finish on this throw, so the destructor never runs: the descriptor is
  // closed here.
  if (fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(Fd);
    Fd = -1;
    throw EFOpenError("open '" + fileName + "': not a regular file");
  }
  FileSize = st.st_size;
}

TFileStream::~TFileStream() {
  if (Fd >= 0) close(Fd);
}

int TFileStream::Read(void* buffer, int count) {
  if (count <= 0) return 0;
  for (;;) {
    // pread reads at Pos and leaves the descriptor's offset alone. An interrupted read is retried;
    // any other error reads as the end.
    ssize_t n = pread(Fd, buffer, static_cast<size_t>(count), Pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    Pos += n;
    return static_cast<int>(n);
  }
}

int TStringStream::Read(void* buffer, int count) {
  if (count <= 0 || Pos >= static_cast<int64_t>(Data.size())) return 0;
  size_t n = std::min(static_cast<size_t>(count), Data.size() - static_cast<size_t>(Pos));
  std::memcpy(buffer, Data.data() + Pos, n);
  Pos += static_cast<int64_t>(n);
  return static_cast<int>(n);
}

}  // namespace korimo
