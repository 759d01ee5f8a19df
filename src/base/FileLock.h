// An exclusive lock of a file path between programs: flock(LOCK_EX |
// LOCK_NB) on PATH (made with mode 0600 when missing, never through a
// symbolic link), held for as long as the TFileLock lives. One open of the
// file holds it; a second open, in this program or another, finds it held.
//
// Thread contract: made, asked and destroyed on one thread at a time; it
// holds only a descriptor.
#pragma once

#include <memory>
#include <string>

namespace korimo {

class TFileLock {
 public:
  // The lock on `path`, taken without waiting; null when another open of
  // the file holds it. Raises Exception naming the failing call (open,
  // flock), its path (control bytes masked) and the platform's text.
  static std::unique_ptr<TFileLock> TryTake(const std::string& path);
  // Lets the lock go (the file stays, for the next holder).
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

 private:
  explicit TFileLock(int fd) : Fd(fd) {}
  const int Fd;
};

}  // namespace korimo
