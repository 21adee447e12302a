// The verbs that rebuild an offline key from typed shares or check what one
// signed: delegations, rollovers, the key tests, re-seal and unescrow.
#include <fmt/format.h>

#include <algorithm>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "ceremony/keys.h"
#include "cmd/keys/internal.h"
#include "protocol/rollover.h"
#include "protocol/strict_json.h"
#include "registry/delegation.h"
#include "signer/ceremony/files.h"
#include "signer/ceremony/offline.h"
#include "signer/custody/escrow_object.h"
#include "signer/tpm/kek.h"
#include "signer/wrap/wrap.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::signer::ResealBundle);
KORVEL_JSON_LOCAL(korvel::signer::ResealRequest);

namespace korvel::cmd::keys {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct delegationResult {
  // Both delegation verbs fill this by position in a braced list, so the order of these fields is
  // part of the contract: a string field added in the middle would shift the values after it
  // without a compile error.
  bool ok = true;
  std::string root_kid, allocator_kid, allocator_pub;
  int64_t seq = 0, from_gseq = 0;
  std::string not_after, file, sha256;
  // runVerifyDelegation writes no file and passes an empty name, so the field is left out of its
  // answer.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"file"};
};
// The JSON codec works from this list, so a field added to the struct must be added here too or it
// won't show up in the output.
BOOST_DESCRIBE_STRUCT(delegationResult, (),
                      (ok, root_kid, allocator_kid, allocator_pub, seq, from_gseq, not_after, file,
                       sha256))

struct rolloverResult {
  bool ok = true;
  int64_t seq = 0;
  std::string root_kid, new_root_kid;
  int64_t from_delegation_seq = 0;
  std::string file, sha256;
};
BOOST_DESCRIBE_STRUCT(rolloverResult, (),
                      (ok, seq, root_kid, new_root_kid, from_delegation_seq, file, sha256))

struct rootChainResult {
  bool ok = true;
  // The key given as --root-pub, where the chain starts; current_kid is the last entry of roots,
  // or empty when there are none.
  std::string anchor_kid;
  std::vector<std::string> roots;
  std::string current_kid;
};
BOOST_DESCRIBE_STRUCT(rootChainResult, (), (ok, anchor_kid, roots, current_kid))

struct recoveryResult {
  bool ok = true;
  // test records which proof was made: "matches-root-pub", "escrow-object" or
  // "sealed-to-recovery-pub". runTestRoot sets root_kid, runTestRecovery sets recovery_kid, and
  // ref is set just for an escrow object.
  std::string root_kid, recovery_kid, test, ref;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"root_kid", "recovery_kid",
                                                                  "ref"};
};
BOOST_DESCRIBE_STRUCT(recoveryResult, (), (ok, root_kid, recovery_kid, test, ref))

struct bundleResult {
  bool ok = true;
  std::string recovery_kid, transport_code, ref, class_, org, file;
  // These are JSON names, hence "class" without the member's underscore. runReseal leaves all
  // three empty; runUnescrow fills them from the bundle.
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"ref", "class", "org"};
};
BOOST_DESCRIBE_STRUCT(bundleResult, (), (ok, recovery_kid, transport_code, ref, class_, org, file))

// The allocator escrow export of `korvel signer allocator show`.
struct AllocatorPub {
  int64_t v = 1;
  std::string type, class_, ref, kid, pub;
};
BOOST_DESCRIBE_STRUCT(AllocatorPub, (), (v, type, class_, ref, kid, pub))

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // The result is a view into the caller's text, which must outlive it; the confirm functions copy
  // it into a string before changing case.
  return t;
}

// Takes either the JSON export or a bare encoded key, told apart by the first character after
// trimming. A bare key carries no kid to compare, so for that form the caller's check against
// --kid is the one that catches a mix-up.
Result<Bytes> readAllocatorPub(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::string_view t = trimmed(*text);
  if (!t.starts_with("{")) return ceremony::DecodePub(t);
  AllocatorPub f;
  KORVEL_TRY(signer::ParseCeremonyFile(t, "korvel-allocator-pub", &f));
  auto pub = ceremony::DecodePub(f.pub);
  if (!pub) return Fail(pub.error());
  // The kid is computed again from the key bytes, so an export whose kid and key come from
  // different allocators is refused.
  if (edKid(*pub) != f.kid) return Fail("the allocator file's kid doesn't match its key");
  return *pub;
}

