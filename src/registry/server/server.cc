/*
 * Answers the registry's HTTP routes and takes new statements into its log. A posted body goes
 * through readBody and Submit to cosignAppend, which has the signer co-sign and seal it and then
 * stores the result; Reserve builds its own statement and joins that path at cosignAppend.
 * Checkpoint, entry and statement reads go straight to the store, while org lookups need the
 * folded state. That state is the only thing methods here change on the server, and it sits behind
 * a mutex; the configuration fields are read without a lock. Admission checks fold the log afresh
 * instead of using the cached state.
 */
#include "registry/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/retry.h"
#include "base/timefmt.h"
#include "net/router.h"
#include "protocol/strict_json.h"
#include "registry/entry.h"
#include "registry/payloads.h"
#include "registry/rules.h"
#include "registry/statement.h"
#include "registry/stored.h"
#include "signer/rpc/controller_signer.h"
#include "store/conn.h"
#include "store/db/registry.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::registry::server::OrgLookup);
KORVEL_JSON_LOCAL(korvel::signer::AllocatorAppendReq);
KORVEL_JSON_LOCAL(korvel::signer::AllocatorAppendResp);
KORVEL_JSON_LOCAL(korvel::signer::AllocatorCosignReq);
KORVEL_JSON_LOCAL(std::optional<std::vector<korvel::registry::Sig>>);

namespace korvel::registry::server {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Step of readBody's copy. The size is checked after each step, so the copy never runs past
// kMaxBody by more than one piece.
constexpr size_t kPiece = 4096;
// Doubles as the default page size and the upper bound in pageOf.
constexpr int32_t kMaxPage = 1000;
// Storing a sealed entry is tried this often before the submit fails; a
// later submit of the same statement gets the same entry from the signer.
constexpr int kStoreAttempts = 3;
// 50 ms before the second attempt, 100 ms before the third.
constexpr Backoff kStoreBackoff{.first = std::chrono::milliseconds(50)};

// Shared by readBody and ServerOptions, so an oversized body gets the same text whichever of the
// two turns it away.
const Error kErrBodyTooLarge = NewError("body too large");

net::Response jsonAnswer(int status, const std::string& body) {
  return net::MakeResponse(status, "application/json", body + "\n");
}

struct errorBody {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(errorBody, (), (error))

net::Response errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, json::Marshal(errorBody{.error = std::string(message)}));
}

// An empty list is written as null.
std::optional<std::vector<json::RawJson>> embedded(const std::vector<std::string>& docs) {
  if (docs.empty()) return std::nullopt;
  std::vector<json::RawJson> out;
  out.reserve(docs.size());
  // Each text goes in as raw JSON, not as a quoted string, so it has to be valid JSON already.
  for (const std::string& d : docs) out.push_back({d});
  return out;
}

struct checkpointAnswer {
  json::RawJson entry;
  std::optional<std::vector<json::RawJson>> delegations;
  std::optional<std::vector<json::RawJson>> rollovers;
};
BOOST_DESCRIBE_STRUCT(checkpointAnswer, (), (entry, delegations, rollovers))

struct entriesAnswer {
  std::optional<std::vector<json::RawJson>> entries;
  std::optional<std::vector<json::RawJson>> delegations;
  std::optional<std::vector<json::RawJson>> rollovers;
};
BOOST_DESCRIBE_STRUCT(entriesAnswer, (), (entries, delegations, rollovers))

template <class T>
std::optional<T> decimal(std::string_view s) {
  // The whole text must be a number that fits T: "12" gives 12, while "", "12x", "+12", " 12" and
  // an overflowing value give nullopt. A leading minus is accepted for signed types, so callers
  // check the range themselves.
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// from: a bad or negative value reads from 0; limit: 1..1000, else 1000.
std::pair<int64_t, int32_t> pageOf(const net::Request& r) {
  int64_t from = 0;
  if (auto f = net::QueryParam(r, "from"))
    if (auto v = decimal<int64_t>(*f); v && *v > 0) from = *v;
  // Parsed as 64 bits and narrowed only after the range check, so a huge value can't wrap into
  // range. An out-of-range limit isn't clamped to the nearer end: 0 and 5000 both give 1000.
  int32_t limit = kMaxPage;
  if (auto l = net::QueryParam(r, "limit"))
    if (auto v = decimal<int64_t>(*l); v && *v >= 1 && *v <= kMaxPage)
      limit = static_cast<int32_t>(*v);
  return {from, limit};
}

// Packs eight random bytes into one integer, first byte highest, so all 64 bits are random and a
// caller can mask off as many low bits as it needs.
uint64_t draw() {
  Bytes r = RandomBytes(8);
  uint64_t v = 0;
  for (uint8_t c : r) v = (v << 8) | c;
  return v;
}

// The /48 with this index inside the masked block.
IPPrefix nth48(const IPPrefix& block, uint64_t index) {
  // Needs a masked block and an index below 2^(48 - len). For a /32 and index 0x1234, byte 5
  // becomes 0x34 and byte 4 becomes 0x12; the loop then ends because the index is used up, and
  // bytes 0..3 keep the block's prefix.
  std::array<uint8_t, 16> b = block.Addr().As16();
  // The index occupies bits len..47, so adding it never carries past the
  // block's own bits: or it into bytes 0..5 from the right.
  for (int i = 5; i >= 0 && index != 0; --i, index >>= 8)
    b[i] |= static_cast<uint8_t>(index & 0xff);
  return IPPrefix(IPAddr::V6(b), 48);
}

}  // namespace

