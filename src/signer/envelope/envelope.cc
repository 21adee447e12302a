/*
 * Makes, imports, restores, uses and re-escrows Ed25519 keys whose seeds are recorded as GCM blobs
 * sealed under the KEK. Generate and ImportKey follow one path: the seed is escrowed first and
 * sealAndRecord writes the record last, so a failed escrow leaves no record behind. Sealing and
 * opening go through underKEK, with additional data built from the ref and class or from the
 * caller's label, so both sides must build the same text. ImportEscrowed and reescrow also work on
 * keys that already have a record, and change it only once their checks have passed.
 */
#include "signer/envelope/envelope.h"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "base/gotext.h"
#include "base/json.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "protocol/keys.h"
#include "protocol/strict_json.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/envelope/gcm.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {

namespace {

// Goes into each recovery key id computed here, so that the ids in escrow objects, object names
// and messages can be compared with one another.
constexpr std::string_view kAlgX25519 = "x25519";
constexpr size_t kSeedLen = 32;
// 1,048,576 bytes: the limit given to the strict decoder when reescrow reads an object that was
// already in the store.
constexpr size_t kEscrowObjectLimit = 1 << 20;

// The Ed25519 public key of a 32-byte seed; empty for any other input. The
// expanded private key lives only inside OpenSSL's key, which clears it
// when this function's copy is freed.
Bytes publicOfSeed(std::span<const uint8_t> seed) {
  // Callers rely on the empty answer: ImportKey tests for it, and in ImportEscrowed it cannot
  // equal a 32-byte public key.
  if (seed.size() != kSeedLen) return {};
  std::optional<crypto::PrivateKey> k = crypto::PrivateKey::Ed25519(seed);
  if (!k) return {};
  return k->Public().Raw();
}

Error noKEK() { return CustodyFloor("no TPM-sealed KEK configured"); }

// Runs fn with the unsealed KEK (under its mutex) and answers what fn made.
Result<Bytes> underKEK(TPMKEK* kek,
                       const std::function<Result<Bytes>(std::span<const uint8_t>)>& fn) {
  if (!kek) return Fail(noKEK());
  Bytes out;
  // With hands back a Status, so the bytes leave through out. When fn fails, its error becomes the
  // Status and out is never returned.
  KORVEL_TRY(kek->With([&](std::span<const uint8_t> k) -> Status {
    out = KORVEL_TRY(fn(k));
    return Ok();
  }));
  return out;
}

json::RawJson jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return {std::move(out)};
}

}  // namespace

// For ref "sk_ca_0123456789abcdef01234567" and class "ca" the text ends in
// "\nsk_ca_0123456789abcdef01234567\nca". A change to this format would make the seeds already
// sealed impossible to open.
std::string KeyAAD(std::string_view ref, std::string_view key_class) {
  return fmt::format("korvel/1/key\n{}\n{}", ref, key_class);
}

// One KEK seals both seeds and caller data. The different first line keeps them apart: a blob from
// SealData does not open as a key's seed, nor the reverse.
std::string DataAAD(std::string_view label) { return fmt::format("korvel/1/data\n{}", label); }

// With the recovery key's id in the name, a new recovery key gets a fresh name beside the older
// objects, while a repeated run for the same key arrives at the same name and finds its earlier
// object.
std::string ReescrowName(std::string_view ref, std::span<const uint8_t> recovery_pub) {
  return fmt::format("{}.{}.escrow.json", ref, protocol::Kid(kAlgX25519, recovery_pub));
}

