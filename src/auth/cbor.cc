/*
 * Reads CBOR in two passes: Scanner first walks the bytes to prove the structure and find the
 * item's length, then Load lets libcbor build the tree from exactly those bytes. The typed readers
 * at the end turn single items into C++ values and give nullopt for a null pointer or another
 * type.
 */
#include "auth/cbor.h"

#include <limits>

namespace korvel::auth::cbor {
namespace {

// Walks one item and what it contains without allocating. The position is meaningful only after
// Item returned true.
class Scanner {
 public:
  explicit Scanner(std::span<const uint8_t> b) : b_(b) {}

  bool Item(int depth) {
    if (depth > kMaxDepth || i_ >= b_.size()) return false;
    const uint8_t head = b_[i_++];
    // The head byte holds the type in its top three bits: 0x82 is major 4 with info 2, an array of
    // two items.
    const int major = head >> 5;
    const int info = head & 0x1f;
    uint64_t arg = 0;
    if (info < 24) {
      arg = info;
    } else if (info <= 27) {
      // Info 24 to 27 means 1, 2, 4 or 8 big-endian bytes follow: 19 01 00 gives 256.
      const size_t n = size_t(1) << (info - 24);
      if (b_.size() - i_ < n) return false;
      for (size_t k = 0; k < n; ++k) arg = (arg << 8) | b_[i_++];
    } else {
      return false;  // reserved, or an indefinite length (never in canonical CBOR)
    }
    const uint64_t left = b_.size() - i_;
    switch (major) {
      case 0:
      case 1:
      case 7:
        return true;
      case 2:
      case 3:
        if (arg > left) return false;
        i_ += arg;
        return true;
      case 4:
      case 5: {
        // Every item takes at least one byte, so no count may exceed what is left.
        if (arg > left || (major == 5 && arg > left / 2)) return false;
        // The bound of left / 2 also keeps this doubling from overflowing. A map of 3 pairs with 5
        // bytes left has already been refused, since 3 > 2.
        const uint64_t items = major == 5 ? arg * 2 : arg;
        for (uint64_t k = 0; k < items; ++k)
          if (!Item(depth + 1)) return false;
        return true;
      }
      case 6:
        // A tag's argument is its number; the tagged item follows and counts as one level deeper.
        return Item(depth + 1);
    }
    return false;
  }
  size_t pos() const { return i_; }

 private:
  std::span<const uint8_t> b_;
  size_t i_ = 0;
};

}  // namespace

std::optional<size_t> ItemLength(std::span<const uint8_t> b) {
  Scanner s(b);
  if (!s.Item(0)) return std::nullopt;
  return s.pos();
}

std::optional<std::pair<Item, size_t>> Load(std::span<const uint8_t> b) {
  const auto len = ItemLength(b);
  if (!len) return std::nullopt;
  cbor_load_result res{};
  Item item(cbor_load(b.data(), *len, &res));
  if (!item || res.error.code != CBOR_ERR_NONE || res.read != *len) return std::nullopt;
  return std::make_pair(std::move(item), *len);
}

std::optional<int64_t> Int(const cbor_item_t* it) {
  if (!it) return std::nullopt;
  const uint64_t v = cbor_isa_uint(it) || cbor_isa_negint(it) ? cbor_get_int(it) : 0;
  if (cbor_isa_uint(it)) {
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v);
  }
  if (cbor_isa_negint(it)) {  // the value is -1 - v
    // The same bound fits here: the largest v gives -1 - v equal to the smallest int64.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return -1 - int64_t(v);
  }
  return std::nullopt;
}

std::optional<Bytes> ByteString(const cbor_item_t* it) {
  if (!it || !cbor_isa_bytestring(it) || !cbor_bytestring_is_definite(it)) return std::nullopt;
  const uint8_t* p = cbor_bytestring_handle(it);
  const size_t n = cbor_bytestring_length(it);
  // A null handle means an empty string, which is a value and not a failure.
  return p ? Bytes(p, p + n) : Bytes();
}

std::optional<std::string> Text(const cbor_item_t* it) {
  if (!it || !cbor_isa_string(it) || !cbor_string_is_definite(it)) return std::nullopt;
  const uint8_t* p = cbor_string_handle(it);
  const size_t n = cbor_string_length(it);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace korvel::auth::cbor
