/*
 * Turns SIGINT, and SIGTERM if asked, into a cancelled context: the handler writes a byte to a
 * pipe, and a watcher thread polling that pipe cancels. The destructor wakes the same thread
 * through an eventfd and joins it before the descriptors are closed.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvel {
namespace interrupt {

int g_pipe = -1;

void OnInterrupt(int) {
  if (g_pipe >= 0) {
    char one = 1;
    (void)!::write(g_pipe, &one, 1);
  }
}

}  // namespace interrupt

InterruptWatch::InterruptWatch(bool terminate_too) : term_(terminate_too) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  stopfd_ = eventfd(0, EFD_CLOEXEC);
  interrupt::g_pipe = pipe_[1];
  struct sigaction sa = {};
  sa.sa_handler = interrupt::OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_);
  if (term_) ::sigaction(SIGTERM, &sa, &old_term_);
  auto [c, cancel] = Context::Background().WithCancel();
  ctx_ = c;
  watcher_ = std::thread([this, cancel = cancel] {
    pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stopfd_, POLLIN, 0}};
    // A signal handled on this thread ends poll with EINTR even under SA_RESTART, so the wait is
    // begun again.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) cancel();
  });
}

InterruptWatch::~InterruptWatch() {
  uint64_t one = 1;
  (void)!::write(stopfd_, &one, sizeof one);
  watcher_.join();
  ::sigaction(SIGINT, &old_, nullptr);
  if (term_) ::sigaction(SIGTERM, &old_term_, nullptr);
  interrupt::g_pipe = -1;
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  ::close(stopfd_);
}

}  // namespace korvel
