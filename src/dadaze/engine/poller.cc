/*
 * Wraps one epoll instance: Add registers descriptors under a tag, and Wait hands back the tags of
 * those ready.
 */
#include "dadaze/engine/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dadaze/engine/syserr.h"

namespace korvel::dadaze::engine {

Result<std::unique_ptr<Poller>> Poller::New() {
  std::unique_ptr<Poller> p(new Poller());
  p->fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (p->fd_ < 0) return Fail(SysErr("epoll_create1"));
  return p;
}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

Status Poller::Add(int fd, uint64_t tag) {
  epoll_event ev{};
  // Errors and hang-ups needn't be asked for: epoll reports them regardless.
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  if (::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(SysErr("epoll_ctl"));
  return Ok();
}

Result<size_t> Poller::Wait(std::span<Ready> out) {
  constexpr size_t kMax = 16;
  epoll_event evs[kMax];
  // At most 16 a call; level-triggered, the rest show up next time. out mustn't be empty, as
  // epoll_wait refuses a maximum of 0.
  const int max = static_cast<int>(std::min(out.size(), kMax));
  for (;;) {
    const int n = ::epoll_wait(fd_, evs, max, -1);
    if (n < 0) {
      // A signal only interrupted the sleep.
      if (errno == EINTR) continue;
      return Fail(SysErr("epoll_wait"));
    }
    for (int i = 0; i < n; ++i)
      out[static_cast<size_t>(i)] = {.tag = evs[i].data.u64,
                                     .failed = (evs[i].events & (EPOLLERR | EPOLLHUP)) != 0};
    if (n > 0) return static_cast<size_t>(n);
  }
}

}  // namespace korvel::dadaze::engine
