// The CBOR reading of the passkey verifier over libcbor: a structural check
// that bounds what libcbor is asked to decode (definite lengths only, little
// nesting, no length beyond the input), owned items, and typed readers.
// Pure functions; items are owned by one caller.
#pragma once

#include <cbor.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/encoding.h"

namespace korvel::auth::cbor {

struct ItemFree {
  void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using Item = std::unique_ptr<cbor_item_t, ItemFree>;

// Nesting allowed in the documents of a passkey ceremony (attestation
// object > statement > certificate list is the deepest real case).
inline constexpr int kMaxDepth = 8;

// The length of the well-formed CBOR item at the start of b, when it uses
// definite lengths only and nests at most kMaxDepth deep; else nullopt.
std::optional<size_t> ItemLength(std::span<const uint8_t> b);

// Decodes the item at the start of b after ItemLength accepted it: the item
// and the number of bytes it took.
std::optional<std::pair<Item, size_t>> Load(std::span<const uint8_t> b);

// An integer item (unsigned or negative) that fits int64.
std::optional<int64_t> Int(const cbor_item_t* it);
// A definite byte string's bytes.
std::optional<Bytes> ByteString(const cbor_item_t* it);
// A definite text string.
std::optional<std::string> Text(const cbor_item_t* it);

}  // namespace korvel::auth::cbor
