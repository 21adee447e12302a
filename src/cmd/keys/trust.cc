// The release trust file verbs: sign-trust makes and signs a successor of
// the published trust.json (or the first one) with the root rebuilt from
// typed shares; verify-trust checks a published one anywhere.
#include "releasetrust/trust.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/timefmt.h"
#include "ceremony/keys.h"
#include "cmd/keys/internal.h"
#include "protocol/keys.h"
#include "protocol/rollover.h"
#include "protocol/strict_json.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::releasetrust::File);

namespace korvel::cmd::keys {
namespace trust {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();
namespace rt = releasetrust;

// The JSON answer of both verbs, filled by trustSummary. A failed run returns Refuse or Usage
// instead, so ok is never set to false here.
struct trustResult {
  bool ok = true;
  std::string root_kid, root_pub_hex;
  int64_t version = 0;
  std::string issued_at, expires_at;
  std::map<std::string, std::vector<std::string>> keys;
  std::map<std::string, int64_t> min_counters;
  std::vector<std::string> authenticode_signers;
  std::string file, sig_file, sha256;
  // These two are left out of the JSON while empty. verify-trust writes no files and leaves them
  // unset, so its answer is sign-trust's without the paths.
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"file", "sig_file"};
};
// The order of this list is the key order of the printed JSON, which the tests compare as exact
// text. A new field has to be listed here too, or it won't be printed.
BOOST_DESCRIBE_STRUCT(trustResult, (),
                      (ok, root_kid, root_pub_hex, version, issued_at, expires_at, keys,
                       min_counters, authenticode_signers, file, sig_file, sha256))

trustResult trustSummary(std::span<const uint8_t> root, const rt::File& f, std::string_view body) {
  // f must be the parsed form of body: the fields come from f, but sha256 is taken over the bytes
  // of body, so it matches the file on disk.
  trustResult r;
  r.root_kid = edKid(root);
  r.root_pub_hex = HexEncode(root);
  r.version = f.version;
  r.issued_at = f.issued_at;
  r.expires_at = f.expires_at;
  r.keys = rt::Keys(f);
  if (f.min_counters) r.min_counters = *f.min_counters;
  r.authenticode_signers = f.authenticode_signers;
  r.sha256 = fileSHA(body);
  return r;
}

// Pairs files and kids by position and returns the raw keys in that order. Two empty lists match
// and give an empty result, which is how the canary flags stay optional.
Result<std::vector<Bytes>> readOnlinePubs(std::string_view role, const std::string& files,
                                          const std::string& kids) {
  std::vector<std::string> paths = splitList(files), want = splitList(kids);
  if (paths.size() != want.size())
    return Fail(fmt::format(
        "--{}-pub names {} file(s) but --{}-kid names {} kid(s): one kid per file, from the log",
        role, paths.size(), role, want.size()));
  std::vector<Bytes> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    auto text = ReadFile(paths[i]);
    if (!text) return Fail(text.error());
    auto key = rt::ParsePub(*text, role);
    if (!key)
      return Fail(
          with(fmt::format("--{}-pub {}: {}", role, paths[i], key.error().text()), key.error()));
    // The kid is recomputed from the key bytes and compared with the one the operator copied from
    // the log, so a swapped file or a swapped order is refused even though each file parses.
    if (std::string kid = edKid(*key); kid != want[i])
      return Fail(
          fmt::format("--{}-pub {} holds key {}, but the log says {}: stop and check PUBLIC-IN",
                      role, paths[i], kid, want[i]));
    out.push_back(std::move(*key));
  }
  return out;
}

// A bare date means the start of that day in UTC: "2026-05-06" is read as "2026-05-06T00:00:00Z".
// Whether the time is late enough or too late is left to rt::Build.
Result<Time> parseExpiry(std::string_view text) {
  Result<Time> t =
      isDate(text) ? ParseRFC3339(std::string(text) + "T00:00:00Z") : ParseRFC3339(text);
  if (!t) return Fail("--expires-at: want YYYY-MM-DD (00:00 UTC) or RFC 3339");
  return *t;
}

// Parses "agent=3, edge=1" into a map. Only the number's syntax is checked: "agent=-1" passes here
// and is refused later by rt::Build. A kind given twice keeps its last value.
Result<std::map<std::string, int64_t>> parseMinCounters(std::string_view text) {
  std::map<std::string, int64_t> out;
  for (const std::string& item : splitList(text)) {
    size_t eq = item.find('=');
    int64_t v = 0;
    bool number = false;
    if (eq != std::string::npos) {
      const char* b = item.data() + eq + 1;
      const char* e = item.data() + item.size();
      auto [p, ec] = std::from_chars(b, e, v);
      // The whole rest of the item must be one integer that fits int64_t. "agent=" fails on b !=
      // e, "agent=3x" on p == e, and an overflow on ec.
      number = b != e && ec == std::errc() && p == e;
    }
    if (!number) return Fail(fmt::format("--min-counters {}: want kind=N", Quote(item)));
    out[item.substr(0, eq)] = v;
  }
  return out;
}

