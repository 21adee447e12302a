#include "signer/allocator/append.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "registry/entry.h"
#include "registry/statement.h"
#include "signer/allocator/fold.h"
#include "signer/allocator/head.h"
#include "signer/custody/key.h"
#include "signer/instance_keys.h"
#include "signer/trust/backend_signer.h"

namespace korvel::signer {

namespace {

struct AppendDetail {
  std::string statement;
};
BOOST_DESCRIBE_STRUCT(AppendDetail, (), (statement))

}  // namespace

Result<AllocatorAppendResp> AllocatorAppend(const Service& s, const Context& ctx,
                                            const AllocatorAppendReq& req) {
  KORVEL_TRY(s.ready());
  if (!s.Alloc) return Fail("signer: AllocatorAppend is Korvel's instance only");
  const AllocatorState& a = *s.Alloc;
  MutexLock lock(*a.mu);

  registry::Parsed p = KORVEL_TRY(registry::ParseStatement(req.envelope));
  RegistryFold f = KORVEL_TRY(foldMirror(s, ctx));
  const auto n = static_cast<int64_t>(f.entries.size());
  auto [ref, pub] = KORVEL_TRY(instanceKey(s, ctx, kClassAllocator));
  const protocol::PublicKey key{.Alg = std::string(protocol::kAlgEd25519), .Raw = pub};

  if (p.St.type == registry::kTypeParentBlock && n == 0) {
    if (!p.SigBy(registry::kRoleAllocator, key))
      return Fail("signer: genesis needs the allocator's signature");
  } else {
    Status applied = f.state.Apply(p, n, key);
    if (!applied) return Fail(Error::Prefix("signer: refused to append", applied.error()));
  }

  std::string ts = FormatRFC3339(s.now());
  std::optional<std::string> gprev;
  if (n > 0) gprev = f.state.head.hash;

  std::optional<AllocHead> head = KORVEL_TRY(lastHead(a));
  // The entry sealed at n never reached the log (its storing failed): the
  // same statement gets that same entry again, so the log can go on.
  if (head && head->gseq == n) {
    if (std::optional<std::string> last = KORVEL_TRY(lastEntry(a))) {
      Result<registry::ParsedEntry> prior = registry::ParseEntry(*last);
      if (prior && prior->Hash == head->hash && prior->E.gseq == n && prior->E.statement == p.Hash)
        return AllocatorAppendResp{.entry = ToBytes(*last), .gseq = n, .hash = prior->Hash};
    }
  }
  if (head && head->gseq >= n)
    return Fail(fmt::format("signer: already signed gseq {} (mirror at {}): refusing to fork",
                            head->gseq, n));

  backendSigner signer(s, ctx, std::nullopt, ref, pub);
  std::string entry =
      KORVEL_TRY(registry::SealEntry(signer, n, std::move(gprev), p.Hash, p.St.org, ts));
  registry::ParsedEntry sealed = KORVEL_TRY(registry::ParseEntry(entry));
  // Recorded before anything else can fail: from here on this gseq is spent,
  // even if the answer never reaches the caller. The entry goes first, so
  // the head never names an entry the file doesn't hold.
  KORVEL_TRY(recordEntry(a, entry));
  KORVEL_TRY(recordHead(a, {.gseq = n, .hash = sealed.Hash}));

  KORVEL_TRY(s.audit(ctx, std::nullopt, "AllocatorAppend", ref, "registry-entry",
                     fmt::format("gseq {}", n), requestID(""),
                     json::RawJson{json::Marshal(AppendDetail{.statement = p.Hash})}));
  return AllocatorAppendResp{.entry = ToBytes(entry), .gseq = n, .hash = sealed.Hash};
}

}  // namespace korvel::signer