net::ServerOptions ServerOptions(net::ServerOptions base) {
  base.max_body_bytes = kMaxBody + 1;
  // Built once here, with the same status and text the submit route gives when readBody fails.
  base.over_limit_response = errorAnswer(400, kErrBodyTooLarge.text());
  return base;
}

Result<std::string> readBody(const net::Request& r) {
  std::string out;
  for (size_t at = 0; at < r.body.size(); at += kPiece) {
    // append stops at the end of the body, so the last piece may be short. An empty body skips the
    // loop and returns an empty string; a body of exactly kMaxBody passes, as the test is strictly
    // greater.
    out.append(r.body, at, kPiece);
    if (out.size() > kMaxBody) return Fail(kErrBodyTooLarge);
  }
  return out;
}

// Only proposes: nothing is recorded, so two calls on the same state may return the same prefix.
Result<IPPrefix> ProposeAllocation(const State& s) {
  for (const ParentBlock& pb : s.parent_blocks) {
    // Blocks that aren't IPv6, or are narrower than a /48, can't hold a candidate and are passed
    // over.
    if (!pb.prefix.Addr().Is6() || pb.prefix.Bits() > 48) continue;
    const IPPrefix block = pb.prefix.Masked();
    const int bits = 48 - block.Bits();
    // Keeps the bits between the block's length and 48. A /32 leaves 16 bits, so the mask is
    // 0xffff; a /48 leaves none, so the mask is 0 and each draw yields the block itself.
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    // The block is sampled, not scanned: after 4096 draws, repeats included, the search moves on
    // to the next parent block.
    for (int i = 0; i < 4096; ++i) {
      IPPrefix candidate = nth48(block, draw() & mask);
      // Allocations are looked up by the prefix's text, so this finds only keys spelled as
      // String() spells them.
      if (s.allocated.contains(candidate.String())) continue;
      // Overlap, not equality: a reserved range may be wider or narrower than the candidate, and
      // either rules it out.
      if (std::any_of(pb.reserved.begin(), pb.reserved.end(),
                      [&](const IPPrefix& r) { return r.Overlaps(candidate); }))
        continue;
      return candidate;
    }
  }
  return Fail("registry: no free /48 in any parent block");
}

// Joins the zone settings that feed the fold into one comparable text: domain "d" with history "a"
// and "b" gives "d|a,b". folded compares it, so a state folded under other zone settings isn't
// reused.
std::string Server::zoneKey() const {
  std::string key = ZoneDomain + "|";
  for (size_t i = 0; i < ZoneHistory.size(); ++i) {
    if (i > 0) key += ",";
    key += ZoneHistory[i];
  }
  return key;
}

Result<Input> Server::input(const Context& ctx) const {
  Input in{.Root = Root,
           .Rollovers = Rollovers,
           .Delegations = Delegations,
           .ZoneDomain = ZoneDomain,
           .ZoneHistory = ZoneHistory};
  // Both lists are read in one transaction, and a failure of either fails the whole input.
  KORVEL_TRY(Store->InInstance(ctx, [&](store::Tx& tx) -> Status {
    auto entries = KORVEL_TRY(store::db::ListRegistryEntries(ctx, tx));
    in.Entries.reserve(entries.size());
    for (auto& e : entries) in.Entries.emplace_back(AsText(e.envelope));
    auto statements = KORVEL_TRY(store::db::ListRegistryStatements(ctx, tx));
    // The key is computed from the body just read, not taken from a stored hash, so an entry finds
    // its statement only when the body really hashes to the name the entry gives.
    for (const auto& s : statements)
      in.Statements[Hash(s.body)] = StoredStatementEnvelope(s.body, AsText(s.sigs));
    return Ok();
  }));
  return in;
}

