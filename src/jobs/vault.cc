// The vault copy: every instance audit anchor and every registry entry with
// its statement, written once each to a create-only store; the position is
// a mark row in the instance audit, so each run goes on where the last
// stopped.
#include <fmt/format.h>

#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/sha256.h"
#include "core/core.h"
#include "jobs/runner.h"
#include "registry/statement.h"
#include "signer/custody/errors.h"
#include "store/db/jobs_runner.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::map<std::string, std::string>);

namespace korvel::jobs {
namespace vault {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// One run makes up to 40 reads of 500 rows for anchors and again for entries, so at most 40 * 500
// = 20,000 of either. A longer backlog is finished by later runs, going on from the mark.
constexpr int64_t kBatch = 500;
constexpr int kBatches = 40;

// The gseq default is -1 because 0 is a real entry number: the gap check wants mark + 1, which is
// then entry 0.
struct MarkJSON {
  int64_t anchor_id = 0;
  int64_t gseq = -1;
};
BOOST_DESCRIBE_STRUCT(MarkJSON, (), (anchor_id, gseq))

struct Anchor {
  int64_t id = 0;
  Time ts{};
  // A sorted map, so the heads come out in key order whatever order the row's detail had: org_b,
  // org_a is written as org_a, org_b.
  std::map<std::string, std::string> heads;
  std::string hash;
};
// The field order here is the order in the stored JSON. The store is create-only, so a change here
// affects new objects while those already written keep the old shape.
BOOST_DESCRIBE_STRUCT(Anchor, (), (id, ts, heads, hash))

struct Entry {
  int64_t gseq = 0;
  // Both parts are embedded as JSON objects, not as quoted strings.
  json::RawJson entry;
  json::RawJson statement;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (gseq, entry, statement))

// Writes one object; one already there was copied by an earlier run whose
// mark was not written, so it counts as copied.
Status Copied(const std::string& name, const Status& st) {
  if (st || Is(st.error(), signer::kErrEscrowExists)) return Ok();
  return Fail(Error::Prefix(name, st.error()));
}

}  // namespace vault

// The name follows from the row alone, so a repeated copy meets its own earlier object. Minutes
// are dropped and the id tells apart anchors of one hour: id 7 at 2026-12-14 23:59 gives
// anchor-20261214T23-7.json.
std::string VaultAnchorName(int64_t id, Time ts) {
  CivilTime c = Civil(ts);
  return fmt::format("anchor-{:04d}{:02d}{:02d}T{:02d}-{}.json", c.year, c.month, c.day, c.hour,
                     id);
}

// Padding to 12 digits makes a listing sorted by name follow gseq order.
std::string VaultEntryName(int64_t gseq) { return fmt::format("entry-{:012d}.json", gseq); }

Result<Mark> vaultMark(Env& env, const Context& ctx) {
  Mark m;
  KORVEL_TRY(env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    Result<std::string> detail = store::db::GetVaultMark(ctx, tx);
    // No mark row is the normal state before the first copy: m keeps its defaults and the copy
    // starts from the beginning. Other read errors are passed on, so a failed read can't pass for
    // a fresh start.
    if (!detail) return Is(detail.error(), store::kErrNoRows) ? Ok() : Status(Fail(detail.error()));
    vault::MarkJSON j;
    KORVEL_TRY(json::Unmarshal(*detail, &j));
    m = {.anchor_id = j.anchor_id, .gseq = j.gseq};
    return Ok();
  }));
  return m;
}

Status writeVaultMark(Env& env, const Context& ctx, const Mark& m) {
  std::string detail = json::Marshal(vault::MarkJSON{.anchor_id = m.anchor_id, .gseq = m.gseq});
  // The hash is over the text exactly as marshalled here, with anchor_id first and no spaces. The
  // column reads back with other spacing and key order, so its text doesn't hash to the same
  // value.
  Digest sum = Sha256(detail);
  Bytes hash(sum.begin(), sum.end());
  return env.core().DB->InInstance(ctx, [&](store::Tx& tx) {
    return store::db::WriteVaultMark(ctx, tx, {.detail = detail, .hash = hash});
  });
}

