// The contracts between the signer's service and what holds its keys and
// secrets. Implementations say their own thread rules; every one used by
// the service is called from many request threads at once.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "signer/custody/key.h"

namespace korvel::signer {

// Key custody. `Sign` and `Public` read the key's record through GetKey, so
// the context must carry the org the key belongs to (WithOrg).
class KeyBackend {
 public:
  virtual ~KeyBackend() = default;
  virtual Result<BackendAttestation> Attest(const Context& ctx) = 0;
  // A new key of the class for the org (none: the instance): its ref and
  // its 32-byte Ed25519 public key.
  virtual Result<std::pair<KeyRef, Bytes>> Generate(const Context& ctx, std::string_view key_class,
                                                    const std::optional<OrgID>& org) = 0;
  virtual Result<Bytes> Public(const Context& ctx, std::string_view ref) = 0;
  // The 64-byte Ed25519 signature over message.
  virtual Result<Bytes> Sign(const Context& ctx, std::string_view ref,
                             std::span<const uint8_t> message) = 0;
};

// A backend that can take in a key made elsewhere (a 32-byte seed).
class KeyImporter {
 public:
  virtual ~KeyImporter() = default;
  virtual Result<std::pair<KeyRef, Bytes>> ImportKey(const Context& ctx, std::string_view key_class,
                                                     const std::optional<OrgID>& org,
                                                     std::span<const uint8_t> seed) = 0;
};

class KeyResealer {
 public:
  virtual ~KeyResealer() = default;
  virtual Status ResealKey(const Context& ctx, const KeyRecord& record) = 0;
};

class KeyRecords {
 public:
  virtual ~KeyRecords() = default;
  virtual Result<KeyRecord> GetKey(const Context& ctx, std::string_view ref) = 0;
  virtual Status PutKey(const Context& ctx, const KeyRecord& record) = 0;
  virtual Status SetEscrowRef(const Context& ctx, const std::optional<OrgID>& org,
                              std::string_view ref, std::string_view escrow_ref) = 0;
};

// Seals caller data under the key-encryption key, bound to a label.
class DataSealer {
 public:
  virtual ~DataSealer() = default;
  virtual Result<Bytes> SealData(const Context& ctx, std::string_view label,
                                 std::span<const uint8_t> data) = 0;
  virtual Result<Bytes> UnsealData(const Context& ctx, std::string_view label,
                                   std::span<const uint8_t> sealed) = 0;
};

// A create-only object store for escrow objects: Put of a name that exists
// fails with kErrEscrowExists.
class EscrowStore {
 public:
  virtual ~EscrowStore() = default;
  virtual Result<Bytes> Get(const Context& ctx, std::string_view name) = 0;
  virtual Status Put(const Context& ctx, std::string_view name, std::span<const uint8_t> data) = 0;
};

// A bearer token for a cloud service.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// One operator request read from the operator's key vault secret.
struct OperatorRequest {
  std::string id;
  Time not_after;
  std::string to;
  std::string op;
  std::optional<json::RawJson> args;  // left out when empty
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"args"};
};
BOOST_DESCRIBE_STRUCT(OperatorRequest, (), (id, not_after, to, op, args))

class OperatorRequestReader {
 public:
  virtual ~OperatorRequestReader() = default;
  virtual Result<std::vector<OperatorRequest>> Requests(const Context& ctx) = 0;
};

}  // namespace korvel::signer
