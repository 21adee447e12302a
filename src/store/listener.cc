/*
 * Turns the notifications that libpq queues on a connection into a blocking call bounded by a
 * context. Open connects, subscribes to the channel and checks that the wake descriptor exists.
 * Wait then alternates between emptying libpq's queue and sleeping in poll on two descriptors, the
 * server socket and an eventfd that a cancel writes to.
 */
#include "store/listener.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

namespace korvel::store {

// An eventfd that the context's cancel callback writes to, so that a wait
// sleeps in poll until the socket or the cancel speaks. Shared with the
// callback, which may still run after the wait has unsubscribed it.
struct Listener::Wake {
  int fd = -1;
  Wake() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  // The write result can be ignored: a nonblocking eventfd refuses a write only when its counter
  // is full, and then it is already readable.
  void Signal() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  // One read resets the counter however many signals were added, and returns at once when there
  // were none.
  void Drain() const {
    uint64_t n;
    if (fd >= 0) (void)!::read(fd, &n, sizeof n);
  }
};

namespace listener {

// Milliseconds until the deadline, rounded up; -1 without one.
int PollTimeout(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return -1;
  // With 0.2 ms left this gives 1; rounding down would give 0 and make Wait spin until the
  // deadline. A deadline already past is clamped to 0, since a negative timeout would make poll
  // wait forever.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Context::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

}  // namespace listener

Listener::Listener(std::unique_ptr<Conn> conn)
    : conn_(std::move(conn)), wake_(std::make_shared<Wake>()) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Open(const Context& ctx, std::string_view conn_string,
                                                 std::string_view channel) {
  std::unique_ptr<Conn> conn = KORVEL_TRY(Conn::Connect(ctx, conn_string));
  std::string name(channel);
  // LISTEN takes an identifier, not a bound parameter, so the name must be quoted into the text.
  // Quoting also preserves its upper and lower case.
  char* quoted = PQescapeIdentifier(conn->pg_, name.c_str(), name.size());
  if (!quoted) return Fail(conn->BrokenError("can't quote the channel name"));
  std::string sql = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  if (Status st = conn->ExecSimple(ctx, sql); !st) {
    conn->Close();
    return Fail(st.error());
  }
  std::unique_ptr<Listener> l(new Listener(std::move(conn)));
  if (l->wake_->fd < 0) return Fail(Error::New("store: listener: no eventfd"));
  return l;
}

Result<Notification> Listener::Wait(const Context& ctx) {
  if (!conn_ || !conn_->pg_)
    return Fail(Error::Typed("conn closed", DriverError{DriverError::Kind::kClosed, true}));
  PGconn* pg = conn_->pg_;
  std::shared_ptr<Wake> wake = wake_;
  // Clears a signal left over from the cancel of an earlier wait, which would wake the first poll
  // for nothing.
  wake->Drain();
  uint64_t sub = ctx.OnCancel([wake] { wake->Signal(); });
  struct Unsub {
    const Context& ctx;
    uint64_t id;
    ~Unsub() { ctx.Unsubscribe(id); }
  } unsub{ctx, sub};
  for (;;) {
    // The queue must be checked before sleeping: libpq may already have read a notification off
    // the socket, and poll would not report it. It also comes before the context check, so a
    // queued notification is delivered even when the context is done.
    if (PGnotify* n = PQnotifies(pg)) {
      Notification out{.channel = n->relname ? n->relname : "",
                       .payload = n->extra ? n->extra : "",
                       .sender_pid = n->be_pid};
      PQfreemem(n);
      return out;
    }
    if (conn_->Broken()) return Fail(conn_->BrokenError("server closed the connection"));
    // Follows the subscription, so a context cancelled before it ends the wait here, without
    // relying on the eventfd.
    KORVEL_TRY(ctx.Err());
    pollfd fds[2] = {{PQsocket(pg), POLLIN, 0}, {wake->fd, POLLIN, 0}};
    int n = ::poll(fds, 2, listener::PollTimeout(ctx));
    if (n <= 0) continue;  // a timeout or an interrupt: look at the context again
    // Errors and hangups go to PQconsumeInput too, so that a dead socket is detected there instead
    // of waking poll over and over.
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(pg)) return Fail(conn_->BrokenError("server closed the connection"));
    }
    if (fds[1].revents & POLLIN) wake->Drain();
  }
}

int32_t Listener::BackendPID() const { return conn_ && conn_->pg_ ? PQbackendPID(conn_->pg_) : 0; }

bool Listener::Broken() const { return !conn_ || conn_->Broken(); }

void Listener::Close() {
  if (conn_) conn_->Close();
}

}  // namespace korvel::store
