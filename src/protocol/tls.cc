/*
 * Makes and checks what a device needs to serve HTTPS: its opaque name, key, certificate request
 * and issued TLS document. NewTLSCSR builds a request that CheckTLSCSR accepts for the same names,
 * and VerifyTLSDoc holds an issued document against the device's key, names and expiry. Both
 * checks read alternative names twice, first leniently to collect them and then strictly to refuse
 * anything but DNS names. Functions keep no state between calls. OpenSSL objects are owned by
 * smart pointers, apart from a few released by hand where ownership passes to a container.
 */
#include "protocol/tls.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "crypto/cert.h"
#include "crypto/evp.h"
#include "crypto/pem.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {

namespace {

// In bytes of DER, tested before OpenSSL parses anything.
constexpr size_t kMaxCSR = 2048;
constexpr size_t kMaxReloadUnits = 16;
// Dotted form, to match what OidText returns.
constexpr std::string_view kSANOid = "2.5.29.17";

const Error kErrNotP256 = NewError("protocol: a tls key is P-256");
const Error kErrSANEncoding = NewError("protocol: SAN encoding");
const Error kErrSANNotDNS = NewError("protocol: a SAN other than a DNS name");
const Error kErrChainNotPEM = NewError("protocol: tls chain isn't PEM certificates");

// Frees the extensions along with the stack; freeing the stack alone would leak its elements.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const {
    sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
  }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, crypto::Freer<GENERAL_NAMES_free>>;

// A view into the string's own buffer, valid only while the OpenSSL object lives.
std::span<const uint8_t> Data(const ASN1_STRING* s) {
  return {ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s))};
}

// ---- a small DER reader for subject alternative names ----

// Reads one element with a one-byte tag and a minimal definite length.
bool ReadElement(std::span<const uint8_t>& in, uint8_t* tag, std::span<const uint8_t>* content) {
  // Low five bits all set announce a tag of more than one byte, which this reader doesn't take.
  if (in.size() < 2 || (in[0] & 0x1F) == 0x1F) return false;
  *tag = in[0];
  size_t len = in[1], off = 2;
  // Long form: the low seven bits count the length bytes. 82 01 00 gives n = 2, len = 256 and off
  // = 4. Refused are 80 (indefinite length), a leading zero byte, and a length below 128 such as
  // 81 7F, which has to use the short form.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | in[2 + i];
    if (len < 0x80) return false;
    off = 2 + n;
  }
  // off never exceeds in.size() here, so the subtraction can't wrap, whereas off + len compared
  // with the size might where size_t is narrow.
  if (in.size() - off < len) return false;
  *content = in.subspan(off, len);
  in = in.subspan(off + len);
  return true;
}

constexpr uint8_t kSequence = 0x30;
// Context-specific tags: 0x80 plus the choice number in GeneralName, so 2 (DNS) becomes 0x82.
constexpr uint8_t kSANEmail = 0x81, kSANDNS = 0x82, kSANURI = 0x86, kSANIP = 0x87;

struct SANs {
  std::vector<std::string> dns;
  bool other = false;  // an e-mail, IP or URI name
};

// Reads the names of one subject-alternative-name value as an ordinary
// certificate reader does: the leading SEQUENCE, its elements, DNS and
// e-mail names in ASCII, IP addresses of 4 or 16 bytes. False when the value
// cannot be read that way.
bool ReadSANs(std::span<const uint8_t> value, SANs* out) {
  uint8_t tag;
  std::span<const uint8_t> seq;
  // Bytes after the SEQUENCE are left in value and not looked at here; OnlyDNSSANs is the one that
  // refuses them.
  if (!ReadElement(value, &tag, &seq) || tag != kSequence) return false;
  while (!seq.empty()) {
    std::span<const uint8_t> v;
    if (!ReadElement(seq, &tag, &v)) return false;
    bool ascii = std::all_of(v.begin(), v.end(), [](uint8_t c) { return c < 0x80; });
    if (tag == kSANDNS) {
      if (!ascii) return false;
      out->dns.emplace_back(AsText(v));
    } else if (tag == kSANEmail) {
      if (!ascii) return false;
      out->other = true;
    } else if (tag == kSANIP) {
      if (v.size() != 4 && v.size() != 16) return false;
      out->other = true;
    } else if (tag == kSANURI) {
      // A name of any other kind, for example a directory name (0xA4), passes without setting
      // other; OnlyDNSSANs refuses it later.
      out->other = true;
    }
  }
  return true;
}

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // The final 1 asks for numbers even where OpenSSL knows a name. The return value is the full
  // length even if the text was cut, so it is capped at the 127 characters that fit: 150 yields
  // 127.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1))
               : std::string();
}

