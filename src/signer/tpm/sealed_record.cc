/*
 * Turns a SealedRecord into protobuf wire bytes and back. The encoder builds nested messages in a
 * buffer of their own first, because their length must precede them. The decoder loops over a
 * Reader: it takes a tag, then consumes that field's value or skips it, and stops at the first
 * error. The order of fields in the input does not matter to it, while the encoder writes them in
 * ascending order.
 */
#include "signer/tpm/sealed_record.h"

#include <fmt/format.h>

#include <string>

namespace korvel::signer {
namespace {

// Types 3 and 4, the old group markers, are left out, so Skip refuses them.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// Writes seven bits per byte, lowest first, with the top bit set on all bytes but the last. 300
// becomes ac 02: its low seven bits are 2c, plus 80, and 300 >> 7 is 2.
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutTag(Bytes& out, uint32_t field, WireType wt) {
  PutVarint(out, (uint64_t{field} << 3) | wt);
}

// Writes the field even when b is empty. Map values and certified_pcrs need that; plain bytes
// fields go through PutBytesField, which leaves empty ones out.
void PutLen(Bytes& out, uint32_t field, std::span<const uint8_t> b) {
  PutTag(out, field, kLen);
  PutVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

void PutBytesField(Bytes& out, uint32_t field, std::span<const uint8_t> b) {
  if (!b.empty()) PutLen(out, field, b);
}

void PutEnumField(Bytes& out, uint32_t field, uint32_t v) {
  if (v == 0) return;
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

// Each map entry is a small message under field 2. Key and value are written without the zero and
// empty checks, so PCR 0 gives 08 00 and not a missing key. The std::map yields ascending indexes,
// so equal contents encode to equal bytes.
Bytes EncodeCertified(const CertifiedPCRs& c) {
  Bytes out;
  PutEnumField(out, 1, c.hash);
  for (const auto& [index, value] : c.pcrs) {
    Bytes entry;
    PutTag(entry, 1, kVarint);
    PutVarint(entry, index);
    PutLen(entry, 2, value);
    PutLen(out, 2, entry);
  }
  return out;
}

// A reader over one message's bytes.
class Reader {
 public:
  // Keeps a view and copies nothing: the input must outlive the reader and the spans that Len
  // returns. pos_ never passes d_.size(), which the subtractions in the length checks depend on.
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool done() const { return pos_ == d_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == d_.size()) return Fail("proto: truncated varint");
      uint8_t b = d_[pos_++];
      // The tenth byte lands at shift 63, where one bit of room is left, so it may be 0 or 1 only.
      // That also rules out a continuation bit and an eleventh byte.
      if (shift == 63 && b > 1) return Fail("proto: varint overflows 64 bits");
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return Fail("proto: varint overflows 64 bits");
  }

  Result<std::span<const uint8_t>> Len() {
    uint64_t n = KORVEL_TRY(Varint());
    // Compared with what is left, not as pos_ + n, since a huge n from the input could wrap the
    // sum around.
    if (n > d_.size() - pos_) return Fail("proto: truncated length-delimited field");
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  Status Skip(uint32_t wt) {
    switch (wt) {
      case kVarint:
        KORVEL_TRY(Varint());
        return Ok();
      case kLen:
        KORVEL_TRY(Len());
        return Ok();
      case kFixed64:
      case kFixed32: {
        size_t n = wt == kFixed64 ? 8 : 4;
        if (n > d_.size() - pos_) return Fail("proto: truncated fixed-width field");
        pos_ += n;
        return Ok();
      }
      default:
        return Fail(fmt::format("proto: unsupported wire type {}", wt));
    }
  }

  // The next field's number and wire type.
  Result<std::pair<uint32_t, uint32_t>> Tag() {
    uint64_t t = KORVEL_TRY(Varint());
    uint64_t field = t >> 3;
    // Field numbers have 29 bits at most, so the narrowing cast below loses nothing.
    if (field == 0 || field > 0x1fffffff) return Fail("proto: invalid field number");
    return std::pair{static_cast<uint32_t>(field), static_cast<uint32_t>(t & 7)};
  }

  // The value of a varint field that must fit in 32 bits.
  Result<uint32_t> U32Field(uint32_t field, uint32_t wt);
  // The content of a length-delimited field.
  Result<std::span<const uint8_t>> LenField(uint32_t field, uint32_t wt);

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Rejects a known field that arrives with another wire type, before its value is read.
Status Want(uint32_t field, uint32_t got, uint32_t want) {
  if (got == want) return Ok();
  return Fail(fmt::format("proto: field {} has wire type {}, want {}", field, got, want));
}

Result<uint32_t> U32(uint64_t v, uint32_t field) {
  if (v > UINT32_MAX)
    return Fail(fmt::format("proto: field {} value {} overflows uint32", field, v));
  return static_cast<uint32_t>(v);
}

Result<uint32_t> Reader::U32Field(uint32_t field, uint32_t wt) {
  KORVEL_TRY(Want(field, wt, kVarint));
  return U32(KORVEL_TRY(Varint()), field);
}

Result<std::span<const uint8_t>> Reader::LenField(uint32_t field, uint32_t wt) {
  KORVEL_TRY(Want(field, wt, kLen));
  return Len();
}

// A key or value absent from the entry stays at 0 or empty, and a repeated one overwrites the
// earlier.
Result<std::pair<uint32_t, Bytes>> DecodeEntry(std::span<const uint8_t> data) {
  Reader r(data);
  std::pair<uint32_t, Bytes> e;
  while (!r.done()) {
    auto [field, wt] = KORVEL_TRY(r.Tag());
    if (field == 1) {
      e.first = KORVEL_TRY(r.U32Field(field, wt));
    } else if (field == 2) {
      auto b = KORVEL_TRY(r.LenField(field, wt));
      e.second.assign(b.begin(), b.end());
    } else {
      KORVEL_TRY(r.Skip(wt));
    }
  }
  return e;
}

Result<CertifiedPCRs> DecodeCertified(std::span<const uint8_t> data) {
  Reader r(data);
  CertifiedPCRs c;
  while (!r.done()) {
    auto [field, wt] = KORVEL_TRY(r.Tag());
    if (field == 1) {
      c.hash = KORVEL_TRY(r.U32Field(field, wt));
    } else if (field == 2) {
      auto entry = KORVEL_TRY(DecodeEntry(KORVEL_TRY(r.LenField(field, wt))));
      c.pcrs[entry.first] = std::move(entry.second);  // a later entry wins, as in proto3
    } else {
      KORVEL_TRY(r.Skip(wt));
    }
  }
  return c;
}

}  // namespace

Bytes EncodeSealedRecord(const SealedRecord& r) {
  Bytes out;
  PutBytesField(out, 1, r.priv);
  PutBytesField(out, 2, r.pub);
  if (!r.pcrs.empty()) {
    Bytes packed;
    for (uint32_t p : r.pcrs) PutVarint(packed, p);
    PutLen(out, 3, packed);
  }
  PutEnumField(out, 4, r.hash);
  PutEnumField(out, 5, r.srk);
  // Presence is kept apart from content: an engaged but empty CertifiedPCRs is written as 32 00
  // and reads back engaged.
  if (r.certified_pcrs) PutLen(out, 6, EncodeCertified(*r.certified_pcrs));
  PutBytesField(out, 7, r.creation_data);
  PutBytesField(out, 8, r.ticket);
  return out;
}

Result<SealedRecord> DecodeSealedRecord(std::span<const uint8_t> data) {
  Reader r(data);
  SealedRecord rec;
  auto bytes_into = [&](Bytes& dst, uint32_t field, uint32_t wt) -> Status {
    auto b = KORVEL_TRY(r.LenField(field, wt));
    dst.assign(b.begin(), b.end());
    return Ok();
  };
  while (!r.done()) {
    auto [field, wt] = KORVEL_TRY(r.Tag());
    switch (field) {
      case 1:
        KORVEL_TRY(bytes_into(rec.priv, field, wt));
        break;
      case 2:
        KORVEL_TRY(bytes_into(rec.pub, field, wt));
        break;
      case 3:
        // Accepts both forms, and values add up across occurrences. A packed run gets a Reader of
        // its own, so a varint cannot run past the end of the run into the next field.
        if (wt == kLen) {
          Reader packed(KORVEL_TRY(r.Len()));
          while (!packed.done())
            rec.pcrs.push_back(KORVEL_TRY(U32(KORVEL_TRY(packed.Varint()), field)));
        } else {
          rec.pcrs.push_back(KORVEL_TRY(r.U32Field(field, wt)));
        }
        break;
      case 4:
        rec.hash = KORVEL_TRY(r.U32Field(field, wt));
        break;
      case 5:
        rec.srk = KORVEL_TRY(r.U32Field(field, wt));
        break;
      case 6:
        rec.certified_pcrs = KORVEL_TRY(DecodeCertified(KORVEL_TRY(r.LenField(field, wt))));
        break;
      case 7:
        KORVEL_TRY(bytes_into(rec.creation_data, field, wt));
        break;
      case 8:
        KORVEL_TRY(bytes_into(rec.ticket, field, wt));
        break;
      default:
        KORVEL_TRY(r.Skip(wt));
    }
  }
  return rec;
}

}  // namespace korvel::signer
