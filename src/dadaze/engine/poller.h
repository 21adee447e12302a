// Waits on several descriptors at once (epoll, level-triggered): one
// thread that serves a socket and device queues sleeps in one call until
// any of them has something to read. One thread waits on it; Add belongs
// to the thread that made it, before the waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace korvel::dadaze::engine {

class Poller {
 public:
  // A ready descriptor: the tag it was added with, and whether it failed
  // (an error or a hang-up) rather than only having something to read.
  struct Ready {
    uint64_t tag = 0;
    bool failed = false;
  };

  static Result<std::unique_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches fd for reading, reported with tag.
  Status Add(int fd, uint64_t tag);
  // Waits until some descriptor added is ready and fills out with them:
  // how many (at least one).
  Result<size_t> Wait(std::span<Ready> out);

 private:
  Poller() = default;
  int fd_ = -1;
};

}  // namespace korvel::dadaze::engine