// One extension as the checks see it.
struct Ext {
  std::string oid;
  // Borrowed from the extension, so the stack or certificate it came from must outlive this.
  std::span<const uint8_t> value;
};

std::vector<Ext> Extensions(const STACK_OF(X509_EXTENSION) * exts) {
  std::vector<Ext> out;
  // A null stack, which OpenSSL gives for a certificate without extensions, yields an empty list.
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    out.push_back(Ext{OidText(X509_EXTENSION_get_object(e)), Data(X509_EXTENSION_get_data(e))});
  }
  return out;
}

// Names from several such extensions add up in one list. On false, out may be partly filled, so
// callers stop there.
bool CollectSANs(const std::vector<Ext>& exts, SANs* out) {
  for (const Ext& e : exts)
    if (e.oid == kSANOid && !ReadSANs(e.value, out)) return false;
  return true;
}

// Every subject-alternative-name extension holds one SEQUENCE and nothing
// after it, and every element of it is a DNS name.
Status OnlyDNSSANs(const std::vector<Ext>& exts) {
  for (const Ext& e : exts) {
    if (e.oid != kSANOid) continue;
    std::span<const uint8_t> in = e.value, seq;
    uint8_t tag;
    // ReadElement moves in past the SEQUENCE, so whatever is left follows it.
    if (!ReadElement(in, &tag, &seq) || tag != kSequence || !in.empty())
      return Fail(kErrSANEncoding);
    while (!seq.empty()) {
      std::span<const uint8_t> v;
      if (!ReadElement(seq, &tag, &v)) return Fail(kErrSANEncoding);
      if (tag != kSANDNS) return Fail(kErrSANNotDNS);
    }
  }
  return Ok();
}

// 64 lower-case hex digits of SHA-256 over the DER SubjectPublicKeyInfo of
// any key OpenSSL holds (a leaf's key may be of a kind the crypto library
// does not model).
Result<std::string> SPKIHashOf(EVP_PKEY* key) {
  // The first call only measures; a null key takes the same error path as a failed encoding.
  int n = key ? i2d_PUBKEY(key, nullptr) : -1;
  if (n <= 0)
    return Fail("protocol: spki: " + crypto::OpenSSLReason("the key has no SubjectPublicKeyInfo"));
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  if (i2d_PUBKEY(key, &p) != n)
    return Fail("protocol: spki: " + crypto::OpenSSLReason("encoding failed"));
  return Sha256Hex(der);
}

// Sorts its own copy, so the caller's order stays. Duplicates are kept, and a name listed twice
// makes two lists differ.
std::vector<std::string> SortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The DER of each PEM block of the chain; every block a CERTIFICATE, only
// white space around and between them, and at least one.
Result<std::vector<Bytes>> ChainBlocks(std::string_view chain) {
  std::vector<Bytes> out;
  std::string_view rest = chain;
  while (true) {
    size_t i = 0;
    while (i < rest.size() && IsWhite(rest[i])) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) break;
    // PEM_read_bio skips any text before a BEGIN line, so stray text has to be caught before
    // calling it.
    if (!rest.starts_with("-----BEGIN ")) return Fail(kErrChainNotPEM);
    crypto::BioPtr bio(BIO_new_mem_buf(rest.data(), static_cast<int>(rest.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Empties OpenSSL's error queue, so that a later failure doesn't report this one's reason.
      ERR_clear_error();
      return Fail(kErrChainNotPEM);
    }
    // The three buffers belong to the caller; they are copied and freed before the type is judged,
    // so the error return leaks nothing.
    std::string type(name);
    Bytes der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (type != "CERTIFICATE")
      return Fail(fmt::format("protocol: tls chain holds a {} block", Quote(type)));
    out.push_back(std::move(der));
    // BIO_pending tells how much is unread: with 1200 bytes in rest and 400 pending, 800 are
    // dropped and the next block starts there.
    rest.remove_prefix(rest.size() - static_cast<size_t>(BIO_pending(bio.get())));
  }
  if (out.empty()) return Fail(kErrChainNotPEM);
  return out;
}

}  // namespace

