// The request path on worker threads, as the server runs it: the test's
// main thread starts the workers and serves their hand-offs until they have
// ended, and a post crosses back to it through the program's hand-off
// (net/Thread.h). The one place in the web tests that knows that hand-off;
// the fuzzer, which has one thread, does without.
//
// A memory connection stays deterministic on a worker: its clock moves
// only as the service on that worker waits, and the main thread touches the
// connection only while the worker waits in the hand-off, or after it has
// ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "base/HandOff.h"
#include "web/web_support.h"

namespace korimo::testing_support {

// Runs work(0) .. work(workers - 1), each on a thread of its own, while the
// calling thread, the main thread, serves the hand-offs they make through
// `host`, through a hand-off queue of its own; returns once all have ended.
// An error that escaped one of them is raised again here.
inline void OnWorkers(MemoryChatHost& host, int workers, const std::function<void(int)>& work) {
  THandOffQueue queue;
  host.HandOff = [&queue](const std::function<void()>& routine) { queue.RunOnMainThread(routine); };
  std::atomic<int> running{workers};
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(workers));
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&, i] {
      try {
        work(i);
      } catch (...) {
        errors[static_cast<std::size_t>(i)] = std::current_exception();
      }
      running.fetch_sub(1);
      queue.Notify();
    });
  }
  queue.WaitServing([&] { return running.load() == 0; });
  for (std::thread& t : threads) t.join();
  host.HandOff = nullptr;
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

inline void OnWorker(MemoryChatHost& host, const std::function<void()>& work) {
  OnWorkers(host, 1, [&work](int) { work(); });
}

// A form-encoded POST of `body` to `path`, as a browser on the test's
// host sends it.
inline std::string FormPost(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `request` answered on a worker of `host`: what the service sent.
inline std::string ServeOnWorker(MemoryChatHost& host, const std::string& request) {
  MemoryService s(host);
  OnWorker(host, [&] { s.Service.AnswerRequest(request); });
  return s.Conn.Sent;
}

}  // namespace korimo::testing_support