// anchor_id is both the start position and the result. It moves after each stored object, so when
// a later one fails the caller still has the progress up to the failure.
Status copyAnchors(Env& env, const Context& ctx, int64_t* anchor_id) {
  for (int b = 0; b < vault::kBatches; ++b) {
    std::vector<vault::Anchor> batch;
    size_t rows = 0;
    // The rows are read in one transaction and written to the vault after it has ended, so no
    // database transaction stays open during the writes.
    Status read = env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
      std::vector<store::db::VaultAnchorRow> got = KORVEL_TRY(
          store::db::ListVaultAnchors(ctx, tx, {.after = *anchor_id, .limit = vault::kBatch}));
      rows = got.size();
      // The batch lives outside the callback; clearing it means a second call would start over
      // instead of adding the rows twice.
      batch.clear();
      for (store::db::VaultAnchorRow& r : got) {
        vault::Anchor a{.id = r.id, .ts = r.ts, .hash = HexEncode(r.hash)};
        if (Status st = json::Unmarshal(r.detail, &a.heads); !st)
          return Fail(Error::Prefix(fmt::format("anchor {}", r.id), st.error()));
        batch.push_back(std::move(a));
      }
      return Ok();
    });
    if (!read) return Fail(Error::Prefix("anchors", read.error()));
    for (const vault::Anchor& a : batch) {
      const std::string name = VaultAnchorName(a.id, a.ts);
      Status st = vault::Copied(name, env.vault()->PutAudit(ctx, name, AsBytes(json::Marshal(a))));
      if (!st) return Fail(Error::Prefix("anchors", st.error()));
      *anchor_id = a.id;
    }
    // A short batch is the end of the table. If exactly 500 rows were left, one more read returns
    // none and ends the loop here.
    if (rows < static_cast<size_t>(vault::kBatch)) break;
  }
  return Ok();
}

Status copyRegistry(Env& env, const Context& ctx, int64_t* gseq) {
  for (int b = 0; b < vault::kBatches; ++b) {
    std::vector<vault::Entry> batch;
    size_t rows = 0;
    Status read = env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
      std::vector<store::db::VaultEntryRow> got = KORVEL_TRY(
          store::db::ListVaultEntries(ctx, tx, {.after = *gseq, .limit = vault::kBatch}));
      rows = got.size();
      batch.clear();
      for (store::db::VaultEntryRow& r : got) {
        // Inside this loop env is the statement envelope and hides the Env parameter; the vault
        // call further down is outside the loop and sees the Env again. Body and signatures are
        // stored apart and joined here.
        registry::StatementEnvelope env = registry::NewStatementEnvelope(
            std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
        if (Status st = json::Unmarshal(r.sigs, &env.sigs); !st)
          return Fail(Error::Prefix(fmt::format("entry {}: statement sigs", r.gseq), st.error()));
        batch.push_back({.gseq = r.gseq,
                         .entry = {std::string(r.envelope.begin(), r.envelope.end())},
                         .statement = {env.Marshal()}});
      }
      return Ok();
    });
    if (!read) return Fail(Error::Prefix("registry", read.error()));
    for (const vault::Entry& e : batch) {
      // The mark is a single number, so going past a hole would leave the missing entry uncopied
      // for good. With the mark at 1249 and the next row 1251, the check wants 1250 and stops;
      // entries before the hole are already copied and counted.
      if (e.gseq != *gseq + 1)
        return Fail(fmt::format("registry: entry {} follows {}: the log has a gap", e.gseq, *gseq));
      const std::string name = VaultEntryName(e.gseq);
      Status st =
          vault::Copied(name, env.vault()->PutRegistry(ctx, name, AsBytes(json::Marshal(e))));
      if (!st) return Fail(Error::Prefix("registry", st.error()));
      *gseq = e.gseq;
    }
    if (rows < static_cast<size_t>(vault::kBatch)) break;
  }
  return Ok();
}

Status VaultCopyJob(Env& env, const Context& ctx) {
  auto failed = [&](const Error& e) -> Status {
    Error w = Error::Prefix("vault-copy", e);
    env.alertAs(ctx, std::nullopt, "vault-copy-failed", "vault", w.text());
    return Fail(w);
  };
  Result<Mark> read = vaultMark(env, ctx);
  if (!read) return failed(Error::Prefix("read the mark", read.error()));
  Mark m = *read;
  // Neither result is looked at yet: a failed anchor copy must not hold back the registry copy,
  // and the progress of both has to reach the mark first.
  Status anchors = copyAnchors(env, ctx, &m.anchor_id);
  Status entries = copyRegistry(env, ctx, &m.gseq);
  // An unmoved mark is not written, so a run with nothing new adds no audit row. If the write
  // itself fails, the next run repeats the copies and finds the objects already there.
  if (m != *read) {
    if (Status st = writeVaultMark(env, ctx, m); !st)
      return failed(Error::Wrapped(fmt::format("write the mark at {{Anchor:{} Gseq:{}}}: {}",
                                               m.anchor_id, m.gseq, st.error().text()),
                                   st.error()));
  }
  std::vector<Error> errs;
  if (!anchors) errs.push_back(anchors.error());
  if (!entries) errs.push_back(entries.error());
  if (errs.empty()) return Ok();
  // A single error is passed on as it is; two are joined into one, so a run raises one alarm with
  // both texts.
  return failed(errs.size() == 1 ? errs[0] : Error::Join(std::move(errs)));
}

}  // namespace korvel::jobs