// The same organisation, device and zone always give the same label. Ten digest bytes make 20 hex
// digits, 21 characters with the "t", which is the shape CheckTLSNames demands. Changing the
// joined lines or their order would change the labels.
std::string TLSLabel(std::string_view org_id, std::string_view device_id, std::string_view zone) {
  LineJoined in;
  in.Add("korvel/1/tls-label").Add(org_id).Add(device_id).Add(zone);
  Digest d = in.Sum();
  return "t" + HexEncode(std::span<const uint8_t>(d.data(), 10));
}

// Walks the labels between dots and needs at least two: "a.example" passes and "localhost" fails.
// A leading, doubled or trailing dot leaves an empty label, which is refused. The bounds 253 and
// 63 are the DNS limits for a name and a label.
bool IsLDHName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t labels = 0;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    std::string_view l =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool IsKorvelUnit(std::string_view name) {
  if (!name.starts_with("korvel")) return false;
  // Has to come before name[6] is read. "korvel" and "korvel-x" match, "korvelx" doesn't.
  if (name.size() == 6) return true;
  char c = name[6];
  return c == '-' || c == '@' || c == '.' || c == '_';
}

// Order counts: the wildcard comes first and the device's name second. For zone "ex.org" they are
// "*.ex.org" and "t", 20 hex digits, then ".tls.ex.org". The wildcard stands for a single label
// and so doesn't cover the second name.
Status CheckTLSNames(std::string_view zone, const std::vector<std::string>& names) {
  if (!IsLDHName(zone))
    return Fail(
        fmt::format("protocol: tls zone {} isn't a lower-case DNS name (LDH labels)", Quote(zone)));
  if (names.size() != 2 || names[0] != "*." + std::string(zone))
    return Fail(
        fmt::format("protocol: tls names {} aren't *.{} and one label", FormatList(names), zone));
  const std::string suffix = ".tls." + std::string(zone);
  std::string_view second = names[1];
  // Strictly longer than the suffix, so the label cut out below is never empty.
  bool ok = second.size() > suffix.size() && second.ends_with(suffix);
  if (ok) {
    std::string_view label = second.substr(0, second.size() - suffix.size());
    ok = label.size() == 21 && label[0] == 't' && IsLowerHex(label.substr(1));
  }
  if (!ok)
    return Fail(fmt::format("protocol: tls name {} isn't an opaque tls label under {}.{}",
                            Quote(names[1]), "tls", zone));
  return Ok();
}

Result<TLSKey> NewTLSKey() {
  crypto::PkeyPtr key(EVP_EC_gen("P-256"));
  std::optional<TLSKey> k = key ? crypto::PrivateFromEvp(key.get()) : std::nullopt;
  if (!k) return Fail("protocol: tls key: " + crypto::OpenSSLReason("key generation failed"));
  return std::move(*k);
}

// Leaves the subject empty and puts the names in the one extension, a form CheckTLSCSR accepts.
// Names are not validated here, so the caller passes ones that have been through CheckTLSNames.
Result<Bytes> NewTLSCSR(const TLSKey& tls_key, const std::vector<std::string>& names) {
  if (tls_key.type() != crypto::KeyType::kP256) return Fail(kErrNotP256);
  EVP_PKEY* key = crypto::Evp(tls_key);
  const auto failed = [] {
    return Fail("protocol: tls csr: " + crypto::OpenSSLReason("building the request failed"));
  };
  crypto::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1)
    return failed();
  NamesPtr sans(sk_GENERAL_NAME_new_null());
  if (!sans) return failed();
  for (const std::string& n : names) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (!s || !g || ASN1_STRING_set(s, n.data(), static_cast<int>(n.size())) != 1) {
      // Either allocation may have failed; both free functions accept null.
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(g);
      return failed();
    }
    // From here g owns s, so a failed push frees g alone, and after a successful push the stack
    // owns g.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    if (sk_GENERAL_NAME_push(sans.get(), g) <= 0) {
      GENERAL_NAME_free(g);
      return failed();
    }
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
  // A successful push gives san to exts. Until then it is loose, which is why the failure path
  // frees it by hand.
  if (!exts || !san || sk_X509_EXTENSION_push(exts.get(), san) <= 0) {
    X509_EXTENSION_free(san);
    return failed();
  }
  // The extensions must be in place before signing, because the signature covers them.
  // X509_REQ_sign returns the signature's length, hence the test against zero.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0)
    return failed();
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return failed();
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  if (i2d_X509_REQ(req.get(), &p) != n) return failed();
  return der;
}