// The checks run in order and the first that fails decides the message. "tpm-sealed" is reported
// only after the KEK has really been unsealed.
Result<BackendAttestation> Envelope::Attest(const Context&) {
  // The map's image is read further down, so a KEK without a map is refused just like a missing
  // KEK.
  if (!KEK || !KEK->Map) return Fail(noKEK());
  PCRValues pcrs = KORVEL_TRY(KEK->checkPCRs());
  // Unseals the KEK to prove that it can be done and that it has 32 bytes; nothing of it is kept.
  KORVEL_TRY(KEK->With([](std::span<const uint8_t> kek) -> Status {
    if (kek.size() != 32) return Fail(CustodyFloor(fmt::format("KEK is {} bytes", kek.size())));
    return Ok();
  }));
  std::error_code ec;
  // With the error_code form, a path that can't be examined answers false instead of throwing, and
  // so counts as a missing wrap.
  if (!std::filesystem::exists(KEK->Path(TPMKEK::kRecoveryFile), ec))
    return Fail(CustodyFloor("no KEK recovery wrap"));
  if (RecoveryPub.empty() || !Escrow) return Fail(CustodyFloor("no recovery key or escrow store"));
  Result<kekMeta> meta = KEK->meta();
  if (!meta) return Fail(CustodyFloor("no readable kek.json: " + meta.error().text()));
  // kek.json names the recovery key that the KEK was wrapped to. If the configured key has changed
  // since, that wrap is of no use to its holder, so the attestation is refused until the KEK is
  // wrapped again.
  if (meta->recovery_pub != RecoveryPub)
    return Fail(CustodyFloor(fmt::format(
        "the KEK recovery wrap is to recovery key {} but recovery_pub is {}: run `korvel signer "
        "rewrap`",
        protocol::Kid(kAlgX25519, meta->recovery_pub), protocol::Kid(kAlgX25519, RecoveryPub))));

  // Exactly the map's PCRs, as read by the check above.
  json::Writer w;
  w.BeginObject();
  for (const auto& [index, value] : pcrs) {
    w.Key(index);
    w.String(value);
  }
  w.EndObject();
  BackendAttestation att{.backend = std::string(kBackendEnvelope)};
  att.detail["pcr_map"] = jsonString(KEK->Map->image);
  att.detail["pcrs"] = json::RawJson{w.Take()};
  att.detail["kek"] = jsonString("tpm-sealed");
  return att;
}

Result<std::string> Envelope::escrow(const Context& ctx, std::string_view ref,
                                     std::string_view key_class, const std::optional<OrgID>& org,
                                     std::span<const uint8_t> public_key,
                                     std::span<const uint8_t> seed) {
  // This refusal is what limits an Envelope without escrow to "dnsauth" keys: Generate skips the
  // call for that class alone.
  if (!Escrow || RecoveryPub.empty())
    return Fail("signer: no escrow store or recovery key: refusing to create an unescrowed key");
  Bytes wrapped = KORVEL_TRY(WrapTo(RecoveryPub, EscrowLabel(ref), seed));
  EscrowObject obj{.v = 1,
                   .ref = std::string(ref),
                   .class_ = std::string(key_class),
                   .org = org,
                   .public_ = Bytes(public_key.begin(), public_key.end()),
                   .wrapped = std::move(wrapped),
                   .recovery_kid = protocol::Kid(kAlgX25519, RecoveryPub)};
  std::string name = EscrowName(ref);
  // The store is create-only, so a name already taken fails here and the key is not made. The
  // prefix keeps the cause, and callers can still test for kErrEscrowExists.
  if (Status st = Escrow->Put(ctx, name, AsBytes(json::Marshal(obj))); !st)
    return Fail(Error::Prefix("signer: escrow before use failed, key not created", st.error()));
  return name;
}

// Ref and Class must be final before this call, because the additional data is built from them.
// PutKey comes last, so a record is never written without its sealed seed.
Status Envelope::sealAndRecord(const Context& ctx, KeyRecord record,
                               std::span<const uint8_t> seed) {
  std::string aad = KeyAAD(record.Ref, record.Class);
  record.Sealed = KORVEL_TRY(underKEK(
      KEK.get(), [&](std::span<const uint8_t> kek) { return gcmSeal(kek, seed, AsBytes(aad)); }));
  if (Status st = Records->PutKey(ctx, record); !st)
    return Fail(Error::Prefix("signer: record key", st.error()));
  return Ok();
}

Result<std::pair<KeyRef, Bytes>> Envelope::Generate(const Context& ctx, std::string_view key_class,
                                                    const std::optional<OrgID>& org) {
  crypto::PrivateKey key = KORVEL_TRY(crypto::PrivateKey::Generate(crypto::KeyType::kEd25519));
  Bytes seed = key.RawPrivate();
  // Clears the seed on every way out, including the early returns of the KORVEL_TRY steps below.
  ZeroOnExit wipe(seed);
  Bytes pub = key.Public().Raw();
  key = crypto::PrivateKey();  // OpenSSL clears the expansion as it frees it

  // The ref is drawn before anything is written, since the escrow label, the escrow object's name
  // and the additional data all depend on it.
  KeyRecord record{.Ref = newRef(key_class),
                   .Org = org,
                   .Class = std::string(key_class),
                   .Backend = std::string(kBackendEnvelope),
                   .Public = pub};
  if (key_class != kClassDNSAuth)
    record.EscrowRef = KORVEL_TRY(escrow(ctx, record.Ref, key_class, org, pub, seed));
  // Copied before the record is moved away, after which record.Ref could no longer be relied on.
  KeyRef ref = record.Ref;
  KORVEL_TRY(sealAndRecord(ctx, std::move(record), seed));
  return std::pair{std::move(ref), std::move(pub)};
}