Result<State> Server::Fold(const Context& ctx) const {
  Input in = KORVEL_TRY(input(ctx));
  // The default state has an empty head hash, which Submit and Reserve test to learn that there is
  // no genesis yet.
  if (in.Entries.empty()) return State{};
  return registry::Fold(in);
}

Result<std::shared_ptr<const State>> Server::folded(const Context& ctx) const {
  // Held across the database read and the fold, so callers arriving together wait for one fold and
  // then share its result instead of each folding the log.
  MutexLock lock(cache_.mu);
  store::db::GetRegistryHeadRow head;
  Status read = Store->InInstance(ctx, [&](store::Tx& tx) -> Status {
    head = KORVEL_TRY(store::db::GetRegistryHead(ctx, tx));
    return Ok();
  });
  if (!read) {
    // An empty log yields a fresh empty state and leaves the cache untouched.
    if (Is(read.error(), store::kErrNoRows)) return std::make_shared<const State>();
    return Fail(read.error());
  }
  const std::string zones = zoneKey();
  // The envelope bytes are compared as well as the number, so a different entry at the same gseq
  // also forces a new fold.
  if (cache_.st && cache_.gseq == head.gseq && cache_.head == head.envelope &&
      cache_.zones == zones)
    return cache_.st;
  auto st = std::make_shared<const State>(KORVEL_TRY(Fold(ctx)));
  // The fold reads the log in a later transaction than the head. If the head was 7 and the fold
  // reached 8, the state is returned but not cached, since it would be filed under entry 7's
  // envelope; the next call reads 8 and folds again.
  if (st->head.gseq == head.gseq) {
    cache_.gseq = head.gseq;
    cache_.head = std::move(head.envelope);
    cache_.zones = zones;
    cache_.st = st;
  }
  return st;
}

Result<signer::AllocatorAppendResp> Server::cosignAppend(const Context& ctx,
                                                         std::string_view envelope) const {
  signer::EnvelopeResp cosigned;
  // Co-signing comes first because the append seals the envelope the signer hands back, not the
  // one submitted.
  KORVEL_TRY(Signer->Call(ctx, "AllocatorCosign",
                          signer::AllocatorCosignReq{.envelope = ToBytes(envelope)}, &cosigned));
  signer::AllocatorAppendResp appended;
  KORVEL_TRY(Signer->Call(ctx, "AllocatorAppend",
                          signer::AllocatorAppendReq{.envelope = cosigned.envelope}, &appended));
  // The rows are built from the signer's answers: the signatures are those on the co-signed
  // envelope, while gseq, gprev and the time come from the sealed entry.
  Parsed p = KORVEL_TRY(ParseStatement(cosigned.envelope));
  ParsedEntry e = KORVEL_TRY(ParseEntry(appended.entry));
  const std::string sigs = json::Marshal(p.Env.sigs);
  // A statement without a predecessor keeps this unset, as does an entry without gprev below,
  // instead of storing an empty hash.
  std::optional<Bytes> oprev;
  if (p.St.oprev) oprev = HashBytes(*p.St.oprev);
  std::optional<Bytes> gprev;
  if (e.E.gprev) gprev = HashBytes(*e.E.gprev);
  const Time ts = KORVEL_TRY(ParseRFC3339(e.E.ts));
  const store::db::InsertRegistryStatementParams statement{.hash = HashBytes(p.Hash),
                                                           .org_id = NamedOrg(p.St.org),
                                                           .type = p.St.type,
                                                           .oseq = p.St.oseq,
                                                           .oprev = std::move(oprev),
                                                           .body = p.Body,
                                                           .sigs = {sigs}};
  const store::db::InsertRegistryEntryParams entry{.gseq = e.E.gseq,
                                                   .gprev = std::move(gprev),
                                                   .statement_hash = HashBytes(e.E.statement),
                                                   .ts = ts,
                                                   .envelope = appended.entry,
                                                   .allocator_sig = HashBytes(e.Env.s)};
  // The wait is the context's: a cancel during it ends the submit with
  // the last failure rather than trying once more.
  Status stored;
  Retry retry(ctx, kStoreBackoff, kStoreAttempts);
  // Runs at least once. A success ends the loop before Next is asked, and an error from Next
  // counts as no further attempt.
  do {
    // The entry refers to the statement by hash, so the statement goes in first; sharing a
    // transaction, neither is kept without the other.
    stored = Store->InInstance(ctx, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(store::db::InsertRegistryStatement(ctx, tx, statement));
      return store::db::InsertRegistryEntry(ctx, tx, entry);
    });
  } while (!stored && retry.Next().value_or(false));
  if (!stored) return Fail(stored.error());
  return appended;
}