// Accepts a request that is signed by its own P-256 key, names exactly the expected hosts and asks
// for nothing else. The returned record holds its own copy of the DER, and the names in the
// request's order.
Result<TLSRequest> CheckTLSCSR(std::span<const uint8_t> der,
                               const std::vector<std::string>& expected) {
  if (der.empty() || der.size() > kMaxCSR) return Fail("protocol: tls csr size");
  const uint8_t* p = der.data();
  crypto::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) return Fail("protocol: tls csr: " + crypto::OpenSSLReason("malformed request"));
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> raw_exts(X509_REQ_get_extensions(req.get()));
  if (!raw_exts)
    return Fail("protocol: tls csr: " + crypto::OpenSSLReason("malformed extension request"));
  const std::vector<Ext> exts = Extensions(raw_exts.get());
  SANs sans;
  if (!CollectSANs(exts, &sans))
    return Fail("protocol: tls csr: malformed subject alternative names");
  // d2i_X509_REQ has moved p to the end of the request; a p short of the buffer's end means extra
  // bytes.
  if (p != der.data() + der.size()) return Fail("protocol: tls csr has trailing data");

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub)
    return Fail("protocol: tls csr signature: " + crypto::OpenSSLReason("unreadable public key"));
  // Proves that whoever made the request holds the private key belonging to the public key in it.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return Fail("protocol: tls csr signature: the request isn't signed by its own key");
  }
  std::optional<crypto::PublicKey> key = crypto::PublicFromEvp(pub);
  if (!key || key->type() != crypto::KeyType::kP256) return Fail(kErrNotP256);

  // Order doesn't matter, but a missing, extra or repeated name does.
  if (sans.other || SortedNames(sans.dns) != SortedNames(expected))
    return Fail(fmt::format("protocol: tls csr names {}, want exactly {}", FormatList(sans.dns),
                            FormatList(expected)));
  // With alternative names as the sole extension, a request can't ask for other powers, such as
  // being a CA.
  for (const Ext& e : exts)
    if (e.oid != kSANOid) return Fail(fmt::format("protocol: tls csr extension {}", e.oid));
  // Catches what the lenient reading let by: bytes after the SEQUENCE and names of the remaining
  // kinds.
  KORVEL_TRY(OnlyDNSSANs(exts));

  const X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  const int entries = X509_NAME_entry_count(subject);
  // An empty subject passes, as does a single common name equal to an expected one; two entries
  // fail even if both are fine.
  bool subject_ok = entries == 0;
  if (entries == 1) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, 0);
    std::string cn(AsText(Data(X509_NAME_ENTRY_get_data(e))));
    subject_ok = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) == NID_commonName &&
                 std::find(expected.begin(), expected.end(), cn) != expected.end();
  }
  if (!subject_ok) return Fail("protocol: tls csr subject is empty or one of its names");
  return TLSRequest{Bytes(der.begin(), der.end()), std::move(*key), std::move(sans.dns)};
}

Result<std::string> SPKIHash(const crypto::PublicKey& key) { return SPKIHashOf(crypto::Evp(key)); }

