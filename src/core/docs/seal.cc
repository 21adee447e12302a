/*
 * Seals a snapshot's rendered documents into envelopes, skipping each one whose content
 * fingerprint the machine already holds. For the others, a transaction in the org settles the
 * generation and apply mode, then the body is built and signed. The generation is recorded before
 * the signing, so if that fails, a retry with the same content finds its row and reuses the
 * number.
 */
#include "core/docs/seal.h"

#include <algorithm>
#include <chrono>

#include "base/doc_kind.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/render/snapshot.h"
#include "protocol/documents.h"
#include "signer/rpc/controller_signer.h"
#include "store/conn.h"
#include "store/db/docs_gens.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace seal {

// The kinds a machine reports holding, in the order of its Have record.
constexpr DocKind kHaveKinds[] = {DocKind::kCert,      DocKind::kConfig, DocKind::kNames,
                                  DocKind::kNft,       DocKind::kTls,    DocKind::kSplashTls,
                                  DocKind::kPlacement, DocKind::kNode,   DocKind::kNat64};

}  // namespace seal

protocol::Doc docBody(const Snapshot& snap, const Rendered& d, int64_t gen, std::string fp,
                      Time now) {
  return protocol::Doc{
      .pv = 1,
      .kind = Text(d.Kind),
      .org = snap.Org.id,
      .dev = snap.Device.id,
      .gen = gen,
      .fp = std::move(fp),
      .issued_at = FormatRFC3339(now),
      .media = d.Media,
      .content = B64UrlEncode(d.Content),
      .apply = d.Apply,
      .proofs = d.Proofs,
      .partner_ttl_s = std::chrono::duration_cast<std::chrono::seconds>(d.PartnerTTL).count(),
      .crit = d.Crit,
      .placement = d.Kind == DocKind::kPlacement ? 1 : 0,
  };
}

std::map<std::string, std::string> haveByKind(const protocol::Have& have) {
  std::map<std::string, std::string> out;
  // A kind with an empty fingerprint is left out and so counts as not held.
  for (DocKind k : seal::kHaveKinds)
    if (std::string fp = have.FP(k); !fp.empty()) out.emplace(Text(k), std::move(fp));
  return out;
}

// doc is also an output: its Apply may be changed, so the body must be built from it afterwards.
Result<int64_t> docGeneration(const Context& ctx, store::Tx& tx, const Snapshot& snap,
                              std::string_view fp, Rendered& doc) {
  const db::GetDocGenParams key{tx.Org(), snap.Device.id, Text(doc.Kind)};
  Result<db::DocGenFullRow> row = db::GetDocGenFull(ctx, tx, key);
  // No row just means a first issue; any other error ends the call.
  if (!row && !Is(row.error(), store::kErrNoRows)) return Fail(row.error());
  if (row && row->fp == fp) {
    // Issued already (the machine hasn't applied it yet): the same
    // generation and apply mode again.
    doc.Apply = row->apply;
    return row->gen;
  }
  // Has to run before SetDocGenIssued replaces the stored own_cas, since it compares the CAs of
  // the last issue with the new ones. A first issue keeps the Apply it was rendered with.
  if (row && doc.Kind == DocKind::kConfig) doc.Apply = protocol::ApplyFor(row->own_cas, doc.OwnCAs);
  Result<int64_t> gen =
      db::UpsertDocGen(ctx, tx, {key.org_id, key.device_id, key.kind, std::string(fp)});
  if (!gen) return Fail(gen.error());
  Result<int64_t> set =
      db::SetDocGenIssued(ctx, tx, {tx.Org(), key.device_id, key.kind, doc.OwnCAs, doc.Apply});
  if (!set) return Fail(set.error());
  return *gen;
}

Result<std::vector<Bytes>> sealDocsFor(Core& c, const Context& ctx, const Snapshot& snap,
                                       const std::map<std::string, std::string>& applied) {
  std::vector<Bytes> out;
  for (const Rendered& rendered : snap.Docs) {
    std::string fp = protocol::ContentFP(rendered.Content);
    auto held = applied.find(Text(rendered.Kind));
    if (held != applied.end() && held->second == fp) continue;

    // A copy, because docGeneration may change Apply and the snapshot is const.
    Rendered d = rendered;
    int64_t gen = 0;
    KORVEL_TRY(c.DB->InOrg(ctx, snap.Org.id, [&](store::Tx& tx) -> Status {
      gen = KORVEL_TRY(docGeneration(ctx, tx, snap, fp, d));
      return Ok();
    }));
    // fp is moved only here, after its last other use in the transaction.
    protocol::Doc doc = docBody(snap, d, gen, std::move(fp), Clock(c));
    std::string body = json::Marshal(doc);
    protocol::Envelope env = KORVEL_TRY(CtlSigner(c).Seal(ctx, "doc", AsBytes(body)));
    out.push_back(ToBytes(env.Marshal()));
  }
  return out;
}

Result<std::vector<Bytes>> SealDocs(Core& c, const Context& ctx, const Snapshot& snap,
                                    const protocol::Have& have) {
  return sealDocsFor(c, ctx, snap, haveByKind(have));
}

}  // namespace korvel::core