// Reads the fields that sign-trust needs from the old file, its version and floors. The signature
// isn't checked here, only that the .sig exists; checkPrev does the verifying.
Result<rt::File> parsePrev(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(with("--prev: " + text.error().text(), text.error()));
  if (!exists(path + ".sig")) return Fail(fmt::format("--prev: {}.sig is missing", path));
  rt::File f;
  if (Status st = protocol::DecodeStrict(*text, rt::kMaxTrustBytes, &f); !st)
    return Fail(with("--prev: " + st.error().text(), st.error()));
  if (f.type != "korvel-trust" || f.version < 1)
    return Fail(
        fmt::format("--prev: not a trust.json (type {}, version {})", Quote(f.type), f.version));
  return f;
}

// The file in force must verify under root, expired or not.
Status verifyPrev(const std::string& path, std::span<const uint8_t> root, Time now) {
  auto body = ReadFile(path);
  if (!body) return Fail(with("--prev: " + body.error().text(), body.error()));
  auto sig = ReadFile(path + ".sig");
  if (!sig)
    return Fail(with("--prev: its .sig must sit beside it: " + sig.error().text(), sig.error()));
  auto v = rt::Verify(root, *body, *sig, now);
  // Expiry alone doesn't block a successor, since otherwise a trust file that ran out could never
  // be replaced. Other errors, such as a signature by another root, still fail.
  if (v || Is(v.error(), rt::ErrTrustExpired)) return korvel::Ok();
  return Fail(with("--prev doesn't verify under this root: " + v.error().text(), v.error()));
}

// Checks --prev under root: directly, or across the rollovers under any
// root of the chain that ends at root.
Status checkPrev(const std::string& path, const std::optional<protocol::RootChain>& chain,
                 std::span<const uint8_t> root, Time now) {
  if (!chain) return verifyPrev(path, root, now);
  const protocol::PublicKey& last = chain->Epochs.back().Key;
  // The new file must be signed by the newest root, so the signing root has to be the last key of
  // the chain. An older root of the same chain is refused here, before --prev is looked at.
  if (!std::equal(last.Raw.begin(), last.Raw.end(), root.begin(), root.end()))
    return Fail(fmt::format("the rollover chain ends at root {}, but the signing root is {}",
                            last.Kid(), edKid(root)));
  // Collects one line per root that failed, in chain order, so the refusal shows why each of them
  // was rejected.
  std::string why;
  for (const protocol::RootEpoch& e : chain->Epochs) {
    Status st = verifyPrev(path, e.Key.Raw, now);
    if (st) return korvel::Ok();
    why += (why.empty() ? "" : "\n") + e.Key.Kid() + ": " + st.error().text();
  }
  return Fail("--prev doesn't verify under any root on the rollover chain: " + why);
}

// Builds the chain that starts at the --root-pub anchor and follows the --rollovers records.
// Callers take the last epoch as the current root.
Result<protocol::RootChain> readChain(const Flags& f) {
  auto anchor = ceremony::ReadPub(f.root_pub);
  if (!anchor) return Fail(with("--root-pub: " + anchor.error().text(), anchor.error()));
  auto files = readFiles(splitList(f.rollovers));
  if (!files) return Fail(files.error());
  auto chain = protocol::NewRootChain(protocol::PublicKey{"ed25519", *anchor}, *files);
  if (!chain) return Fail(with("--rollovers: " + chain.error().text(), chain.error()));
  return *chain;
}

}  // namespace trust