// Unlike Sign, this doesn't look at the backend, so it also answers for a key that another backend
// holds.
Result<Bytes> Envelope::Public(const Context& ctx, std::string_view ref) {
  KeyRecord rec = KORVEL_TRY(Records->GetKey(ctx, ref));
  return rec.Public;
}

Result<Bytes> Envelope::Sign(const Context& ctx, std::string_view ref,
                             std::span<const uint8_t> message) {
  KeyRecord rec = KORVEL_TRY(Records->GetKey(ctx, ref));
  // A key of another backend gets the same answer as an unknown ref, and the KEK is not touched
  // for it.
  if (rec.Backend != kBackendEnvelope) return Fail(kErrNoSuchKey);
  std::string aad = KeyAAD(ref, rec.Class);
  // Opening, signing and wiping all happen inside the callback, so only the signature leaves it.
  // The class comes from the record: if the class or the blob was altered there, the blob does not
  // open.
  return underKEK(KEK.get(), [&](std::span<const uint8_t> kek) -> Result<Bytes> {
    Result<Bytes> opened = gcmOpen(kek, rec.Sealed, AsBytes(aad));
    if (!opened) return Fail(Error::Prefix("signer: unseal key", opened.error()));
    // Moved rather than copied, so that no second copy of the seed stays behind in opened, where
    // the wipe would not reach it.
    Bytes seed = std::move(*opened);
    ZeroOnExit wipe(seed);
    std::optional<crypto::PrivateKey> key = crypto::PrivateKey::Ed25519(seed);
    if (!key) return Fail("signer: unseal key: the sealed seed isn't an Ed25519 seed");
    return key->SignEd25519(message);
  });
}

// The result is 28 bytes longer than the data, 12 for the nonce and 16 for the tag: 6 bytes seal
// to 34. UnsealData needs exactly the same label.
Result<Bytes> Envelope::SealData(const Context&, std::string_view label,
                                 std::span<const uint8_t> data) {
  std::string aad = DataAAD(label);
  return underKEK(KEK.get(),
                  [&](std::span<const uint8_t> kek) { return gcmSeal(kek, data, AsBytes(aad)); });
}

Result<Bytes> Envelope::UnsealData(const Context&, std::string_view label,
                                   std::span<const uint8_t> sealed) {
  std::string aad = DataAAD(label);
  return underKEK(KEK.get(),
                  [&](std::span<const uint8_t> kek) { return gcmOpen(kek, sealed, AsBytes(aad)); });
}

Result<std::pair<KeyRef, Bytes>> Envelope::ImportKey(const Context& ctx, std::string_view key_class,
                                                     const std::optional<OrgID>& org,
                                                     std::span<const uint8_t> seed) {
  if (seed.size() != kSeedLen) return Fail("signer: an imported key is a 32-byte Ed25519 seed");
  Bytes pub = publicOfSeed(seed);
  if (pub.empty()) return Fail("signer: an imported key is a 32-byte Ed25519 seed");
  KeyRecord record{.Ref = newRef(key_class),
                   .Org = org,
                   .Class = std::string(key_class),
                   .Backend = std::string(kBackendEnvelope),
                   .Public = pub};
  record.EscrowRef = KORVEL_TRY(escrow(ctx, record.Ref, key_class, org, pub, seed));
  KeyRef ref = record.Ref;
  KORVEL_TRY(sealAndRecord(ctx, std::move(record), seed));
  return std::pair{std::move(ref), std::move(pub)};
}