// A bare date means midnight UTC at the start of that day: 2030-06-01 becomes
// 2030-06-01T00:00:00Z, so the delegation doesn't cover June 1 itself, and today's date is refused
// as already past. The time is formatted again on return, so the signed record holds one uniform
// form whatever was typed.
Result<std::string> parseNotAfter(std::string_view text, Time now) {
  Result<Time> t =
      isDate(text) ? ParseRFC3339(std::string(text) + "T00:00:00Z") : ParseRFC3339(text);
  if (!t) return Fail("--not-after: want YYYY-MM-DD or RFC 3339");
  if (*t <= now) return Fail(fmt::format("--not-after {} is not in the future", FormatRFC3339(*t)));
  return FormatRFC3339(*t);
}

// The Ed25519 key of a rebuilt seed, its 64 bytes in the Wiper.
Result<std::unique_ptr<ceremony::SeedSigner>> signingKey(const keysCmd& c,
                                                         std::span<const uint8_t> seed) {
  // The first 32 of the 64 expanded bytes are the seed; the other half is the public key, which
  // runTestRecovery compares.
  return ceremony::SeedSigner::FromSeed(expandSeed(c, seed).first(32));
}

// Asks for n recovery shares and rebuilds the private key. With expected set, shares of another
// recovery key are refused here, before the key is used; with nullopt there is no comparison, and
// the caller has to find out from the result which key it got.
Result<signer::RecoveryKey> recoveryKit(const keysCmd& c, int64_t n,
                                        const std::optional<Bytes>& expected) {
  auto rebuilt = enter(c, ceremony::KeyKind::kRecovery, n);
  if (!rebuilt) return Fail(rebuilt.error());
  if (expected && *expected != rebuilt->pub)
    return Fail(fmt::format("the shares rebuild recovery key {}, not {}",
                            ceremony::KeyID(ceremony::KeyKind::kRecovery, rebuilt->pub),
                            ceremony::KeyID(ceremony::KeyKind::kRecovery, *expected)));
  signer::RecoveryKey key;
  key.Priv.assign(rebuilt->secret.begin(), rebuilt->secret.end());
  return key;
}

// Ties a request file to the signer that made it: the code comes from the transport key inside the
// file, and the operator types what the signer's own console showed. Callers run it before asking
// for shares, so a swapped request stops before a secret is rebuilt.
Status confirmCode(const keysCmd& c, const std::string& code, std::string_view what) {
  auto con = c.console();
  if (!con) return Fail(con.error());
  (*con)->Printf(fmt::format("\nThis {} is for the signer transport key {}.\n", what, code));
  auto typed =
      (*con)->ReadLine("type the code the signer's console showed for its request (XXXX-XXXX): ");
  if (!typed) return Fail(typed.error());
  std::string a(trimmed(*typed)), b = code;
  // Case is ignored and outer spaces are trimmed, but the dash counts: "ab12-cd34" matches
  // AB12-CD34, while "ab12cd34" doesn't.
  auto up = [](std::string& s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  };
  up(a);
  up(b);
  if (a != b)
    return Fail(fmt::format(
        "the code doesn't match {}: this request isn't the one the signer made; stop", code));
  return korvel::Ok();
}

// Shows what the escrow object says about itself, then has the operator confirm its hash from the
// download log. The printed ref, class and org come from the object, so it is the log's hash that
// ties these bytes to the download.
Status confirmObject(const keysCmd& c, std::string_view bytes) {
  signer::EscrowObject obj;
  if (Status st = protocol::DecodeStrict(bytes, signer::kCeremonyFileLimit, &obj); !st)
    return Fail(with("escrow object: " + st.error().text(), st.error()));
  auto con = c.console();
  if (!con) return Fail(con.error());
  // Hashed over the raw file bytes, not a re-encoded object, so the value can be compared with a
  // hash taken when the file was downloaded.
  std::string sha = fileSHA(bytes);
  (*con)->Printf(fmt::format("\nEscrow object: ref {}, class {}, org {}, key {}\n  sha256 {}\n",
                             obj.ref, obj.class_, obj.org.Text(), edKid(obj.public_), sha));
  auto typed = (*con)->ReadLine(
      "type the first 8 hex digits of its sha256 from the log (written at download): ");
  if (!typed) return Fail(typed.error());
  std::string t(trimmed(*typed));
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Eight digits are the minimum, not the exact length: a longer entry is accepted if every digit
  // matches, up to the full hash. The length test also stops an empty answer, which starts_with
  // alone would accept.
  if (t.size() < 8 || !sha.starts_with(t))
    return Fail(
        "the sha256 doesn't match the log: this isn't the object that was downloaded; stop");
  return korvel::Ok();
}

}  // namespace

