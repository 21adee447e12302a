// A release store tree made by the test: its own offline root, release,
// canary and rings keys, trust.json and manifests with their detached
// signatures, written under a temporary folder (served as file:// or over
// the in-test HTTPS server). Test-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "crypto/key.h"
#include "releasetrust/trust.h"

namespace korvel::releasemanifest::testing {

// A new random key on each call, so tests must derive expected key text and signatures from the
// key and can't write them as constants.
inline crypto::PrivateKey NewKey() {
  return *crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
}

// An Ed25519 signature is 64 bytes, so this is 128 hex digits and a newline.
inline std::string SigHex(const crypto::PrivateKey& k, std::string_view msg) {
  return HexEncode(*k.SignEd25519(AsBytes(msg))) + "\n";
}

inline std::string Digest(char c) { return "sha256:" + std::string(64, c); }

struct Store {
  std::filesystem::path dir;
  // These members are initialized before the constructor body runs, which already lists the public
  // keys in the trust file and signs it with root.
  crypto::PrivateKey root = NewKey(), release = NewKey(), canary = NewKey();
  // A fixed instant, 2027-01-15T08:00:00Z, keeps the dates in the trust file the same on every
  // run.
  Time now = FromUnixSeconds(1'800'000'000);
  releasetrust::File trust;

  // The trust file is issued an hour before now and expires 365 days after it, so it is in force
  // at now. Floors given here become its min_counters.
  explicit Store(std::map<std::string, int64_t> floors = {}) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/korvel-release-XXXXXX";
    dir = mkdtemp(tmpl);
    trust = *releasetrust::Build(1, now - std::chrono::hours(1), now + std::chrono::days(365),
                                 {release.Public().Raw()}, {canary.Public().Raw()}, floors,
                                 {std::string(40, 'A')});
    // The same string is stored and signed; the signature covers these exact bytes, newline
    // included.
    std::string body = *releasetrust::Marshal(trust);
    Put("releases/trust/trust.json", body);
    Put("releases/trust/trust.json.sig", *releasetrust::Sign(root.RawPrivate(), body));
  }
  // The tree goes with the object, so a path or Url() taken from it must not be used after that.
  ~Store() { std::filesystem::remove_all(dir); }

  Bytes RootPub() const { return root.Public().Raw(); }
  std::string Url() const { return "file://" + dir.string(); }

  // ASSERT_TRUE needs a function returning void, and a failed write leaves only Put, not its
  // caller.
  void Put(const std::string& rel, std::string_view data) const {
    std::filesystem::path p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(WriteFileDurable(p.string(), data));
  }
  void Remove(const std::string& rel) const { std::filesystem::remove(dir / rel); }

  // A manifest of kind's folder and version, signed as asked.
  void Manifest(std::string_view dirname, std::string_view version, std::string_view body,
                bool release_sig = true, bool canary_sig = false) const {
    std::string base =
        "releases/" + std::string(dirname) + "/" + std::string(version) + "/manifest.json";
    Put(base, body);
    // Each signature is optional and covers the same body; with both flags false the manifest is
    // stored unsigned.
    if (release_sig) Put(base + ".sig.release", SigHex(release, body));
    if (canary_sig) Put(base + ".sig.canary", SigHex(canary, body));
  }
};

// The text is joined by hand without escaping, so the arguments must need none.
inline std::string EdgeManifest(std::string_view version, int64_t counter, char digest,
                                std::string_view rollback_of = "") {
  std::string m = "{\"product\":\"korvel-edge\",\"kind\":\"korvel-edge\",\"version\":\"" +
                  std::string(version) + "\",\"counter\":" + std::to_string(counter) +
                  ",\"images\":{\"korvel-edge\":\"" + Digest(digest) + "\"}";
  // The outer brace is still open at this point, so the optional member can be appended before it
  // closes.
  if (!rollback_of.empty()) m += ",\"rollback_of\":\"" + std::string(rollback_of) + "\"";
  return m + "}";
}

}  // namespace korvel::releasemanifest::testing