Result<signer::AllocatorAppendResp> Server::Submit(const Context& ctx,
                                                   std::string_view envelope) const {
  // Parsed here only to choose and run the checks; cosignAppend gets the envelope as submitted. A
  // type with no branch below goes to the signer without a further check here.
  Parsed p = KORVEL_TRY(ParseStatement(envelope));
  const std::string& type = p.St.type;
  if (type == kTypeReserve)
    return Fail(
        "registry: a reserve statement isn't submitted here: the instance operator appends it "
        "(korvel instance registry-reserve)");
  if (type == kTypeParentBlock) {
    // Any existing head, whatever its type, rules out another parent-block statement.
    State st = KORVEL_TRY(Fold(ctx));
    if (!st.head.hash.empty()) return Fail("registry: parent-block is genesis only");
  } else if (type == kTypeNATAllocation) {
    if (!NATAllocations)
      return Fail(
          "registry: nat-allocation statements are off on this registry until agent and mobile "
          "ship a registry fold that knows them (registry.nat_allocations)");
  } else if (type == kTypeOrg) {
    OrgPayload pl;
    // A payload that doesn't decode isn't refused at this point. The handle is cleared so that the
    // checks below don't judge a partly decoded one.
    if (!protocol::DecodeStrict(p.St.payload.text, kLimit, &pl)) pl.handle.clear();
    if (ReservedHandle(pl.handle))
      return Fail(fmt::format("registry: handle {} is reserved", Quote(pl.handle)));
    // A plain prefix test, so "korvelx" is caught as well as "korvel"; only an exact match in
    // OwnHandles lets such a handle through.
    if (pl.handle.starts_with("korvel") &&
        std::find(OwnHandles.begin(), OwnHandles.end(), pl.handle) == OwnHandles.end())
      return Fail(
          fmt::format("registry: handle {} is in Korvel's namespace and isn't one of its own "
                      "(registry.own_handles)",
                      Quote(pl.handle)));
  } else if (type == kTypeZone) {
    ZonePayload pl;
    // Unlike an org payload, one that doesn't decode ends the submit here, because CheckZone needs
    // the decoded zone.
    if (Status st = protocol::DecodeStrict(p.St.payload.text, kLimit, &pl); !st)
      return Fail(Error::Prefix("registry: zone payload", st.error()));
    if (ZoneDomain.empty())
      return Fail("registry: no org-zone domain is configured: zone statements are refused");
    State st = KORVEL_TRY(Fold(ctx));
    if (Status z = st.CheckZone(p.St.org, pl.zone); !z)
      return Fail(Error::Prefix("registry", z.error()));
  }
  return cosignAppend(ctx, envelope);
}

Result<ReserveResult> Server::Reserve(const Context& ctx, const IPPrefix& prefix,
                                      std::string_view purpose, bool dry_run) const {
  State st = KORVEL_TRY(Fold(ctx));
  if (st.head.hash.empty() || st.korvel_last.empty())
    return Fail("registry: no genesis yet: nothing to reserve in");
  // Continues the operator org's own chain: if its last statement had oseq 5, this one gets 6 and
  // names that statement's hash as oprev.
  Statement s{.type = std::string(kTypeReserve),
              .org = std::string(kOperatorOrg),
              .oseq = st.korvel_oseq + 1,
              .oprev = st.korvel_last,
              .ts = FormatRFC3339(Now()),
              .payload = {json::Marshal(
                  Reserved{.prefix = prefix.String(), .purpose = std::string(purpose)})}};
  const std::string body = NewStatementBody(std::move(s));
  const std::string envelope = NewStatementEnvelope(body).Marshal();
  Parsed p = KORVEL_TRY(ParseStatement(envelope));
  // A rehearsal on this call's own copy of the state, at the next gseq. It runs for a dry run too,
  // so a refusal shows up before the signer is asked for anything.
  if (Status tried = st.Apply(p, st.head.gseq + 1, std::nullopt); !tried)
    return Fail(Error::Prefix("registry: reserve refused", tried.error()));
  // Statement and hash are filled in either way; appended stays unset on a dry run and is then
  // left out of the JSON.
  ReserveResult out{.statement = {body}, .hash = p.Hash, .dry_run = dry_run};
  // Calls cosignAppend directly, since Submit refuses the reserve type.
  if (!dry_run) out.appended = KORVEL_TRY(cosignAppend(ctx, envelope));
  return out;
}

