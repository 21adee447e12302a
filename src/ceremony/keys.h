// The ceremony's keys ("root" Ed25519, "recovery" X25519 for HPKE,
// "emergency" Ed25519; each a 32-byte secret kept only as 2-of-3 shares),
// their public key files, the offline check, the Console the custodians
// talk through, the Wiper that zeroes every secret of a command, and the
// share entry that rebuilds a key from typed shares. Single-threaded.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "ceremony/key_kind.h"
#include "ceremony/secret.h"
#include "ceremony/shamir.h"
#include "crypto/key.h"
#include "protocol/keys.h"

namespace korvel::ceremony {

inline constexpr size_t kSecretSize = 32;

Status NewSecret(KeyKind kind, std::span<uint8_t> out, const RandomSource& random = nullptr);
Result<Bytes> PublicFromSecret(KeyKind kind, std::span<const uint8_t> secret);
std::string KeyID(KeyKind kind, std::span<const uint8_t> pub);
// One line: unpadded base64url for root, padded standard base64 otherwise.
std::string EncodePub(KeyKind kind, std::span<const uint8_t> pub);
Result<Bytes> DecodePub(std::string_view text);
Result<Bytes> ReadPub(const std::string& path);

// A network interface as the offline check sees it.
struct NetInterface {
  std::string name;
  bool up = false, running = false, loopback = false;
};
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;
// The listing the check uses; tests replace it.
InterfaceLister& interfaceLister();
// "a network interface is up: the key ceremony runs offline only"; the
// check's error wraps it.
extern const Error kErrOnline;
Status CheckOffline();

// The ceremony's conversation with the people at the table.
class Console {
 public:
  virtual ~Console() = default;
  virtual void Printf(std::string_view text) = 0;
  // One typed line without its line end (never a secret).
  virtual Result<std::string> ReadLine(std::string_view prompt) = 0;
  // One line read without echo into buf; the length of the line, which is
  // more than buf.size() when the line didn't fit (its tail is dropped).
  virtual Result<size_t> ReadSecret(std::string_view prompt, std::span<uint8_t> buf) = 0;
};

// Every secret buffer of one ceremony command. Buffers made here live as
// long as the Wiper, so Wipe reaches them whatever happened before.
class Wiper {
 public:
  Wiper() = default;
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;
  ~Wiper() { Wipe(); }

  // A new zeroed buffer of n bytes, registered.
  std::span<uint8_t> New(size_t n);
  // Takes a filled buffer and registers it.
  std::span<uint8_t> Keep(FixedBuf buf);
  // Takes a byte string (its storage moves, never its bytes) and registers it.
  std::span<uint8_t> Adopt(Bytes b);
  // Registers a buffer that outlives the Wiper's Wipe.
  std::span<uint8_t> Add(std::span<uint8_t> buf);
  const std::vector<std::span<uint8_t>>& Buffers() const { return bufs_; }
  void Wipe();

 private:
  std::list<FixedBuf> owned_;
  std::list<Bytes> adopted_;
  std::vector<std::span<uint8_t>> bufs_;
};

// A rebuilt key: the secret lives in the Wiper.
struct Rebuilt {
  std::span<uint8_t> secret;
  Bytes pub;
};
Result<Rebuilt> EnterShares(Console& c, Wiper& w, KeyKind kind, int count);

// An Ed25519 signer over a seed held elsewhere (a wiped buffer); it keeps
// no copy of the seed in its own memory.
class SeedSigner final : public protocol::Signer {
 public:
  static Result<std::unique_ptr<SeedSigner>> FromSeed(std::span<const uint8_t> seed);
  protocol::PublicKey Public() const override;
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override;

 private:
  crypto::PrivateKey key_;
  Bytes pub_;
};

}  // namespace korvel::ceremony
