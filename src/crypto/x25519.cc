#include "crypto/x25519.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "crypto/evp.h"
#include "crypto/secret.h"

namespace korvel::crypto {

const Error kErrX25519 = NewError("x25519: no shared secret");

namespace {

std::unexpected<Error> Refuse(std::string detail) {
  std::string text = kErrX25519.text() + ": " + detail;
  return Fail(Error::Typed(std::move(text), X25519Refusal{std::move(detail)}, {kErrX25519}));
}

}  // namespace

Result<Bytes> X25519(const PrivateKey& priv, std::span<const uint8_t> peer_pub) {
  if (peer_pub.size() != 32)
    return Refuse(fmt::format("a public key is 32 bytes, not {}", peer_pub.size()));
  if (priv.type() != KeyType::kX25519) return Refuse("the private key isn't an X25519 key");
  std::optional<PublicKey> peer = PublicKey::X25519(peer_pub);
  if (!peer) return Refuse(OpenSSLReason("the public key is refused"));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(Evp(priv), nullptr));
  Bytes out(32);
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), Evp(*peer)) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    Cleanse(out);
    return Refuse(OpenSSLReason("no shared secret with this public key"));
  }
  if (std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0; }))
    return Refuse("the public key is of low order");
  return out;
}

}  // namespace korvel::crypto