// Checks the shape only, so 2030-13-45 passes here and is left to ParseRFC3339. The length is
// tested first, which keeps the fixed indexes below in bounds.
bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The seed must hold at least 32 bytes: the fixed-size span is built from its pointer without
// looking at its length. The returned span belongs to the wiper, so callers must not free it or
// keep it longer than the wiper does.
std::span<uint8_t> expandSeed(const keysCmd& c, std::span<const uint8_t> seed) {
  std::span<uint8_t> full = c.wiper->New(64);
  auto k = protocol::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32));
  std::copy(k.begin(), k.end(), full.begin());
  // The local array holds the private key as well, so it is cleared once the wiper's buffer has
  // the copy.
  ceremony::Zero(k);
  return full;
}

// Everything that can fail on flags or files is checked before the shares are asked for, so a
// typing mistake doesn't cost a key ceremony. The sealed record is then verified before it is
// written.
Answer runSignDelegation(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.allocator_pub.empty() || f.kid.empty() || f.not_after.empty())
    return Refuse("--allocator-pub, --kid and --not-after are required");
  auto alloc = readAllocatorPub(f.allocator_pub);
  if (!alloc) return Refuse(with("--allocator-pub: " + alloc.error().text(), alloc.error()));
  std::string alloc_kid = edKid(*alloc);
  // The operator gives the kid separately from the key file, so a wrong file or a wrong kid shows
  // up as a mismatch before the root signs anything.
  if (alloc_kid != f.kid)
    return Refuse(
        fmt::format("--kid {} doesn't match the allocator key's kid {}: stop and check PUBLIC-IN",
                    f.kid, alloc_kid));
  auto not_after = parseNotAfter(f.not_after, Now());
  if (!not_after) return Refuse(not_after.error());
  if (f.seq < 1 || f.from_gseq < 0) return Refuse("--seq >= 1 and --from-gseq >= 0");
  if (exists(join(c.out, "allocator-delegation.json")))
    return Refuse(fmt::format("allocator-delegation.json already exists in {}", c.out));
  // root.pub in the output directory is optional. If present, the rebuilt root must equal it; if
  // absent, the root that the shares give is used and its kid is reported in the answer.
  std::optional<Bytes> on_file;
  if (std::string p = join(c.out, "root.pub"); exists(p)) {
    auto k = ceremony::ReadPub(p);
    if (!k) return Refuse(k.error());
    on_file = *k;
  }
  auto root = enter(c, ceremony::KeyKind::kRoot, f.root_shares);
  if (!root) return Refuse(root.error());
  std::string root_kid = edKid(root->pub);
  if (on_file && *on_file != root->pub)
    return Refuse(fmt::format("the shares rebuild root {}, but {} holds root {}", root_kid,
                              "root.pub", edKid(*on_file)));
  auto key = signingKey(c, root->secret);
  if (!key) return Refuse(key.error());
  std::string alloc_b64 = B64UrlEncode(*alloc);
  auto sealed = registry::SealDelegation(**key, f.seq, f.kid, alloc_b64, f.from_gseq, *not_after);
  if (!sealed) return Refuse(sealed.error());
  // The newline is part of what is verified, written and hashed, so the reported sha256 is that of
  // the whole file.
  std::string file = *sealed + "\n";
  // The rebuilt root is itself the anchor, so the rollover list is empty. This is the same check
  // that verify-delegation runs.
  if (auto v = registry::VerifyDelegationChain((*key)->Public(), {}, file); !v)
    return Refuse(with("self-check of the new delegation failed: " + v.error().text(), v.error()));
  auto path = writeNew(c, "allocator-delegation.json", file);
  if (!path) return Refuse(path.error());
  return Ok(delegationResult{true, root_kid, f.kid, alloc_b64, f.seq, f.from_gseq, *not_after,
                             *path, fileSHA(file)});
}