net::Handler Server::Handler() const {
  net::Router router;
  // The handlers keep this bare pointer, so the server must outlive the returned handler and must
  // not be moved while it is in use.
  const Server* self = this;
  (void)router.Handle("GET /v1/registry/checkpoint", [self](const net::Request& r) {
    store::db::GetRegistryHeadRow head;
    Status read = self->Store->InInstance(r.ctx, [&](store::Tx& tx) -> Status {
      head = KORVEL_TRY(store::db::GetRegistryHead(r.ctx, tx));
      return Ok();
    });
    if (!read) {
      // An empty log has no head; a failing database isn't an empty log.
      if (Is(read.error(), store::kErrNoRows)) return errorAnswer(404, "no entries");
      return errorAnswer(500, read.error().text());
    }
    return jsonAnswer(200,
                      json::Marshal(checkpointAnswer{.entry = {std::string(AsText(head.envelope))},
                                                     .delegations = embedded(self->Delegations),
                                                     .rollovers = embedded(self->Rollovers)}));
  });
  (void)router.Handle("GET /v1/registry/entries", [self](const net::Request& r) {
    // A bad from or limit isn't an error: pageOf replaces it with a default. A page without rows
    // answers 200 with entries null.
    auto [from, limit] = pageOf(r);
    std::vector<std::string> entries;
    Status read = self->Store->InInstance(r.ctx, [&](store::Tx& tx) -> Status {
      auto rows =
          KORVEL_TRY(store::db::ListRegistryEntriesFrom(r.ctx, tx, {.gseq = from, .limit = limit}));
      for (auto& row : rows) entries.emplace_back(AsText(row.envelope));
      return Ok();
    });
    if (!read) return errorAnswer(500, read.error().text());
    return jsonAnswer(200, json::Marshal(entriesAnswer{.entries = embedded(entries),
                                                       .delegations = embedded(self->Delegations),
                                                       .rollovers = embedded(self->Rollovers)}));
  });
  (void)router.Handle("GET /v1/registry/statements/{hash}", [self](const net::Request& r,
                                                                   const net::PathValues& v) {
    const std::string hash = v.Get("hash");
    // Text that can't be decoded can't name a statement, so it gets the same 404 as an unknown
    // hash, without a database read.
    std::optional<Bytes> key = B64UrlDecode(hash);
    if (!key) return errorAnswer(404, "no such statement");
    store::db::GetRegistryStatementRow row;
    Status read = self->Store->InInstance(r.ctx, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(store::db::GetRegistryStatement(r.ctx, tx, *key));
      return Ok();
    });
    if (!read) {
      if (Is(read.error(), store::kErrNoRows)) return errorAnswer(404, "no such statement");
      return errorAnswer(500, read.error().text());
    }
    // Only the hash as written names the statement: a padded or otherwise
    // re-spelled one, or a stored body that doesn't hash to it, is unknown.
    if (Hash(row.body) != hash) return errorAnswer(404, "no such statement");
    // Sent without jsonAnswer, so no newline is added after the envelope.
    return net::MakeResponse(200, "application/json",
                             StoredStatementEnvelope(row.body, AsText(row.sigs)));
  });
  (void)router.Handle(
      "GET /v1/registry/orgs/{handle}", [self](const net::Request& r, const net::PathValues& v) {
        Result<std::shared_ptr<const State>> st = self->folded(r.ctx);
        if (!st) return errorAnswer(500, st.error().text());
        // Two steps: the handle gives an org's id, and the id gives its state. A miss at either
        // one is a 404.
        auto h = (*st)->handles.find(v.Get("handle"));
        if (h == (*st)->handles.end()) return errorAnswer(404, "no such org");
        const OrgState* org = (*st)->Org(h->second);
        if (org == nullptr) return errorAnswer(404, "no such org");
        // Org and head come from one folded state, so the head returned is the one at which the
        // org looked like this, even if the log has grown since.
        OrgLookup out{.org = *org, .head = (*st)->head, .delegations = embedded(self->Delegations)};
        // A plain list, unlike delegations: when empty it is left out of the answer instead of
        // being written as null.
        for (const std::string& d : self->Rollovers) out.rollovers.push_back({d});
        return jsonAnswer(200, json::Marshal(out));
      });
  (void)router.Handle("POST /v1/registry/statements", [self](const net::Request& r) {
    Result<std::string> body = readBody(r);
    if (!body) return errorAnswer(400, body.error().text());
    Result<signer::AllocatorAppendResp> appended = self->Submit(r.ctx, *body);
    if (!appended) return errorAnswer(422, appended.error().text());
    return jsonAnswer(200, json::Marshal(*appended));
  });
  return router.AsHandler();
}

}  // namespace korvel::registry::server
