#include "base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace korvel {
namespace {

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// A failure of the digest itself means the crypto library is unusable; no
// caller could recover from a wrong hash, so stop at once.
void Check(int ok) {
  if (ok != 1) std::abort();
}

// SHA-256 fetched once: EVP_sha256() makes every init look the algorithm up
// in the provider store again, under its lock.
const EVP_MD* Md() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return md;
}

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  Digest d{};
  unsigned int n = 0;
  Check(EVP_Digest(data.data(), data.size(), d.data(), &n, Md(), nullptr));
  return d;
}

std::string Sha256Hex(std::span<const uint8_t> data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Check(EVP_DigestInit_ex(Ctx(ctx_), Md(), nullptr));
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  Check(EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size()));
}

Digest Sha256Hasher::Finish() {
  Digest d{};
  unsigned int n = 0;
  Check(EVP_DigestFinal_ex(Ctx(ctx_), d.data(), &n));
  // Ready for a new message, like a fresh hasher.
  Check(EVP_DigestInit_ex(Ctx(ctx_), Md(), nullptr));
  return d;
}

LengthPrefixed& LengthPrefixed::Add(std::string_view item) {
  const auto n = static_cast<uint32_t>(item.size());
  buf_.push_back(static_cast<char>(n >> 24));
  buf_.push_back(static_cast<char>(n >> 16));
  buf_.push_back(static_cast<char>(n >> 8));
  buf_.push_back(static_cast<char>(n));
  buf_.append(item);
  return *this;
}

LineJoined& LineJoined::Add(std::string_view item) {
  if (!first_) buf_.push_back('\n');
  first_ = false;
  buf_.append(item);
  return *this;
}

}  // namespace korvel