// Everything that can be checked without the secret comes before enter asks for shares, so a
// mistake in the flags or input files costs no typing. New checks that don't need the root belong
// above that call.
Answer runSignTrust(const keysCmd& c) {
  using namespace trust;
  const Flags& f = *c.flags;
  if (splitList(f.release_pub).empty() || f.expires_at.empty() || f.authenticode.empty())
    return Refuse("--release-pub (+ --release-kid), --expires-at and --authenticode are required");
  bool prev = !f.prev.empty();
  // Equal values mean that both flags or neither were given; exactly one is needed.
  if (prev == f.first)
    return Refuse(
        "give --prev <the published trust.json> (its .sig beside it), or --first when none is "
        "published yet: never both, never neither");
  bool rolled = !f.rollovers.empty();
  // True when just one of the two flags is given. A chain needs both its anchor and its records.
  if (rolled != !f.root_pub.empty())
    return Refuse("sign-trust: --rollovers and --root-pub (the anchor root) go together");
  if (rolled && !prev)
    return Refuse("sign-trust: --rollovers is for a --prev signed before a rollover");
  std::optional<protocol::RootChain> chain;
  if (rolled) {
    auto ch = readChain(f);
    if (!ch) return Refuse(ch.error());
    chain = std::move(*ch);
  }
  auto release = readOnlinePubs("release", f.release_pub, f.release_kid);
  if (!release) return Refuse(release.error());
  auto canary = readOnlinePubs("canary", f.canary_pub, f.canary_kid);
  if (!canary) return Refuse(canary.error());
  auto expires = parseExpiry(f.expires_at);
  if (!expires) return Refuse(expires.error());
  auto floors = parseMinCounters(f.min_counters);
  if (!floors) return Refuse(floors.error());
  std::vector<std::string> signers = splitList(f.authenticode);

  // The default for a first file. With --prev and no --trust-version it is replaced below by the
  // old version plus one, so 4 becomes 5.
  int64_t version = f.trust_version > 0 ? f.trust_version : 1;
  std::optional<rt::File> old;
  if (prev) {
    auto p = parsePrev(f.prev);
    if (!p) return Refuse(p.error());
    old = std::move(*p);
    if (old->min_counters)
      for (const auto& [kind, floor] : *old->min_counters) floors->emplace(kind, floor);
    if (f.trust_version <= 0) version = old->version + 1;
  }
  Time now = Now();
  auto file = rt::Build(version, now, *expires, *release, *canary, *floors, signers);
  if (!file) return Refuse(file.error());
  if (old)
    if (Status st = rt::CheckSuccessor(*old, *file); !st) return Refuse(st.error());
  auto body = rt::Marshal(*file);
  if (!body) return Refuse(body.error());
  // Both names are checked, so a leftover .sig alone also stops the run before the shares are
  // typed.
  for (const char* name : {"trust.json", "trust.json.sig"})
    if (exists(join(c.out, name)))
      return Refuse(fmt::format("{} already exists in {}", name, c.out));

  // An optional root.pub in the output directory tells which root is expected. With it, --prev can
  // be verified before the shares; without it, that check waits until the root is rebuilt.
  std::optional<Bytes> on_file;
  if (std::string p = join(c.out, "root.pub"); exists(p)) {
    auto k = ceremony::ReadPub(p);
    if (!k) return Refuse(k.error());
    on_file = *k;
    if (prev)
      if (Status st = checkPrev(f.prev, chain, *on_file, now); !st) return Refuse(st.error());
  }
  auto root = enter(c, ceremony::KeyKind::kRoot, f.root_shares);
  if (!root) return Refuse(root.error());
  // Shares can rebuild a valid root that isn't the expected one, so the result is compared with
  // root.pub before anything is signed.
  if (on_file && *on_file != root->pub)
    return Refuse(fmt::format("the shares rebuild root {}, but {} holds root {}", edKid(root->pub),
                              "root.pub", edKid(*on_file)));
  std::span<uint8_t> key = expandSeed(c, root->secret);
  // Run again under the rebuilt root, because root.pub may have been absent and the check above
  // skipped.
  if (prev)
    if (Status st = checkPrev(f.prev, chain, root->pub, now); !st) return Refuse(st.error());
  auto sig = rt::Sign(key, *body);
  if (!sig) return Refuse(sig.error());
  // The signed bytes must pass the same check that verify-trust makes, and both files are written
  // only after that. A failure here leaves the output directory as it was.
  if (auto v = rt::Verify(root->pub, *body, *sig, Now()); !v)
    return Refuse(with("self-check of the new trust.json failed: " + v.error().text(), v.error()));
  auto path = writeNew(c, "trust.json", *body);
  if (!path) return Refuse(path.error());
  auto sig_path = writeNew(c, "trust.json.sig", *sig);
  if (!sig_path) return Refuse(sig_path.error());
  trustResult r = trustSummary(root->pub, *file, *body);
  r.file = *path;
  r.sig_file = *sig_path;
  return Ok(r);
}

// Needs no shares or secret, just the anchor's public key.
Answer runVerifyTrust(const keysCmd& c) {
  using namespace trust;
  const Flags& f = *c.flags;
  if (f.root_pub.empty() || f.args.size() != 1)
    return Usage(
        "usage: korvel keys verify-trust --root-pub <root.pub> [--rollovers a,b] "
        "[--min-trust-version N] [--sig <trust.json.sig>] <trust.json>");
  auto anchor = ceremony::ReadPub(f.root_pub);
  if (!anchor) return Refuse(with("--root-pub: " + anchor.error().text(), anchor.error()));
  Bytes root = *anchor;
  if (!splitList(f.rollovers).empty()) {
    auto chain = readChain(f);
    if (!chain) return Refuse(chain.error());
    // With rollovers the file must verify under the last root of the chain; the anchor then only
    // proves the chain. Without them the anchor itself is the root.
    root = chain->Epochs.back().Key.Raw;
  }
  const std::string& path = f.args[0];
  auto body = ReadFile(path);
  if (!body) return Refuse(body.error());
  auto sig = ReadFile(f.sig.empty() ? path + ".sig" : f.sig);
  if (!sig) return Refuse(sig.error());
  auto file = rt::Verify(root, *body, *sig, Now());
  if (!file) return Refuse(file.error());
  // A version equal to the floor passes; version 1 against a floor of 2 is refused.
  if (file->version < f.min_trust_version)
    return Refuse(fmt::format(
        "trust.json version {} is below --min-trust-version {} (an agent at that floor refuses it)",
        file->version, f.min_trust_version));
  return Ok(trustSummary(root, *file, *body));
}

}  // namespace korvel::cmd::keys
