/*
 * Turns big-endian TPM bytes into Public and Attest values and back. The decoders pull fields in
 * wire order through one Reader and test its error at the end, since after a failure its reads
 * give zero or empty values and stop advancing. The marshal functions push the same fields in the
 * same order through a Writer. SchemeDetails serves both directions, so they agree on which scheme
 * fields are present; any other change of layout has to be made on both sides.
 */
#include "core/access/tpm_structs.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korvel::core::tpm {
namespace {

// Buffer bounds of the sized structures, as the TCG headers size them.
constexpr size_t kMaxDigest = 64;      // TPM2B_DIGEST, TPM2B_DATA: sizeof(TPMU_HA)
// A name is a 2-byte hash identifier and a digest of up to 64 bytes, 66 in all; the union's
// alignment to its 32-bit handle rounds that up to 68.
constexpr size_t kMaxName = 68;        // TPM2B_NAME: sizeof(TPMU_NAME)
constexpr size_t kMaxRSA = 512;        // TPM2B_PUBLIC_KEY_RSA
constexpr size_t kMaxECC = 128;        // TPM2B_ECC_PARAMETER
constexpr size_t kMaxNVBuffer = 2048;  // TPM2B_MAX_NV_BUFFER
constexpr uint32_t kMaxPCRBanks = 16;
// Counted in bytes of bitmap, so 4 covers 32 PCRs.
constexpr uint8_t kMaxPCRSelect = 4;

// Sequential big-endian reads; the first failure sticks and names its field.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  // Empty text means success, so a failure must carry text; Fail's format ensures it by always
  // writing a colon.
  bool ok() const { return err_.empty(); }
  size_t at() const { return at_; }
  const std::string& err() const { return err_; }
  // Ignoring later calls keeps the zeros read after a failure from replacing the real cause with a
  // misleading one.
  void Fail(std::string_view field, std::string_view why) {
    if (ok()) err_ = fmt::format("{}: {}", field, why);
  }

  uint64_t Uint(std::string_view field, int bytes) {
    if (!ok()) return 0;
    // Written as a subtraction because at_ never passes the end, so this can't wrap, whereas at_
    // plus a large count could.
    if (in_.size() - at_ < static_cast<size_t>(bytes)) {
      Fail(field, "cut short");
      return 0;
    }
    uint64_t v = 0;
    // Most significant byte first: 80 17 gives 0x80, then 0x8000 | 0x17 = 0x8017.
    for (int i = 0; i < bytes; ++i) v = v << 8 | in_[at_++];
    return v;
  }
  uint8_t U8(std::string_view f) { return static_cast<uint8_t>(Uint(f, 1)); }
  uint16_t U16(std::string_view f) { return static_cast<uint16_t>(Uint(f, 2)); }
  uint32_t U32(std::string_view f) { return static_cast<uint32_t>(Uint(f, 4)); }
  uint64_t U64(std::string_view f) { return Uint(f, 8); }

  Bytes Raw(std::string_view field, size_t n) {
    if (!ok()) return {};
    if (in_.size() - at_ < n) {
      Fail(field, "cut short");
      return {};
    }
    Bytes out(in_.begin() + static_cast<ptrdiff_t>(at_),
              in_.begin() + static_cast<ptrdiff_t>(at_ + n));
    at_ += n;
    return out;
  }
  // A TPM2B: a 16-bit size and that many bytes, at most max.
  Bytes Sized(std::string_view field, size_t max) {
    uint16_t n = U16(field);
    if (!ok()) return {};
    // Checked before the bytes are read, so a length of 65 against a bound of 64 is reported as
    // over its bound even if the input is also too short.
    if (n > max) {
      Fail(field, fmt::format("{} bytes is over its {}", n, max));
      return {};
    }
    return Raw(field, n);
  }
  // The bytes read since `from`.
  Bytes Since(size_t from) const {
    // `from` must be an earlier value of at() on this reader, or the range would run backwards.
    return Bytes(in_.begin() + static_cast<ptrdiff_t>(from),
                 in_.begin() + static_cast<ptrdiff_t>(at_));
  }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
  std::string err_;
};

