// The floor for the live room's figures: one thread that holds event streams
// and, for each line posted, writes the same event bytes to every stream with
// one write per socket. What it costs per delivered copy is the least any
// server can pay on this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace floorsrv {

// What the floor does beyond the plain protocol.
struct FloorSettings {
  size_t maxStreams = 0;  // past it a stream is answered 503, as korimo does (0: no limit)
  // Faults for the load generator's tests, off in the bench:
  bool lineBeforeAnswer = false;  // the line reaches the streams before the post's answer
  int deafStream = -1;            // the stream accepted in this place (0: the first) gets no lines
  bool lineTwice = false;         // each line is written twice
  bool otherPoster = false;       // each post comes with a line someone else posted
  size_t keep = 0;                // lines kept and sent to a stream on opening, as korimo does
};

// Thread contract: Open and Run on one thread; Stop from any thread or a
// signal handler (it only writes to a pipe). The counters are read after Run
// has returned.
class Floor {
 public:
  using Settings = FloorSettings;

  explicit Floor(Settings settings = Settings()) : settings_(settings) {}
  ~Floor();
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  // Listens on 127.0.0.1:port (0: the system picks one).
  bool Open(uint16_t port, std::string* error);
  uint16_t port() const { return port_; }
  // Serves until Stop; false with *error on a failing system call.
  bool Run(std::string* error);
  void Stop();

  uint64_t streamsServed() const { return streamsServed_; }
  uint64_t posts() const { return lastId_; }
  uint64_t copies() const { return copies_; }

  // The event a post becomes: `event: line`, its id, one data line.
  static std::string LineEvent(uint64_t id, const std::string& time, const std::string& handle, const std::string& text,
                               const std::string& color);
  // Decodes one field of an application/x-www-form-urlencoded body ("" if absent).
  static std::string FormField(const std::string& body, const std::string& name);
  static std::string JsonString(const std::string& s);

 private:
  enum class Kind : uint8_t { Request, Stream };
  struct Conn {
    int fd = -1;
    Kind kind = Kind::Request;
    std::string in;       // the request so far
    std::string out;      // bytes a full socket buffer held back
    size_t streamAt = 0;  // index in streams_
    bool deaf = false;
  };

  void Accept();
  void OnReadable(int fd);
  void OnWritable(int fd);
  void Handle(int fd);
  void Broadcast(const std::string& bytes);
  void Write(int fd, const std::string& bytes);
  void Drop(int fd);
  bool Watch(int fd, uint32_t events, bool add);

  const Settings settings_;
  int listen_ = -1, ep_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::vector<Conn> conns_;  // by descriptor
  std::vector<int> streams_;
  std::vector<int> dropped_;
  std::vector<std::string>
      kept_;  // the last settings_.keep line events  // streams whose write failed during a broadcast
  uint64_t streamsServed_ = 0, lastId_ = 0, copies_ = 0;
};

}  // namespace floorsrv