// Checks the document's own fields first, then the leaf's encoding, and then whether the two agree
// on fingerprint, key, names and expiry. The leaf has to be the first block of the chain.
Result<VerifiedTLS> VerifyTLSDoc(const crypto::PublicKey& device_key, const TLSDoc& doc) {
  KORVEL_TRY(CheckTLSNames(doc.zone, doc.names));
  KORVEL_TRY(CheckReloadUnits(doc.reload_units));
  if (doc.Pending()) return Fail("protocol: tls entry is pending (no chain)");
  VerifiedTLS out;
  out.chain = KORVEL_TRY(ChainBlocks(doc.chain));

  const Bytes& der = out.chain.front();
  const uint8_t* p = der.data();
  crypto::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!leaf) return Fail("protocol: tls leaf: " + crypto::OpenSSLReason("malformed certificate"));
  if (p != der.data() + der.size()) return Fail("protocol: tls leaf: trailing data");
  const std::vector<Ext> exts = Extensions(X509_get0_extensions(leaf.get()));
  SANs sans;
  if (!CollectSANs(exts, &sans))
    return Fail("protocol: tls leaf: malformed subject alternative names");

  // Compared as text, so cert_fp must be written in the form Sha256Hex produces.
  if (doc.cert_fp != Sha256Hex(der)) return Fail("protocol: cert_fp isn't the leaf's SHA-256");
  Result<std::string> want = SPKIHash(device_key);
  Result<std::string> got = SPKIHashOf(X509_get0_pubkey(leaf.get()));
  if (!want || !got) return Fail("protocol: tls key encoding");
  // Hashes of the encoded keys are compared, so a leaf with a key of another kind simply differs.
  if (*want != *got) return Fail("protocol: the leaf isn't for this device's tls key");
  KORVEL_TRY(OnlyDNSSANs(exts));
  // doc.names needs no sorting: CheckTLSNames has fixed the order, and '*' sorts before 't'.
  if (sans.other || SortedNames(sans.dns) != doc.names)
    return Fail(fmt::format("protocol: the leaf names {}, not {}", FormatList(sans.dns),
                            FormatList(doc.names)));

  Result<Time> leaf_end = crypto::TimeFromASN1(X509_get0_notAfter(leaf.get()));
  if (!leaf_end) return Fail("protocol: not_after isn't the leaf's");
  const Time not_after = *leaf_end;
  // Also a comparison of text: the same instant written in another form is refused.
  if (doc.not_after != FormatRFC3339(not_after))
    return Fail("protocol: not_after isn't the leaf's");
  // der refers to the chain's first block, so it is copied here and the chain stays whole.
  out.leaf = TLSCert{
      der, crypto::PublicFromEvp(X509_get0_pubkey(leaf.get())).value_or(crypto::PublicKey()),
      std::move(sans.dns), not_after};
  return out;
}

Status CheckReloadUnits(const std::vector<std::string>& units) {
  if (units.size() > kMaxReloadUnits)
    return Fail(fmt::format("protocol: at most {} reload units", kMaxReloadUnits));
  constexpr std::string_view kSuffix = ".service";
  std::set<std::string_view> seen;
  for (const std::string& u : units) {
    // "web.service" has 11 characters, less 8 leaves "web". A string shorter than the suffix gives
    // an empty name, which the next test refuses.
    std::string_view name =
        std::string_view(u).substr(0, u.size() >= kSuffix.size() ? u.size() - kSuffix.size() : 0);
    if (!std::string_view(u).ends_with(kSuffix) || name.empty() || name.size() > 64 ||
        !seen.insert(u).second)
      return Fail(
          fmt::format("protocol: reload unit {} isn't a distinct <name>.service", Quote(u)));
    if (IsKorvelUnit(name))
      return Fail(fmt::format("protocol: reload unit {} is one of Korvel's own units", Quote(u)));
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (i > 0 && (c == '-' || c == '.' || c == '@' || c == '_'));
      if (!ok)
        return Fail(fmt::format("protocol: reload unit {} has {}", Quote(u),
                                detail::QuoteChar(static_cast<uint8_t>(c))));
    }
  }
  return Ok();
}

const Error kErrTLSKeyUnparsable = NewError("x509: failed to parse private key");
const Error kErrTLSKeyNotP256 = NewError("not a P-256 key");

// Goes through PEM and back to get the bare PKCS #8 bytes that ParseTLSKey reads.
Result<Bytes> MarshalTLSKey(const TLSKey& key) {
  std::string pem = crypto::MarshalPrivateKeyPEM(key);
  auto der = crypto::DecodePEM(pem, "PRIVATE KEY");
  std::fill(pem.begin(), pem.end(), '\0');
  if (!der) return Fail("protocol: tls key: " + der.error().text());
  return std::move(der->bytes);
}

Result<TLSKey> ParseTLSKey(std::span<const uint8_t> der) {
  // A well-formed PKCS #8 key of another kind or curve is told apart from
  // bytes that aren't PKCS #8 at all.
  const unsigned char* p = der.data();
  // This parse only chooses the error; the key returned comes from FromPKCS8. An Ed25519 key in
  // PKCS #8 gets past it and ends as "not a P-256 key", while random bytes end as "failed to parse
  // private key".
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* pk = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(pk);
  ERR_clear_error();
  if (!pk) return Fail(kErrTLSKeyUnparsable);
  auto k = crypto::PrivateKey::FromPKCS8(der);
  if (!k || k->type() != crypto::KeyType::kP256) return Fail(kErrTLSKeyNotP256);
  return *k;
}

}  // namespace korvel::protocol