// Appends fields to a growing buffer. It has no error state, so a value that can't be represented
// is narrowed rather than refused.
class Writer {
 public:
  void Uint(uint64_t v, int bytes) {
    // Emits the high byte first, undoing Reader::Uint: 0x8017 in 2 bytes shifts by 8 for 80, then
    // by 0 for 17. Bits above the given width are dropped.
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U8(uint8_t v) { Uint(v, 1); }
  void U16(uint16_t v) { Uint(v, 2); }
  void U32(uint32_t v) { Uint(v, 4); }
  void U64(uint64_t v) { Uint(v, 8); }
  void Raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void Sized(std::span<const uint8_t> b) {
    // The same n sets the length field and the byte count, so the two agree. A bare cast would
    // write 70000 as 4464 and still append all 70000 bytes.
    size_t n = std::min<size_t>(b.size(), 0xFFFF);
    U16(static_cast<uint16_t>(n));
    Raw(b.first(n));
  }
  // Moves the buffer out, so it is the last call on a writer.
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

bool IsBlockCipher(uint16_t alg) {
  return alg == kAlgAES || alg == 0x0013 /* SM4 */ || alg == 0x0026 /* CAMELLIA */;
}

// TPMT_SYM_DEF_OBJECT.
SymDef ReadSymDef(Reader& r, std::string_view field) {
  SymDef s;
  s.algorithm = r.U16(field);
  // A null algorithm ends the structure after 2 bytes instead of 6; reading on would take the
  // following scheme for a key size.
  if (!r.ok() || s.algorithm == kAlgNull) return s;
  if (!IsBlockCipher(s.algorithm)) {
    r.Fail(field, fmt::format("unknown algorithm 0x{:04x}", s.algorithm));
    return s;
  }
  s.key_bits = r.U16(field);
  s.mode = r.U16(field);
  return s;
}
void WriteSymDef(Writer& w, const SymDef& s) {
  w.U16(s.algorithm);
  // Mirrors the reader's early return; key_bits and mode set beside a null algorithm aren't
  // written.
  if (s.algorithm == kAlgNull) return;
  w.U16(s.key_bits);
  w.U16(s.mode);
}

// The place a scheme stands in, which decides the identifiers allowed there: kAlgRSASSA is fine
// under kRSA but unknown under kECC.
enum class SchemeKind { kRSA, kECC, kKeyedHash, kKDF };

// How a scheme's details are laid out: none, a hash, or a hash and a
// second 16-bit field; nullopt for a scheme the kind doesn't allow.
enum class Details { kNone, kHash, kHashExtra, kUnknown };
Details SchemeDetails(SchemeKind kind, uint16_t scheme) {
  // Handled ahead of the switch because a null scheme is accepted for every kind.
  if (scheme == kAlgNull) return Details::kNone;
  switch (kind) {
    case SchemeKind::kRSA:
      if (scheme == 0x0015 /* RSAES */) return Details::kNone;
      if (scheme == kAlgRSASSA || scheme == 0x0016 /* RSAPSS */ || scheme == 0x0017 /* OAEP */)
        return Details::kHash;
      return Details::kUnknown;
    case SchemeKind::kECC:
      if (scheme == kAlgECDAA) return Details::kHashExtra;
      if (scheme == kAlgECDSA || scheme == 0x0019 /* ECDH */ || scheme == 0x001B /* SM2 */ ||
          scheme == 0x001C /* ECSCHNORR */ || scheme == 0x001D /* ECMQV */)
        return Details::kHash;
      return Details::kUnknown;
    case SchemeKind::kKeyedHash:
      if (scheme == kAlgHMAC) return Details::kHash;
      if (scheme == kAlgXOR) return Details::kHashExtra;
      return Details::kUnknown;
    case SchemeKind::kKDF:
      // The range takes in 0x0020, 0x0021 and 0x0022, each followed by one hash.
      if (scheme == 0x0007 /* MGF1 */ || (scheme >= 0x0020 && scheme <= 0x0022) /* KDF1/2 */)
        return Details::kHash;
      return Details::kUnknown;
  }
  // Reached only if kind holds a value outside the enum, as every case above returns.
  return Details::kUnknown;
}

// Takes 2, 4 or 6 bytes depending on the layout: 00 1A 00 0B 00 09 under kECC is ECDAA with
// SHA-256 and a count of 9.
Scheme ReadScheme(Reader& r, SchemeKind kind, std::string_view field) {
  Scheme s;
  s.scheme = r.U16(field);
  if (!r.ok()) return s;
  Details d = SchemeDetails(kind, s.scheme);
  // Reading has to stop here: without the layout of the details, the position of the next field
  // isn't known.
  if (d == Details::kUnknown) {
    r.Fail(field, fmt::format("unknown scheme 0x{:04x}", s.scheme));
    return s;
  }
  if (d != Details::kNone) s.hash = r.U16(field);
  if (d == Details::kHashExtra) s.extra = r.U16(field);
  return s;
}
// An unknown scheme is written as its selector alone, since there is no way to report it here.
void WriteScheme(Writer& w, SchemeKind kind, const Scheme& s) {
  w.U16(s.scheme);
  Details d = SchemeDetails(kind, s.scheme);
  if (d == Details::kHash || d == Details::kHashExtra) w.U16(s.hash);
  if (d == Details::kHashExtra) w.U16(s.extra);
}

// Reads 8 + 4 + 4 + 1 = 17 bytes, all reported under one field name. Also used for the clock
// nested in a time attestation.
ClockInfo ReadClock(Reader& r) {
  ClockInfo c;
  c.clock = r.U64("TPMS_ATTEST.clockInfo");
  c.reset_count = r.U32("TPMS_ATTEST.clockInfo");
  c.restart_count = r.U32("TPMS_ATTEST.clockInfo");
  c.safe = r.U8("TPMS_ATTEST.clockInfo");
  if (r.ok() && c.safe > 1) r.Fail("TPMS_ATTEST.clockInfo", "safe isn't YES or NO");
  return c;
}
void WriteClock(Writer& w, const ClockInfo& c) {
  w.U64(c.clock);
  w.U32(c.reset_count);
  w.U32(c.restart_count);
  w.U8(c.safe);
}

// Reads through an attested member other than the certify info, checking
// its layout.
void SkipAttested(Reader& r, uint16_t type) {
  // Failures in the union carry this name, except a nested clock's, which ReadClock names, and an
  // unknown type's.
  constexpr std::string_view f = "TPMS_ATTEST.attested";
  // Values are dropped; only the reader's position matters, as the caller copies the span
  // afterwards. Certify has no case and would be refused, so DecodeAttest must handle it first.
  switch (type) {
    case kSTAttestQuote: {
      uint32_t banks = r.U32(f);
      if (r.ok() && banks > kMaxPCRBanks) return r.Fail(f, "too many PCR banks");
      // Each bank is a 2-byte hash identifier, a 1-byte length and that many bitmap bytes. The
      // ok() test ends the loop at the first bad bank.
      for (uint32_t i = 0; i < banks && r.ok(); ++i) {
        r.U16(f);
        uint8_t n = r.U8(f);
        if (r.ok() && n > kMaxPCRSelect) return r.Fail(f, "PCR selection too long");
        r.Raw(f, n);
      }
      r.Sized(f, kMaxDigest);
      return;
    }
    case kSTAttestSessionAudit:
      // Needs no ok() test: a failed read returns 0, which passes, and the reader keeps its
      // earlier error.
      if (r.U8(f) > 1) return r.Fail(f, "exclusiveSession isn't YES or NO");
      r.Sized(f, kMaxDigest);
      return;
    case kSTAttestCommandAudit:
      r.U64(f);
      r.U16(f);
      r.Sized(f, kMaxDigest);
      r.Sized(f, kMaxDigest);
      return;
    case kSTAttestTime:
      r.U64(f);
      ReadClock(r);
      r.U64(f);
      return;
    case kSTAttestCreation:
      r.Sized(f, kMaxName);
      r.Sized(f, kMaxDigest);
      return;
    case kSTAttestNV:
      r.Sized(f, kMaxName);
      r.U16(f);
      r.Sized(f, kMaxNVBuffer);
      return;
    case kSTAttestNVDigest:
      r.Sized(f, kMaxName);
      r.Sized(f, kMaxDigest);
      return;
    default:
      r.Fail("TPMS_ATTEST.type", fmt::format("unknown attestation type 0x{:04x}", type));
  }
}

}  // namespace

Result<Decoded<Public>> DecodePublic(std::span<const uint8_t> in) {
  Reader r(in);
  Public p;
  p.type = r.U16("TPMT_PUBLIC.type");
  p.name_alg = r.U16("TPMT_PUBLIC.nameAlg");
  p.attributes = r.U32("TPMT_PUBLIC.objectAttributes");
  p.auth_policy = r.Sized("TPMT_PUBLIC.authPolicy", kMaxDigest);
  constexpr std::string_view params = "TPMT_PUBLIC.parameters";
  constexpr std::string_view unique = "TPMT_PUBLIC.unique";
  if (r.ok()) {
    switch (p.type) {
      case kAlgRSA:
        p.symmetric = ReadSymDef(r, params);
        p.scheme = ReadScheme(r, SchemeKind::kRSA, params);
        p.rsa_key_bits = r.U16(params);
        // An exponent of 0 is kept as read rather than expanded to 65537, so writing it back gives
        // the same bytes.
        p.rsa_exponent = r.U32(params);
        p.unique = r.Sized(unique, kMaxRSA);
        break;
      case kAlgECC:
        p.symmetric = ReadSymDef(r, params);
        p.scheme = ReadScheme(r, SchemeKind::kECC, params);
        p.curve = r.U16(params);
        p.kdf = ReadScheme(r, SchemeKind::kKDF, params);
        // Coordinates keep the length they were sent with; nothing pads them to the curve's size.
        p.ecc_x = r.Sized(unique, kMaxECC);
        p.ecc_y = r.Sized(unique, kMaxECC);
        break;
      case kAlgKeyedHash:
        p.scheme = ReadScheme(r, SchemeKind::kKeyedHash, params);
        p.unique = r.Sized(unique, kMaxDigest);
        break;
      case kAlgSymCipher:
        p.symmetric = ReadSymDef(r, params);
        p.unique = r.Sized(unique, kMaxDigest);
        break;
      default:
        // Found only after the common head was read, so input with both an unknown type and a cut
        // policy reports the policy.
        r.Fail("TPMT_PUBLIC.type", fmt::format("unknown object type 0x{:04x}", p.type));
    }
  }
  if (!r.ok()) return Fail(r.err());
  // The position is the structure's length, smaller than the input's when other bytes follow.
  return Decoded<Public>{std::move(p), r.at()};
}

Bytes MarshalPublic(const Public& p) {
  Writer w;
  w.U16(p.type);
  w.U16(p.name_alg);
  w.U32(p.attributes);
  w.Sized(p.auth_policy);
  switch (p.type) {
    case kAlgRSA:
      WriteSymDef(w, p.symmetric);
      WriteScheme(w, SchemeKind::kRSA, p.scheme);
      w.U16(p.rsa_key_bits);
      w.U32(p.rsa_exponent);
      w.Sized(p.unique);
      break;
    case kAlgECC:
      WriteSymDef(w, p.symmetric);
      WriteScheme(w, SchemeKind::kECC, p.scheme);
      w.U16(p.curve);
      WriteScheme(w, SchemeKind::kKDF, p.kdf);
      w.Sized(p.ecc_x);
      w.Sized(p.ecc_y);
      break;
    case kAlgKeyedHash:
      WriteScheme(w, SchemeKind::kKeyedHash, p.scheme);
      w.Sized(p.unique);
      break;
    case kAlgSymCipher:
      WriteSymDef(w, p.symmetric);
      w.Sized(p.unique);
      break;
    // An unknown type yields just the common head, with no error.
    default:
      break;
  }
  return w.Take();
}

Result<Decoded<Attest>> DecodeAttest(std::span<const uint8_t> in) {
  Reader r(in);
  Attest a;
  // Any magic value is accepted and returned; comparing it with kGeneratedValue is left to the
  // caller.
  a.magic = r.U32("TPMS_ATTEST.magic");
  a.type = r.U16("TPMS_ATTEST.type");
  a.qualified_signer = r.Sized("TPMS_ATTEST.qualifiedSigner", kMaxName);
  a.extra_data = r.Sized("TPMS_ATTEST.extraData", kMaxDigest);
  a.clock = ReadClock(r);
  a.firmware_version = r.U64("TPMS_ATTEST.firmwareVersion");
  if (r.ok()) {
    if (a.type == kSTAttestCertify) {
      a.name = r.Sized("TPMS_CERTIFY_INFO.name", kMaxName);
      a.qualified_name = r.Sized("TPMS_CERTIFY_INFO.qualifiedName", kMaxName);
    } else {
      // Marks where the attested member starts, so the span from here to the position after
      // SkipAttested is exactly its wire bytes.
      size_t from = r.at();
      SkipAttested(r, a.type);
      if (r.ok()) a.attested = r.Since(from);
    }
  }
  if (!r.ok()) return Fail(r.err());
  return Decoded<Attest>{std::move(a), r.at()};
}

Bytes MarshalAttest(const Attest& a) {
  Writer w;
  w.U32(a.magic);
  w.U16(a.type);
  w.Sized(a.qualified_signer);
  w.Sized(a.extra_data);
  WriteClock(w, a.clock);
  w.U64(a.firmware_version);
  if (a.type == kSTAttestCertify) {
    w.Sized(a.name);
    w.Sized(a.qualified_name);
  } else {
    // Written without a length in front, because these bytes already hold the member's own size
    // fields.
    w.Raw(a.attested);
  }
  return w.Take();
}

}  // namespace korvel::core::tpm
