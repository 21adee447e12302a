/*
 * Owns one heap block that a move hands over and Wipe zeroes in full before it is released.
 */
#include "ceremony/secret.h"

#include <cstring>

#include "ceremony/shamir.h"

namespace korvel::ceremony {

FixedBuf::FixedBuf(size_t capacity) : p_(new uint8_t[capacity]()), cap_(capacity) {}

FixedBuf::FixedBuf(FixedBuf&& o) noexcept : p_(std::move(o.p_)), cap_(o.cap_), n_(o.n_) {
  o.cap_ = o.n_ = 0;
}

FixedBuf& FixedBuf::operator=(FixedBuf&& o) noexcept {
  if (this != &o) {
    Wipe();
    p_ = std::move(o.p_);
    cap_ = o.cap_;
    n_ = o.n_;
    o.cap_ = o.n_ = 0;
  }
  return *this;
}

FixedBuf::~FixedBuf() { Wipe(); }

bool FixedBuf::Append(std::span<const uint8_t> b) {
  // n_ never passes cap_, so the subtraction can't wrap as n_ + b.size() could.
  if (b.size() > cap_ - n_) return false;
  if (!b.empty()) std::memcpy(p_.get() + n_, b.data(), b.size());
  n_ += b.size();
  return true;
}

bool FixedBuf::Append(std::string_view s) {
  return Append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void FixedBuf::Resize(size_t n) { n_ = n < cap_ ? n : cap_; }

void FixedBuf::Wipe() {
  // Covers cap_ rather than n_, as a Resize down leaves old bytes beyond the size.
  if (p_) Zero(std::span<uint8_t>(p_.get(), cap_));
}

}  // namespace korvel::ceremony
