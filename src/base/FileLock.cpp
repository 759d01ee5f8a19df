/*
 * Takes an exclusive flock on a file without waiting, making the file with mode 0600 when missing;
 * the open descriptor, and so the lock, lasts as long as the returned object.
 */
#include "base/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/ScopeGuard.h"
#include "base/SysUtils.h"

namespace korimo {

std::unique_ptr<TFileLock> TFileLock::TryTake(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Exception(CallFailedText("open " + MaskControlBytes(path), errno));
  // Closes the descriptor on the null return or a raised error; Dismiss hands it to the lock only
  // on success.
  TScopeGuard closeFile([fd] { close(fd); });
  // A signal interrupting flock (EINTR) retries; EWOULDBLOCK means another open holds the lock.
  int taken = flock(fd, LOCK_EX | LOCK_NB);
  while (taken != 0 && errno == EINTR) taken = flock(fd, LOCK_EX | LOCK_NB);
  if (taken != 0 && errno == EWOULDBLOCK) return nullptr;
  if (taken != 0) throw Exception(CallFailedText("flock " + MaskControlBytes(path), errno));
  closeFile.Dismiss();
  return std::unique_ptr<TFileLock>(new TFileLock(fd));
}

TFileLock::~TFileLock() { close(Fd); }

}  // namespace korimo
