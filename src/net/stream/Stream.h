// Byte streams. A stream handed to a socket for sending belongs to it.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/SysUtils.h"

namespace korimo {

class TStream {
 public:
  virtual ~TStream() = default;
  // Up to `count` bytes into `buffer`; the count read, 0 at the end.
  virtual int Read(void* buffer, int count) = 0;
  virtual int64_t Position() = 0;
  virtual void SetPosition(int64_t position) = 0;
  virtual int64_t Size() = 0;
  // A regular file's descriptor, which a socket may send from without a
  // copy through user space; -1 for every other stream. The stream keeps it.
  virtual int FileHandle() const { return -1; }
};

// What became of a stream handed to a socket or connection to send
// (TCustomWinSocket::TransmitStream).
enum class TTransmitResult {
  NotTaken,  // another stream is pending: the caller keeps this one
  Pending,   // taken, but the socket is closed: it waits until the socket goes
  Sent,      // taken, and sent to its end or given up on a failed send; freed
};

// A file that cannot be opened as a stream.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
  // `code`: the errno of the failed call.
  EFOpenError(const std::string& message, int code) : Exception(message), Code(code) {}
  // The process (or the system) had no descriptor left: the file may well
  // be there.
  bool OutOfDescriptors() const { return Code == EMFILE || Code == ENFILE; }

 private:
  int Code = 0;
};

// A directory that files are opened beneath (TFileStream), named by its
// path (a relative one from the working directory). Open, it holds the
// directory as a handle, and a file beneath it takes one system call;
// not open (before Open, after Close, or when the directory could not be
// opened), each file looks the directory up by its path first.
//
// Thread contract: Open and Close on the owner's thread, while no file is
// being opened beneath it; files are opened beneath it from any thread.
class TFileRoot {
 public:
  explicit TFileRoot(std::string path) : DirPath(std::move(path)) {}
  TFileRoot(const TFileRoot&) = delete;
  TFileRoot& operator=(const TFileRoot&) = delete;
  ~TFileRoot() { Close(); }

  const std::string& Path() const { return DirPath; }
  // Takes hold of the directory as it is now (a held one is let go
  // first). False when it cannot be opened: files are then looked up by
  // the path.
  bool Open();
  void Close();
  // The directory's handle while held; -1 otherwise.
  int Handle() const { return Fd.load(std::memory_order_acquire); }

 private:
  const std::string DirPath;
  std::atomic<int> Fd{-1};
};

// A regular file opened for reading, shared with other readers and writers.
class TFileStream : public TStream {
 public:
  // Raises EFOpenError when the file cannot be opened or is not a regular
  // file (a directory, a device).
  explicit TFileStream(const std::string& fileName);
  // Opens `relative` inside the directory `root` only: a name or link that
  // leads outside it cannot be opened (raises EFOpenError).
  TFileStream(const TFileRoot& root, const std::string& relative);
  ~TFileStream() override;
  int Read(void* buffer, int count) override;
  int64_t Position() override { return Pos; }
  void SetPosition(int64_t position) override { Pos = position; }
  int64_t Size() override { return FileSize; }
  int FileHandle() const override { return Fd; }

 private:
  void Adopt(int fd, const std::string& fileName);

  int Fd = -1;
  int64_t Pos = 0;
  int64_t FileSize = 0;  // as opened; a file that shrinks ends at its new end
};

// A stream over bytes in memory (tests, and anything built in memory).
class TStringStream : public TStream {
 public:
  explicit TStringStream(std::string data) : Data(std::move(data)) {}
  int Read(void* buffer, int count) override;
  int64_t Position() override { return Pos; }
  void SetPosition(int64_t position) override { Pos = position; }
  int64_t Size() override { return static_cast<int64_t>(Data.size()); }

 private:
  std::string Data;
  int64_t Pos = 0;
};

}  // namespace korimo
