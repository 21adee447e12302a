/*
 * Brings a signer's keys back from import bundles. RestoreRequest hands out the transport key the
 * bundles must be sealed to, and RestoreInstanceKeys takes the finished files. It works in phases:
 * parse and check the set, open every bundle, store the keys, make a new dnsauth key, drop the
 * transport key. A bad set or an unopenable bundle thus fails before anything is stored.
 */
#include "signer/ceremony/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/gotext.h"
#include "signer/ceremony/import.h"
#include "signer/custody/acting_org.h"
#include "signer/custody/errors.h"
#include "signer/envelope/envelope.h"
#include "signer/tpm/kek.h"

namespace korvel::signer {

namespace {

// Zero-fills every opened seed when the restore ends, whichever way.
struct SeedsWipe {
  std::vector<Bytes>& seeds;
  ~SeedsWipe() {
    for (Bytes& s : seeds) zero(s);
  }
};

}  // namespace

Result<struct ImportRequest> RestoreRequest(Service& s, const Context&) {
  KORVEL_TRY(s.ready());
  Envelope* env = envelopeBackend(s);
  if (!env) return Fail("signer: restore is for the envelope backend");
  if (!env->KEK) return Fail(CustodyFloor("no TPM-sealed KEK configured"));
  // The same request while the pending restore's transport key still
  // unseals; bundles made for it stay good.
  Result<Bytes> pub = env->KEK->currentTransport(kTransportImport);
  // Any failure to read the current key leads here; bundles sealed to an earlier key can't be
  // opened with the new one.
  if (!pub) pub = env->KEK->newTransport(kTransportImport);
  if (!pub) return Fail(pub.error());
  struct ImportRequest req {
    .v = 1, .type = std::string(kImportRequestType), .controller_id = s.Cfg.ControllerID,
    .transport_pub = std::move(*pub)
  };
  return req;
}

Result<std::map<std::string, KeyResp>> RestoreInstanceKeys(Service& s, const Context& ctx,
                                                           const std::vector<std::string>& texts) {
  // With the allocator switched off, its class isn't in this list, so an allocator bundle is
  // refused rather than ignored.
  std::vector<std::string> needed{std::string(kClassController)};
  if (s.Cfg.Allocator) needed.emplace_back(kClassAllocator);

  std::vector<struct ImportBundle> bundles;
  std::set<std::string> seen;
  for (size_t i = 0; i < texts.size(); ++i) {
    struct ImportBundle b;
    if (Status st = ParseCeremonyFile(texts[i], kImportBundleType, &b); !st)
      return Fail(Error::Prefix(fmt::format("restore bundle {}", i + 1), st.error()));
    // A CA or anchor bundle without an org isn't an org key, and as its class is never in needed,
    // it is refused below.
    bool org_key = (b.class_ == kClassCA || b.class_ == kClassAnchor) && !b.org.empty();
    if (!org_key) {
      bool is_needed = std::find(needed.begin(), needed.end(), b.class_) != needed.end();
      if (!is_needed || !b.org.empty())
        return Fail(fmt::format(
            "restore bundle {} is a {} key (org {}): a restore takes this instance's controller "
            "and allocator keys and the orgs' CA and anchor keys",
            i + 1, Quote(b.class_), Quote(b.org.Text())));
      // Instance classes allow one bundle each; org keys aren't counted, as an org may have
      // several.
      if (!seen.insert(b.class_).second)
        return Fail(fmt::format("restore bundle {}: a second {} bundle", i + 1, b.class_));
    }
    bundles.push_back(std::move(b));
  }
  for (const std::string& cls : needed)
    if (!seen.contains(cls))
      return Fail(fmt::format(
          "restore: no {} bundle (a restore brings back every instance key it escrowed, never a "
          "new one)",
          cls));

  // Every bundle opens and is pinned before the first key is stored.
  std::vector<Bytes> seeds;
  // Declared after seeds, so it is destroyed first, while the vector it refers to still exists.
  SeedsWipe wipe{seeds};
  for (const struct ImportBundle& b : bundles) {
    Result<Bytes> seed = openBundle(s, ctx, b);
    if (!seed)
      return Fail(Error::Prefix(fmt::format("restore the {} key", b.class_), seed.error()));
    seeds.push_back(std::move(*seed));
  }

  std::map<std::string, KeyResp> out;
  // seeds[i] belongs to bundles[i]: the loop above added one seed per bundle, in order.
  for (size_t i = 0; i < bundles.size(); ++i) {
    const struct ImportBundle& b = bundles[i];
    Result<KeyResp> resp = importOpened(s, ctx, b, seeds[i]);
    if (!resp)
      return Fail(Error::Prefix(fmt::format("restore the {} key", b.class_), resp.error()));
    // An instance key is listed by class alone, as "controller"; an org key needs all three parts,
    // as in "ca:org_a:sk_ca_...", to stay distinct.
    std::string name =
        b.org.empty() ? b.class_ : fmt::format("{}:{}:{}", b.class_, b.org.Text(), b.ref);
    out.emplace(std::move(name), std::move(*resp));
  }

  if (s.Cfg.DNSAuth) {
    auto made = s.Backend->Generate(WithOrg(ctx, std::nullopt), kClassDNSAuth, std::nullopt);
    if (!made) return Fail(Error::Prefix("restore: a new dnsauth key", made.error()));
    KORVEL_TRY(s.audit(ctx, std::nullopt, "RestoreInstanceKeys", made->first, kClassDNSAuth,
                       "a new dnsauth key (not escrowed)", requestID(""), json::RawJson{}));
  }

  // Dropped last, so after an earlier failure the same bundles can still be opened on another try.
  if (Envelope* env = envelopeBackend(s); env && env->KEK) {
    if (Status st = env->KEK->dropTransport(kTransportImport); !st)
      return Fail(Error::Prefix("restore: drop the import transport key", st.error()));
  }
  return out;
}

}  // namespace korvel::signer