Answer runVerifyDelegation(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.root_pub.empty() || f.args.size() != 1)
    return Usage(
        "usage: korvel keys verify-delegation --root-pub <root.pub> <allocator-delegation.json>");
  auto root = ceremony::ReadPub(f.root_pub);
  if (!root) return Refuse(with("--root-pub: " + root.error().text(), root.error()));
  auto file = ReadFile(f.args[0]);
  if (!file) return Refuse(file.error());
  auto rollovers = readFiles(splitList(f.rollovers));
  if (!rollovers) return Refuse(rollovers.error());
  protocol::PublicKey anchor{"ed25519", *root};
  auto v = registry::VerifyDelegationChain(anchor, *rollovers, *file);
  if (!v) return Refuse(v.error());
  // The anchor may be an older root than the one that signed, so the chain is built again here to
  // name the root in force at this delegation's seq.
  auto chain = protocol::NewRootChain(anchor, *rollovers);
  if (!chain) return Refuse(chain.error());
  std::string in_force;
  // The last epoch that starts at or before the seq wins. With epochs starting at 1, 5 and 9, seq
  // 7 gives the second key, and so does seq 5 itself. This relies on the epochs being in rising
  // order.
  for (const protocol::RootEpoch& e : chain->Epochs)
    if (e.FromDelegationSeq <= v->D.seq) in_force = e.Key.Kid();
  // Expiry is checked after the chain, so a bad signature is reported as such even on an old file.
  // A not_after equal to the current time counts as expired, the same boundary as in
  // parseNotAfter.
  if (v->NotAfter <= Now())
    return Refuse(fmt::format("the delegation expired at {}", v->D.not_after));
  return Ok(delegationResult{true, in_force, v->D.allocator_kid, v->D.allocator_pub, v->D.seq,
                             v->D.from_gseq, v->D.not_after, "", fileSHA(*file)});
}

// A rollover is signed by both the current and the new root, so the shares of both are entered in
// one run.
Answer runSignRollover(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.root_pub.empty() || f.new_root_pub.empty())
    return Refuse("--root-pub (the current root) and --new-root-pub are required");
  if (f.seq < 1 || f.from_delegation_seq < 1)
    return Refuse("--seq >= 1 (1 for the first rollover) and --from-delegation-seq >= 1");
  auto cur = ceremony::ReadPub(f.root_pub);
  if (!cur) return Refuse(with("--root-pub: " + cur.error().text(), cur.error()));
  auto next = ceremony::ReadPub(f.new_root_pub);
  if (!next) return Refuse(with("--new-root-pub: " + next.error().text(), next.error()));
  if (*cur == *next) return Refuse("--root-pub and --new-root-pub are the same key");
  // The seq is in the name, so rollovers can share a directory: seq 2 gives root-rollover-2.json,
  // and only a second file for the same seq is refused.
  std::string name = fmt::format("root-rollover-{}.json", f.seq);
  if (exists(join(c.out, name))) return Refuse(fmt::format("{} already exists in {}", name, c.out));
  if (f.new_root_shares < 2) return Refuse("--new-root-shares 2 (the threshold) is required");
  // Index 0 is the current root and 1 the new one in all four arrays, which is also the order
  // SealRootRollover receives the signers in.
  std::unique_ptr<ceremony::SeedSigner> signers[2];
  const char* which[2] = {"current", "new"};
  const Bytes* want[2] = {&*cur, &*next};
  int64_t counts[2] = {f.root_shares, f.new_root_shares};
  for (int i = 0; i < 2; ++i) {
    auto r = enter(c, ceremony::KeyKind::kRoot, counts[i]);
    if (!r) return Refuse(r.error());
    // Compared inside the loop, so wrong shares for the current root stop the run before the new
    // root's shares are asked for.
    if (r->pub != *want[i])
      return Refuse(fmt::format("the {} shares rebuild root {}, not {}", which[i], edKid(r->pub),
                                edKid(*want[i])));
    auto k = signingKey(c, r->secret);
    if (!k) return Refuse(k.error());
    signers[i] = std::move(*k);
  }
  protocol::RootRollover rec;
  rec.type = "korvel-root-rollover";
  rec.spec = 1;
  rec.seq = f.seq;
  rec.from_delegation_seq = f.from_delegation_seq;
  // Comes from this machine's clock, so on an offline machine the clock should be checked before
  // signing.
  rec.issued_at = FormatRFC3339(Now());
  auto sealed = protocol::SealRootRollover(*signers[0], *signers[1], rec);
  if (!sealed) return Refuse(sealed.error());
  std::string file = *sealed + "\n";
  // This gets no anchor and no earlier rollovers, so it can't tell whether seq follows the
  // previous one; runVerifyRollover, given all the files, builds the whole chain.
  if (auto p = protocol::ParseRootRollover(file); !p)
    return Refuse(with("self-check of the new rollover failed: " + p.error().text(), p.error()));
  auto path = writeNew(c, name, file);
  if (!path) return Refuse(path.error());
  return Ok(rolloverResult{true, f.seq, edKid(*cur), edKid(*next), f.from_delegation_seq, *path,
                           fileSHA(file)});
}

