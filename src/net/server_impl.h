// Private to src/net: the server's shared state (HttpServer::Impl), the
// answer slot shared with Responders, and the entry points of the
// connection side. The connection coroutines (conn.cc) and the listeners
// (server.cc) are separate units because each costs much of the server's
// compile time; nothing outside src/net includes this header.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "net/server.h"

namespace korvel::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;

inline constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

namespace detail {

// Guards posting into the io_context: once closed, nothing is posted, so a
// late Send from any thread never touches a stopped or destroyed loop.
struct Gate {
  Mutex mu;
  bool open GUARDED_BY(mu) = true;
};

struct ConnBase {
  virtual ~ConnBase() = default;
  // Runs on the connection's strand; an empty answer aborts the connection.
  virtual void OnAnswer(std::optional<Response> answer) = 0;
  // Called by Close once the network threads have stopped.
  virtual void Abandon() = 0;
};

// One request's answer slot, shared by the connection and every Responder.
struct Exchange {
  enum class State { kOpen, kSent, kClosed };

  Mutex mu;
  State state GUARDED_BY(mu) = State::kOpen;
  // Set before the exchange is shared, never after.
  std::shared_ptr<Gate> gate;
  HttpServer::Impl* srv = nullptr;  // used only while the gate is open
  std::weak_ptr<ConnBase> conn;
  // The connection's strand, dropped as soon as the exchange ends: a
  // Responder may outlive the server, a strand may not.
  asio::any_io_executor strand GUARDED_BY(mu);
  std::function<void()> cancel GUARDED_BY(mu);  // ends the request's context
  std::function<void()> on_close GUARDED_BY(mu);

  // Hands the answer (or, when empty, an abort) to the connection.
  void Deliver(std::optional<Response> answer) EXCLUDES(mu) {
    std::function<void()> cancel_fn;
    {
      MutexLock lock(mu);
      if (state != State::kOpen) return;
      state = State::kSent;
      on_close = nullptr;
      cancel_fn = std::move(cancel);
      MutexLock gl(gate->mu);
      if (gate->open) {
        asio::post(strand, [c = conn, a = std::move(answer)]() mutable {
          if (auto p = c.lock()) p->OnAnswer(std::move(a));
        });
      }
      strand = asio::any_io_executor();
    }
    if (cancel_fn) cancel_fn();
  }

  // The connection ended before an answer was handed over.
  void Close() EXCLUDES(mu) {
    std::function<void()> cancel_fn, close_fn;
    {
      MutexLock lock(mu);
      if (state != State::kOpen) return;
      state = State::kClosed;
      strand = asio::any_io_executor();
      cancel_fn = std::move(cancel);
      close_fn = std::move(on_close);
    }
    if (cancel_fn) cancel_fn();
    if (close_fn) close_fn();
  }

  bool Open() EXCLUDES(mu) {
    MutexLock lock(mu);
    return state == State::kOpen;
  }
};

}  // namespace detail

struct HttpServer::Impl {
  ServerOptions opts;
  Handler sync;
  AsyncHandler async;
  std::shared_ptr<detail::Gate> gate = std::make_shared<detail::Gate>();
  std::atomic<bool> closed{false};
  // Requests read and not yet answered in full (DrainingServer waits on it).
  std::atomic<int> active{0};

  // Declared before the io_context: connections unregister themselves when
  // the io_context destroys them.
  Mutex mu;
  std::unordered_map<detail::ConnBase*, std::weak_ptr<detail::ConnBase>> conns GUARDED_BY(mu);
  std::vector<std::function<void()>> closers GUARDED_BY(mu);  // listeners, run by Close
  bool close_done GUARDED_BY(mu) = false;
  CondVar done_cv;
  Mutex close_mu;  // serialises Close; guards nothing

  asio::thread_pool workers;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> io_threads;

  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        workers(static_cast<size_t>(std::max(1, opts.worker_threads))),
        ioc(std::max(1, opts.io_threads)),
        work(asio::make_work_guard(ioc)) {
    for (int i = 0; i < std::max(1, opts.io_threads); ++i)
      io_threads.emplace_back([this] { ioc.run(); });
  }

  void Register(const std::shared_ptr<detail::ConnBase>& c) EXCLUDES(mu) {
    MutexLock lock(mu);
    conns.emplace(c.get(), c);
  }
  void Unregister(detail::ConnBase* c) EXCLUDES(mu) {
    MutexLock lock(mu);
    conns.erase(c);
  }

  void Dispatch(Request req, std::shared_ptr<detail::Exchange> x) {
    asio::post(workers, [this, req = std::move(req), x = std::move(x)]() {
      if (closed || !x->Open()) return;
      Responder r(x);
      try {
        if (sync) {
          r.Send(sync(req));
        } else {
          async(req, r);
        }
      } catch (const std::exception& e) {
        Logf("http: panic serving {}: {}", req.remote_addr, e.what());
        x->Deliver(std::nullopt);
      } catch (...) {
        Logf("http: panic serving {}", req.remote_addr);
        x->Deliver(std::nullopt);
      }
    });
  }

  // Posts fn to the workers after the wait, unless the server closes first.
  // Call with the gate open.
  void After(std::chrono::nanoseconds wait, std::function<void()> fn) {
    auto t = std::make_shared<asio::steady_timer>(ioc, wait);
    t->async_wait([this, t, fn = std::move(fn)](error_code ec) mutable {
      if (ec || closed) return;
      asio::post(workers, std::move(fn));
    });
  }

  void Fatal(Error err) {
    if (closed) return;
    if (opts.on_fatal) opts.on_fatal(err);
  }

  void Close() EXCLUDES(mu, close_mu);
  // hook: the accept hook of a choosing TLS listener, or null.
  Result<uint16_t> ListenTcp(
      std::string_view addr, std::shared_ptr<ssl::context> tls,
      std::function<std::optional<std::string>(int, std::string_view)> hook = nullptr);
  Status ListenUnix(const std::string& path, std::optional<unsigned> mode);
};

// Serves an accepted TCP connection, under TLS when tls is set (it must
// outlive the server's listeners), on the socket's strand.
// tag: the connection's tag from the accept hook; a choosing listener's
// certificate choice finds it (kTagIndex) and may replace it.
void StartTcpConn(HttpServer::Impl* srv, tcp::socket sock, ssl::context* tls, std::string remote,
                  std::string tag = "");
// The SSL ex-data index under which a connection's tag (std::string*) sits.
int TagIndex();
// Serves an accepted local-socket connection.
void StartUnixConn(HttpServer::Impl* srv, unix_proto::socket sock);

}  // namespace korvel::net
