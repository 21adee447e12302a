// Fixed buffers for ceremony secrets. A buffer is allocated once at its
// capacity and never grows (a grown buffer would leave its old copy in
// released memory); it is zero-filled when it ends, and Append refuses to
// pass its capacity.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace korvel::ceremony {

class FixedBuf {
 public:
  FixedBuf() = default;
  explicit FixedBuf(size_t capacity);
  FixedBuf(FixedBuf&& o) noexcept;
  FixedBuf& operator=(FixedBuf&& o) noexcept;
  FixedBuf(const FixedBuf&) = delete;
  FixedBuf& operator=(const FixedBuf&) = delete;
  ~FixedBuf();

  // False, changing nothing, when the bytes don't fit.
  bool Append(std::span<const uint8_t> b);
  bool Append(std::string_view s);
  void Resize(size_t n);  // at most the capacity
  void Wipe();            // zero-fills the whole capacity; the size stays

  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return n_; }
  size_t capacity() const { return cap_; }
  std::span<uint8_t> span() { return {p_.get(), n_}; }
  std::span<const uint8_t> span() const { return {p_.get(), n_}; }
  std::span<const uint8_t> whole() const { return {p_.get(), cap_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(p_.get()), n_}; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t cap_ = 0, n_ = 0;
};

}  // namespace korvel::ceremony