Answer runVerifyRollover(const keysCmd& c) {
  const Flags& f = *c.flags;
  // Files from --rollovers come first, then the positional ones, and they reach NewRootChain in
  // that order.
  std::vector<std::string> paths = splitList(f.rollovers);
  paths.insert(paths.end(), f.args.begin(), f.args.end());
  if (f.root_pub.empty() || paths.empty())
    return Usage(
        "usage: korvel keys verify-rollover --root-pub <root.pub> <root-rollover-N.json> [more]");
  auto root = ceremony::ReadPub(f.root_pub);
  if (!root) return Refuse(with("--root-pub: " + root.error().text(), root.error()));
  auto files = readFiles(paths);
  if (!files) return Refuse(files.error());
  protocol::PublicKey anchor{"ed25519", *root};
  auto chain = protocol::NewRootChain(anchor, *files);
  if (!chain) return Refuse(chain.error());
  std::vector<std::string> roots = chain->Pin();
  // back() on an empty vector is undefined, hence the empty test.
  return Ok(rootChainResult{true, anchor.Kid(), roots, roots.empty() ? "" : roots.back()});
}

// Nothing is signed or written: the proof is that the public key rebuilt from the shares equals
// the one on file.
Answer runTestRoot(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.root_pub.empty()) return Refuse("--root-pub is required");
  auto want = ceremony::ReadPub(f.root_pub);
  if (!want) return Refuse(want.error());
  auto r = enter(c, ceremony::KeyKind::kRoot, f.root_shares);
  if (!r) return Refuse(r.error());
  if (r->pub != *want)
    return Refuse(fmt::format("the shares rebuild root {}, not {}", edKid(r->pub), edKid(*want)));
  recoveryResult out;
  out.root_kid = edKid(r->pub);
  out.test = "matches-root-pub";
  return Ok(out);
}

// Two tests share this verb. With --object, the rebuilt key opens a real escrow object and the
// seed inside is checked against its public key; without it, the key opens a random probe sealed
// to recovery.pub moments before.
Answer runTestRecovery(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.recovery_pub.empty()) return Refuse("--recovery-pub is required");
  auto want = ceremony::ReadPub(f.recovery_pub);
  if (!want) return Refuse(want.error());
  std::optional<std::string> object;
  if (!f.object.empty()) {
    auto o = ReadFile(f.object);
    if (!o) return Refuse(o.error());
    object = *o;
  }
  // The probe is sealed from the public file alone, before any share is entered, so opening it
  // shows that the shares and recovery.pub belong together.
  std::span<uint8_t> probe = c.wiper->New(32);
  if (Status st = ceremony::SystemRandom(probe); !st) return Refuse(st.error());
  auto sealed = signer::WrapTo(*want, signer::kLabelRecoveryTest, probe);
  if (!sealed) return Refuse(sealed.error());
  auto key = recoveryKit(c, f.recovery_shares, *want);
  if (!key) return Refuse(key.error());
  recoveryResult out;
  out.recovery_kid = ceremony::KeyID(ceremony::KeyKind::kRecovery, *want);
  if (object) {
    auto restored = signer::RestoreEscrow(*key, AsBytes(*object));
    if (!restored)
      return Refuse(with("open the escrow object: " + restored.error().text(), restored.error()));
    // Only the seed moves into the wiper; the object's public key and ref are still read from
    // restored below.
    std::span<uint8_t> seed = c.wiper->Adopt(std::move(restored->seed));
    bool match = false;
    // expandSeed reads 32 bytes without checking, so a seed of another length must not reach it;
    // match then stays false and the object is refused.
    if (seed.size() == 32) {
      std::span<uint8_t> full = expandSeed(c, seed);
      // The four-iterator form also compares lengths, so a truncated public key can't match as a
      // prefix.
      match = std::equal(full.begin() + 32, full.end(), restored->object.public_.begin(),
                         restored->object.public_.end());
    }
    if (!match) return Refuse("the escrowed seed doesn't match its public key");
    out.test = "escrow-object";
    out.ref = restored->object.ref;
    return Ok(out);
  }
  auto opened = signer::Unwrap(key->Priv, signer::kLabelRecoveryTest, *sealed);
  if (!opened)
    return Refuse(with(
        "the rebuilt key can't open a test object sealed to recovery.pub: " + opened.error().text(),
        opened.error()));
  std::span<uint8_t> got = c.wiper->Adopt(std::move(*opened));
  if (!std::equal(got.begin(), got.end(), probe.begin(), probe.end()))
    return Refuse("the test object opened to the wrong bytes");
  out.test = "sealed-to-recovery-pub";
  return Ok(out);
}