Status Envelope::ImportEscrowed(const Context& ctx, const EscrowObject& object,
                                std::span<const uint8_t> seed) {
  Bytes derived = publicOfSeed(seed);
  // publicOfSeed answers empty for a bad seed, which could match an object whose public key is
  // empty too; asking for 32 bytes first rules that out.
  if (object.public_.size() != 32 || !crypto::ConstantTimeEqual(derived, object.public_))
    return Fail("signer: escrowed seed doesn't match its public key");
  KeyRecord record{.Ref = object.ref,
                   .Class = object.class_,
                   .Backend = std::string(kBackendEnvelope),
                   .Public = object.public_,
                   .EscrowRef = EscrowName(object.ref)};
  std::string aad = KeyAAD(object.ref, object.class_);
  record.Sealed = KORVEL_TRY(underKEK(
      KEK.get(), [&](std::span<const uint8_t> kek) { return gcmSeal(kek, seed, AsBytes(aad)); }));

  // A text not of the org id form is refused as the store refuses its scope.
  record.Org = KORVEL_TRY(ScopeOrg(object.org));
  // Looks in the object's own org, not in the caller's, which is why record.Org must be set first.
  Result<KeyRecord> existing = Records->GetKey(WithOrg(ctx, record.Org), object.ref);
  if (!existing) {
    // Only "no such key" means the ref is free. Any other read error stops here, or a failing
    // store would be taken for an empty one.
    if (!Is(existing.error(), kErrNoSuchKey)) return Fail(existing.error());
    return Records->PutKey(ctx, record);
  }
  if (existing->Public != object.public_ || existing->Class != object.class_)
    return Fail(fmt::format("signer: {} already names a different key: refusing to restore over it",
                            object.ref));
  // Re-sealing is an extra interface that a record store may lack; the cast gives null for one
  // that does.
  auto* resealer = dynamic_cast<KeyResealer*>(Records.get());
  if (!resealer)
    return Fail(fmt::format("signer: {} exists and these records can't re-seal it", object.ref));
  // A re-escrow may have moved the record to a newer object. Keeping that name stops the restore
  // from pointing it back to the first one.
  record.EscrowRef = existing->EscrowRef;
  return resealer->ResealKey(ctx, record);
}

// The object is written or checked first and the record is changed last. If a run stops in
// between, the next one finds the object, reports kPresent and still sets the record.
Status Envelope::reescrow(const Context& ctx, std::string_view ref, ReescrowResult* result) {
  KeyRecord rec = KORVEL_TRY(Records->GetKey(ctx, ref));
  if (!Escrow || RecoveryPub.empty()) return Fail("signer: no escrow store or recovery key");
  std::string kid = protocol::Kid(kAlgX25519, RecoveryPub);
  std::string name = ReescrowName(ref, RecoveryPub);
  *result = {.ref = std::string(ref), .class_ = rec.Class, .org = rec.Org, .object = name};

  EscrowObject obj{.v = 1,
                   .ref = std::string(ref),
                   .class_ = rec.Class,
                   .org = rec.Org,
                   .public_ = rec.Public,
                   .recovery_kid = kid};
  std::string aad = KeyAAD(ref, rec.Class);
  // The seed is opened, wrapped to the recovery key and wiped within the callback, so it leaves
  // only in wrapped form.
  obj.wrapped = KORVEL_TRY(underKEK(KEK.get(), [&](std::span<const uint8_t> kek) -> Result<Bytes> {
    Result<Bytes> opened = gcmOpen(kek, rec.Sealed, AsBytes(aad));
    if (!opened) return Fail(Error::Prefix("unseal key", opened.error()));
    Bytes seed = std::move(*opened);
    ZeroOnExit wipe(seed);
    return WrapTo(RecoveryPub, EscrowLabel(ref), seed);
  }));

  Status put = Escrow->Put(ctx, name, AsBytes(json::Marshal(obj)));
  if (put) {
    result->state = ReescrowState::kWritten;
  } else if (Is(put.error(), kErrEscrowExists)) {
    // A leftover under this name counts only when it is this very key's
    // object for this recovery key; anything else would leave the key
    // pointing at an object that cannot bring it back.
    Result<Bytes> data = Escrow->Get(ctx, name);
    if (!data)
      return Fail(Error::Wrapped(
          fmt::format("escrow object {} exists but can't be read: {}", name, data.error().text()),
          data.error()));
    EscrowObject found;
    // From here on the refusals carry the put's error as their cause, so callers can still
    // recognise kErrEscrowExists.
    if (Status st = protocol::DecodeStrict(*data, kEscrowObjectLimit, &found); !st)
      return Fail(
          Error::Wrapped(fmt::format("escrow object {} exists but isn't an escrow object: {}", name,
                                     st.error().text()),
                         put.error()));
    if (found.v != 1 || found.ref != obj.ref || found.class_ != obj.class_ ||
        found.org != obj.org || found.public_ != obj.public_ || found.recovery_kid != kid)
      return Fail(Error::Wrapped(
          fmt::format("escrow object {} exists but is another key's or for another recovery key: "
                      "refusing",
                      name),
          put.error()));
    result->state = ReescrowState::kPresent;
  } else {
    // Any other failure of the put goes up unchanged, and the record keeps its old escrow name.
    return Fail(put.error());
  }

  if (Status st = Records->SetEscrowRef(ctx, rec.Org, ref, name); !st)
    return Fail(
        Error::Prefix(fmt::format("signer: re-escrow {}: record {}", ref, name), st.error()));
  return Ok();
}

}  // namespace korvel::signer
