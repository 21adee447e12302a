// Test helpers for the net module: raw sockets for speaking malformed or
// partial HTTP, and a scratch directory. Test-only; not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/testing/loopback_ports.h"
#include "base/testing/temp_dir.h"

namespace korvel::net::testing {

// A loopback TCP port held for this test process (0 when none), for a
// server started by another process.
inline int FreeTcpPort() { return korvel::testing::ReserveLoopbackPorts(); }

// A connected socket, closed on destruction.
class RawConn {
 public:
  static RawConn Tcp(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return RawConn(fd);
  }
  static RawConn Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
    return RawConn(fd);
  }

  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~RawConn() { Close(); }

  bool ok() const { return fd_ >= 0; }
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `want` bytes arrived, the peer closed, or `limit` passed.
  // `closed` tells whether the peer ended the connection.
  std::string Read(std::chrono::milliseconds limit, bool* closed = nullptr,
                   size_t want = SIZE_MAX) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    if (closed) *closed = false;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads until `needle` has been seen (or the peer closed / time ran out).
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      bool closed = false;
      out += Read(left, &closed, out.size() + 1);
      if (closed) break;
    }
    return out;
  }

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_;
};

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir : public korvel::testing::TempDir {
 public:
  TempDir() : korvel::testing::TempDir("korvel-net-") {}
};

}  // namespace korvel::net::testing