Answer runReseal(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.request.empty()) return Refuse("--request is required");
  auto text = ReadFile(f.request);
  if (!text) return Refuse(text.error());
  signer::ResealRequest req;
  if (Status st = signer::ParseCeremonyFile(*text, signer::kResealRequestType, &req); !st)
    return Refuse(st.error());
  std::string code = signer::TransportCode(req.transport_pub);
  if (Status st = confirmCode(c, code, "re-seal request"); !st) return Refuse(st.error());
  // The request names the recovery key it expects, so shares of a different one are refused before
  // ResealKEK runs.
  auto key = recoveryKit(c, f.recovery_shares, req.recovery_pub);
  if (!key) return Refuse(key.error());
  auto bundle = signer::ResealKEK(*key, req);
  if (!bundle) return Refuse(bundle.error());
  std::string body = json::Indent(json::Marshal(*bundle), "  ") + "\n";
  auto path = writeNew(c, "reseal-bundle.json", body);
  if (!path) return Refuse(path.error());
  bundleResult out;
  out.recovery_kid = ceremony::KeyID(ceremony::KeyKind::kRecovery, req.recovery_pub);
  out.transport_code = code;
  out.file = *path;
  return Ok(out);
}

Answer runUnescrow(const keysCmd& c) {
  const Flags& f = *c.flags;
  if (f.object.empty() || f.to_signer_request.empty())
    return Refuse("--object and --to-signer-request are required");
  auto object = ReadFile(f.object);
  if (!object) return Refuse(object.error());
  auto text = ReadFile(f.to_signer_request);
  if (!text) return Refuse(text.error());
  // The struct keyword makes lookup find the type even where a function or variable has the same
  // name.
  struct signer::ImportRequest req;
  if (Status st = signer::ParseCeremonyFile(*text, signer::kImportRequestType, &req); !st)
    return Refuse(st.error());
  std::string code = signer::TransportCode(req.transport_pub);
  if (Status st = confirmCode(c, code, "import request"); !st) return Refuse(st.error());
  // The code confirmed who receives the seed; this confirms which object is opened. Both come
  // before the shares.
  if (Status st = confirmObject(c, *object); !st) return Refuse(st.error());
  // No flag names a recovery key here, so there is nothing to compare the shares with; the key's
  // public half is derived below to report which one was used.
  auto key = recoveryKit(c, f.recovery_shares, std::nullopt);
  if (!key) return Refuse(key.error());
  auto pub = key->Public();
  if (!pub) return Refuse(pub.error());
  auto bundle = signer::UnescrowTo(*key, AsBytes(*object), req);
  if (!bundle) return Refuse(bundle.error());
  std::string name = "import-bundle-" + bundle->ref + ".json";
  // The ref becomes part of a file name, so anything up to the last separator is cut to keep the
  // bundle in the output directory. A ref of "a/b" gives "import-bundle-a/b.json", which is
  // written as "b.json"; the answer still reports the full ref.
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
    name = name.substr(slash + 1);
  std::string body = json::Indent(json::Marshal(*bundle), "  ") + "\n";
  auto path = writeNew(c, name, body);
  if (!path) return Refuse(path.error());
  bundleResult out;
  out.recovery_kid = ceremony::KeyID(ceremony::KeyKind::kRecovery, *pub);
  out.transport_code = code;
  out.ref = bundle->ref;
  out.class_ = bundle->class_;
  out.org = bundle->org.Text();
  out.file = *path;
  return Ok(out);
}

}  // namespace korvel::cmd::keys
