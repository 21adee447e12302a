#include "dadaze/cert/cert.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "base/gotext.h"
#include "base/sha256.h"
#include "crypto/key.h"

namespace korvel::dadaze::cert {
namespace {

constexpr std::string_view kMagic = "DZCT";
constexpr size_t kSigLen = 64;
constexpr size_t kMaxItems = 255;
constexpr uint8_t kFlagCA = 0x01;
// Validity times from year 1 to year 9999, the span the time texts cover.
constexpr int64_t kMinUnix = -62135596800, kMaxUnix = 253402300799;

Error Malformed(std::string_view detail) { return Error::Wrap(kErrMalformed, detail); }
Error Outside(std::string_view detail) { return Error::Wrap(kErrOutsideIssuer, detail); }

bool KnownCurve(Curve c) { return c == Curve::kCurve25519 || c == Curve::kP256; }

bool WholeSeconds(Time t) {
  return t.time_since_epoch() % std::chrono::seconds(1) == std::chrono::microseconds(0);
}

// The detail of the first reason the details cannot be encoded, or empty.
std::string Invalid(const Details& d) {
  if (d.version != kVersion1 && d.version != kVersion2) return fmt::format("version {}", d.version);
  if (!KnownCurve(d.curve)) return fmt::format("curve {}", static_cast<int>(d.curve));
  if (d.name.size() > kMaxItems) return "name over 255 bytes";
  for (const auto* list : {&d.networks, &d.unsafe_networks}) {
    if (list->size() > kMaxItems) return "more than 255 networks";
    for (const IPPrefix& p : *list)
      if (!p.valid()) return "an invalid network";
  }
  if (d.groups.size() > kMaxItems) return "more than 255 groups";
  for (const std::string& g : d.groups)
    if (g.empty() || g.size() > kMaxItems) return fmt::format("a group of {} bytes", g.size());
  if (!WholeSeconds(d.not_before) || !WholeSeconds(d.not_after))
    return "validity times are whole seconds";
  for (Time t : {d.not_before, d.not_after})
    if (UnixSeconds(t) < kMinUnix || UnixSeconds(t) > kMaxUnix)
      return "a validity time out of range";
  if (d.not_after < d.not_before) return "not_after is before not_before";
  if (d.curve == Curve::kCurve25519 && d.public_key.size() != 32)
    return "a Curve25519 key is 32 bytes";
  if (d.curve == Curve::kP256 && (d.public_key.size() != 65 || d.public_key[0] != 0x04))
    return "a P-256 key is 65 bytes, 0x04 || X || Y";
  return "";
}

void Put(Bytes& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(Bytes& out, std::span<const uint8_t> b) {
  Put(out, b.size(), 1);
  out.insert(out.end(), b.begin(), b.end());
}
void PutNetworks(Bytes& out, const std::vector<IPPrefix>& list) {
  Put(out, list.size(), 1);
  for (const IPPrefix& p : list) {
    const IPAddr a = p.Addr();
    const bool v4 = a.Is4();
    out.push_back(v4 ? 4 : 6);
    out.insert(out.end(), a.data(), a.data() + (v4 ? 4 : 16));
    out.push_back(static_cast<uint8_t>(p.Bits()));
  }
}

// tbs of valid details.
Bytes EncodeTBS(const Details& d, std::span<const uint8_t> issuer) {
  Bytes body;
  body.push_back(static_cast<uint8_t>(d.version));
  body.push_back(static_cast<uint8_t>(d.curve));
  body.push_back(d.is_ca ? kFlagCA : 0);
  PutBytes(body, AsBytes(d.name));
  PutNetworks(body, d.networks);
  PutNetworks(body, d.unsafe_networks);
  Put(body, d.groups.size(), 1);
  for (const std::string& g : d.groups) PutBytes(body, AsBytes(g));
  Put(body, static_cast<uint64_t>(UnixSeconds(d.not_before)), 8);
  Put(body, static_cast<uint64_t>(UnixSeconds(d.not_after)), 8);
  PutBytes(body, d.public_key);
  PutBytes(body, issuer);
  Bytes tbs(kMagic.begin(), kMagic.end());
  Put(tbs, body.size(), 2);
  tbs.insert(tbs.end(), body.begin(), body.end());
  return tbs;
}

// Reads the strict encoding front to back; the first fault sticks.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool ok() const { return fault_.empty(); }
  const std::string& fault() const { return fault_; }
  bool empty() const { return in_.empty(); }
  void Fault(std::string f) {
    if (fault_.empty()) fault_ = std::move(f);
  }
  std::span<const uint8_t> Take(size_t n) {
    if (!ok() || in_.size() < n) {
      Fault("truncated");
      return {};
    }
    std::span<const uint8_t> out = in_.first(n);
    in_ = in_.subspan(n);
    return out;
  }
  uint64_t Uint(int bytes) {
    std::span<const uint8_t> b = Take(static_cast<size_t>(bytes));
    uint64_t v = 0;
    for (uint8_t c : b) v = v << 8 | c;
    return v;
  }
  std::span<const uint8_t> Counted() { return Take(Uint(1)); }
  std::vector<IPPrefix> Networks() {
    std::vector<IPPrefix> out;
    for (uint64_t n = Uint(1); ok() && n > 0; --n) {
      uint64_t family = Uint(1);
      if (family != 4 && family != 6) {
        Fault(fmt::format("network family {}", family));
        break;
      }
      std::span<const uint8_t> a = Take(family == 4 ? 4 : 16);
      int bits = static_cast<int>(Uint(1));
      if (!ok()) break;
      IPAddr addr;
      if (family == 4) {
        addr = IPAddr::V4({a[0], a[1], a[2], a[3]});
      } else {
        std::array<uint8_t, 16> b{};
        std::copy(a.begin(), a.end(), b.begin());
        addr = IPAddr::V6(b);
      }
      if (bits > addr.BitLen()) Fault(fmt::format("network prefix length {}", bits));
      out.emplace_back(addr, bits);
    }
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  std::string fault_;
};

// The raw public key of a private key, or empty when the import refused it
// (a P-256 scalar outside [1, n-1], a key of the wrong length).
Bytes RawPublicOf(const std::optional<crypto::PrivateKey>& key) {
  return key ? key->Public().Raw() : Bytes();
}

}  // namespace

Status WithinIssuer(const Details& d, const Certificate& issuer) {
  if (!issuer.IsCA()) return Fail(Outside("the issuer isn't a CA"));
  if (issuer.GetCurve() != d.curve)
    return Fail(Outside(fmt::format("a {} certificate under a {} CA", CurveName(d.curve),
                                    CurveName(issuer.GetCurve()))));
  if (d.not_before < issuer.NotBefore())
    return Fail(
        Outside(fmt::format("not_before {} is before the issuer's {}", FormatRFC3339(d.not_before),
                            FormatRFC3339(issuer.NotBefore()))));
  if (d.not_after > issuer.NotAfter())
    return Fail(Outside(fmt::format("not_after {} is after the issuer's {}",
                                    FormatRFC3339(d.not_after), FormatRFC3339(issuer.NotAfter()))));
  if (!issuer.Groups().empty())
    for (const std::string& g : d.groups)
      if (std::find(issuer.Groups().begin(), issuer.Groups().end(), g) == issuer.Groups().end())
        return Fail(Outside(fmt::format("group {} isn't one of the issuer's", Quote(g))));
  struct Bound {
    const std::vector<IPPrefix>& mine;
    const std::vector<IPPrefix>& theirs;
    std::string_view what;
  };
  for (const Bound& b : {Bound{d.networks, issuer.Networks(), "network"},
                         Bound{d.unsafe_networks, issuer.UnsafeNetworks(), "unsafe network"}}) {
    if (b.theirs.empty()) continue;
    for (const IPPrefix& n : b.mine) {
      bool inside = std::any_of(b.theirs.begin(), b.theirs.end(),
                                [&](const IPPrefix& m) { return m.ContainsPrefix(n); });
      if (!inside)
        return Fail(Outside(
            fmt::format("{} {} isn't inside the issuer's {}s", b.what, n.String(), b.what)));
    }
  }
  return Ok();
}

std::string_view CurveName(Curve c) {
  switch (c) {
    case Curve::kCurve25519:
      return "CURVE25519";
    case Curve::kP256:
      return "P256";
  }
  return "UNKNOWN";
}

std::string Certificate::Issuer() const { return HexEncode(issuer_); }

std::string Certificate::Fingerprint() const { return Sha256Hex(encoded_); }

bool Certificate::Expired(Time now) const { return now > d_.not_after; }

bool Certificate::CheckSignature(std::span<const uint8_t> public_key) const {
  std::span<const uint8_t> all(encoded_);
  const std::span<const uint8_t> tbs = all.first(tbs_len_), sig = all.subspan(tbs_len_ + 1);
  if (d_.curve == Curve::kP256) {
    std::optional<crypto::PublicKey> key = crypto::PublicKey::P256Point(public_key);
    return key && key->VerifyES256Raw(tbs, sig);
  }
  std::optional<crypto::PublicKey> key = crypto::PublicKey::Ed25519(public_key);
  return key && key->VerifyEd25519(tbs, sig);
}

Status Certificate::VerifyPrivateKey(Curve curve, std::span<const uint8_t> key) const {
  if (curve != d_.curve)
    return Fail(Error::Wrap(kErrKeyMismatch, fmt::format("a {} key for a {} certificate",
                                                         CurveName(curve), CurveName(d_.curve))));
  Bytes pub;
  if (curve == Curve::kP256) {
    pub = RawPublicOf(crypto::PrivateKey::P256(key));
  } else if (!d_.is_ca) {
    if (key.size() == 32) pub = RawPublicOf(crypto::PrivateKey::X25519(key));
  } else if (key.size() == 32 || key.size() == 64) {
    pub = RawPublicOf(crypto::PrivateKey::Ed25519(key.first(32)));
    // A 64-byte key carries its public half, which must be the seed's.
    if (key.size() == 64 && !std::equal(pub.begin(), pub.end(), key.begin() + 32, key.end()))
      pub.clear();
  }
  if (pub.empty() || pub != d_.public_key) return Fail(kErrKeyMismatch);
  return Ok();
}

Result<Certificate> Sign(const Details& d, const Certificate* issuer, const SignFunc& sign) {
  if (std::string why = Invalid(d); !why.empty()) return Fail(Malformed(why));
  if (!issuer && !d.is_ca) return Fail(Outside("only a CA signs itself"));
  if (issuer) KORVEL_TRY(WithinIssuer(d, *issuer));
  if (!sign) return Fail("cert: no signing function");
  Bytes issuer_fp;
  if (issuer) {
    Digest fp = Sha256(issuer->Marshal());
    issuer_fp.assign(fp.begin(), fp.end());
  }
  Certificate c;
  c.d_ = d;
  c.issuer_ = issuer_fp;
  c.encoded_ = EncodeTBS(d, issuer_fp);
  c.tbs_len_ = c.encoded_.size();
  Bytes sig = KORVEL_TRY(sign(c.encoded_));
  if (sig.size() != kSigLen)
    return Fail(fmt::format("cert: the signature is {} bytes, not {}", sig.size(), kSigLen));
  PutBytes(c.encoded_, sig);
  if (!c.CheckSignature(issuer ? issuer->PublicKey() : d.public_key))
    return Fail("cert: the signature doesn't verify with the issuer's key");
  return c;
}

Result<Certificate> Parse(std::span<const uint8_t> data) {
  Reader r(data);
  if (AsText(r.Take(kMagic.size())) != kMagic) return Fail(Malformed("not a certificate"));
  const size_t body_len = r.Uint(2);
  if (!r.ok()) return Fail(Malformed(r.fault()));
  Reader b(r.Take(body_len));
  if (!r.ok()) return Fail(Malformed(r.fault()));

  Certificate c;
  Details& d = c.d_;
  d.version = static_cast<int>(b.Uint(1));
  d.curve = static_cast<Curve>(b.Uint(1));
  const uint64_t flags = b.Uint(1);
  if (b.ok() && (flags & ~uint64_t{kFlagCA}) != 0) b.Fault(fmt::format("flags {:#x}", flags));
  d.is_ca = flags & kFlagCA;
  std::span<const uint8_t> name = b.Counted();
  d.name.assign(name.begin(), name.end());
  d.networks = b.Networks();
  d.unsafe_networks = b.Networks();
  for (uint64_t n = b.Uint(1); b.ok() && n > 0; --n) {
    std::span<const uint8_t> g = b.Counted();
    d.groups.emplace_back(g.begin(), g.end());
  }
  for (Time* t : {&d.not_before, &d.not_after}) {
    const auto secs = static_cast<int64_t>(b.Uint(8));
    if (b.ok() && (secs < kMinUnix || secs > kMaxUnix)) b.Fault("a validity time out of range");
    if (b.ok()) *t = FromUnixSeconds(secs);
  }
  std::span<const uint8_t> pub = b.Counted();
  d.public_key.assign(pub.begin(), pub.end());
  std::span<const uint8_t> issuer = b.Counted();
  c.issuer_.assign(issuer.begin(), issuer.end());
  if (b.ok() && !b.empty()) b.Fault("the body is longer than its fields");
  if (!b.ok()) return Fail(Malformed(b.fault()));
  if (std::string why = Invalid(d); !why.empty()) return Fail(Malformed(why));
  if (!c.issuer_.empty() && c.issuer_.size() != 32)
    return Fail(Malformed("an issuer is a 32-byte fingerprint"));

  c.tbs_len_ = kMagic.size() + 2 + body_len;
  if (r.Uint(1) != kSigLen) r.Fault("a signature is 64 bytes");
  r.Take(kSigLen);
  if (!r.ok()) return Fail(Malformed(r.fault()));
  if (!r.empty()) return Fail(Malformed("trailing data"));
  c.encoded_.assign(data.begin(), data.end());
  // Every field above is read in its one form, so the bytes re-encode
  // exactly; this keeps that true as the format grows.
  if (EncodeTBS(d, c.issuer_) !=
      Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.tbs_len_)))
    return Fail(Malformed("not in its canonical form"));
  return c;
}

}  // namespace korvel::dadaze::cert
