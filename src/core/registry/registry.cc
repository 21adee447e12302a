/*
 * Keeps a local copy of the registry's log and answers from it. SyncRegistry reads the held copy
 * through RegistryInput, fetches what follows, folds old and new together and hands the page to
 * storePage only if the fold succeeds. RegistryState folds the stored copy again for readers and
 * caches the result, while CAProof builds from the raw input. Entries and statements live in the
 * database, but rollovers and delegations live in the RegistryConfig under its mutex, so a fold
 * input always joins the two sources.
 */
#include "core/registry/registry.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "core/config/registry_config.h"
#include "core/service/errors.h"
#include "net/client.h"
#include "protocol/rollover.h"
#include "registry/entry.h"
#include "registry/proof.h"
#include "registry/statement.h"
#include "registry/stored.h"
#include "store/db/registry.h"
#include "store/db/registry_held.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::optional<std::vector<korvel::registry::Sig>>);

namespace korvel::core {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Applies only to a client made for a single call; a configured client keeps its own settings.
constexpr std::chrono::milliseconds kDefaultTimeout{30'000};

// The page of the log the registry serves after the entries held.
struct entriesPage {
  std::vector<json::RawJson> entries;
  std::vector<json::RawJson> delegations;
  std::vector<json::RawJson> rollovers;
};
BOOST_DESCRIBE_STRUCT(entriesPage, (), (entries, delegations, rollovers))

std::vector<std::string> texts(const std::vector<Bytes>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Bytes& b : list) out.emplace_back(AsText(b));
  return out;
}

std::vector<Bytes> bytesOf(const std::vector<std::string>& list) {
  std::vector<Bytes> out;
  out.reserve(list.size());
  for (const std::string& s : list) out.push_back(ToBytes(s));
  return out;
}

std::vector<std::string> texts(const std::vector<json::RawJson>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const json::RawJson& r : list) out.push_back(r.text);
  return out;
}

using registry::HashBytes;

// The request paths here begin with a slash, so all trailing slashes are dropped from the base;
// one ending in "//" loses both.
std::string trimmedURL(const RegistryConfig& cfg) {
  std::string url = cfg.URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The configured client, or one made for this call.
std::shared_ptr<const net::HttpClient> clientOf(const RegistryConfig& cfg) {
  if (cfg.HTTP) return cfg.HTTP;
  return std::make_shared<const net::HttpClient>(net::ClientOptions{.timeout = kDefaultTimeout});
}

// The pointer is borrowed from the Core, which keeps ownership. Settings without a URL pass
// Configured but are still refused here, since reading the held copy needs no URL and fetching
// does.
Result<RegistryConfig*> withURL(Core& c) {
  KORVEL_TRY(c.Registry->Configured());
  if (c.Registry->URL.empty()) return Fail(kErrNoRegistry);
  return c.Registry.get();
}

// One served entry with its statement, verified by form.
struct fetched {
  registry::ParsedEntry entry;
  registry::Parsed statement;
};

// Writes a page that has already been verified; it does no checking of its own. All rows go into
// one transaction, so an error on any entry keeps the whole page out.
Status storePage(Core& c, const Context& ctx, const std::vector<fetched>& page,
                 const std::vector<std::string>& delegations,
                 const std::vector<std::string>& rollovers) {
  return c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    for (const fetched& f : page) {
      const registry::Statement& st = f.statement.St;
      // The first link of a chain has no predecessor, so oprev, like gprev below, stays unset
      // instead of becoming empty bytes.
      std::optional<Bytes> oprev;
      if (st.oprev) oprev = HashBytes(*st.oprev);
      KORVEL_TRY(store::db::InsertRegistryStatementIfAbsent(
          ctx, tx,
          {.hash = HashBytes(f.statement.Hash),
           .org_id = NamedOrg(st.org),
           .type = st.type,
           .oseq = st.oseq,
           .oprev = std::move(oprev),
           .body = f.statement.Body,
           .sigs = {json::Marshal(f.statement.Env.sigs)}}));
      const registry::Entry& e = f.entry.E;
      std::optional<Bytes> gprev;
      if (e.gprev) gprev = HashBytes(*e.gprev);
      Time ts = KORVEL_TRY(ParseRFC3339(e.ts));
      KORVEL_TRY(
          store::db::InsertRegistryEntryIfAbsent(ctx, tx,
                                                 {.gseq = e.gseq,
                                                  .gprev = std::move(gprev),
                                                  .statement_hash = HashBytes(e.statement),
                                                  .ts = ts,
                                                  .envelope = ToBytes(f.entry.Raw),
                                                  .allocator_sig = HashBytes(f.entry.Env.s)}));
    }
    RegistryConfig* cfg = c.Registry.get();
    // The lists in memory change only once the rows are committed, so a failed transaction leaves
    // the old delegations beside the old entries. The lambda holds its own copies of both lists.
    tx.AfterCommit([cfg, delegations, rollovers](const Context&) -> Status {
      MutexLock lock(cfg->mu);
      cfg->Delegations = bytesOf(delegations);
      cfg->Rollovers = bytesOf(rollovers);
      return Ok();
    });
    return Ok();
  });
}

}  // namespace

Result<registry::Input> RegistryInput(Core& c, const Context& ctx) {
  KORVEL_TRY(c.Registry->Configured());
  RegistryConfig& cfg = *c.Registry;
  registry::Input in;
  {
    // The lock covers only the copying of the config's lists and is released before the database
    // is read. Callers must not hold mu, because this function takes it and std::mutex cannot be
    // locked twice by one thread.
    MutexLock lock(cfg.mu);
    in.Root = cfg.Root;
    in.Rollovers = texts(cfg.Rollovers);
    in.Delegations = texts(cfg.Delegations);
  }
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    auto entries = KORVEL_TRY(store::db::ListRegistryEntries(ctx, tx));
    in.Entries.reserve(entries.size());
    for (auto& e : entries) in.Entries.emplace_back(AsText(e.envelope));
    auto statements = KORVEL_TRY(store::db::ListRegistryStatements(ctx, tx));
    for (const auto& s : statements)
      in.Statements[registry::Hash(s.body)] =
          registry::StoredStatementEnvelope(s.body, AsText(s.sigs));
    return Ok();
  }));
  return in;
}

Result<std::shared_ptr<const registry::State>> RegistryState(Core& c, const Context& ctx) {
  KORVEL_TRY(c.Registry->Configured());
  // The held log only grows: while its count is the cached fold's, the
  // cache stands, and the whole copy is read only to fold anew.
  int64_t held = 0;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    held = KORVEL_TRY(store::db::CountRegistryEntries(ctx, tx));
    return Ok();
  }));
  {
    MutexLock lock(c.Registry->mu);
    if (c.Registry->state && c.Registry->folded_at == held) return c.Registry->state;
  }
  // Must run before the lock below is taken, since RegistryInput locks the same mutex.
  registry::Input in = KORVEL_TRY(RegistryInput(c, ctx));
  RegistryConfig& cfg = *c.Registry;
  // The cache is keyed by the entries actually read, not by the earlier count: if 5 were counted
  // and a sync added 3 before the read, the state is folded from 8 and folded_at becomes 8.
  const auto n = static_cast<int64_t>(in.Entries.size());
  // The fold runs under the lock: one fold at a time, and a caller that
  // waited finds the state folded for its count.
  MutexLock lock(cfg.mu);
  if (cfg.state && cfg.folded_at == n) return cfg.state;
  if (n == 0) return std::make_shared<const registry::State>();
  registry::State s = KORVEL_TRY(registry::Fold(in));
  cfg.state = std::make_shared<const registry::State>(std::move(s));
  cfg.folded_at = n;
  return cfg.state;
}

Result<std::string> CAProof(Core& c, const Context& ctx, const OrgID& org,
                            std::string_view ca_sha) {
  // The cached state is not used, because the proof is built from the entries and statements
  // themselves; each call therefore reads the whole held copy.
  registry::Input in = KORVEL_TRY(RegistryInput(c, ctx));
  registry::CAProof proof = KORVEL_TRY(registry::BuildCAProof(org, ca_sha, in));
  return json::Marshal(proof);
}

Status registryGet(Core& c, const Context& ctx, std::string_view path, std::string* raw) {
  RegistryConfig* cfg = KORVEL_TRY(withURL(c));
  net::ClientRequest req{.method = "GET",
                         .path = trimmedURL(*cfg) + std::string(path),
                         .read_at_most = kRegistryReadLimit};
  Result<net::Response> resp = clientOf(*cfg)->Do(ctx, req);
  // A transport failure gets the registry prefix here, while an HTTP error below also names the
  // path and carries the answer's body.
  if (!resp) return Fail(Error::Prefix("registry", resp.error()));
  if (resp->status != 200)
    return Fail(fmt::format("registry {}: HTTP {}: {}", path, resp->status, resp->body));
  *raw = std::move(resp->body);
  return Ok();
}

Result<int64_t> SyncRegistry(Core& c, const Context& ctx) {
  RegistryConfig* cfg = KORVEL_TRY(withURL(c));
  registry::Input in = KORVEL_TRY(RegistryInput(c, ctx));
  // The number of entries held doubles as the position to fetch from. One call asks for one page,
  // so an instance 2500 entries behind needs three calls, adding 1000, 1000 and 500.
  const size_t held = in.Entries.size();

  entriesPage page;
  KORVEL_TRY(registryGet(
      c, ctx, fmt::format("/v1/registry/entries?from={}&limit={}", held, kRegistryPage), &page));

  if (!page.rollovers.empty()) {
    std::vector<std::string> served = texts(page.rollovers);
    // The served list must continue the held one, so a registry cannot drop or swap a rollover
    // already accepted; the chain is then checked from the configured root.
    if (!protocol::ExtendsRollovers(in.Rollovers, served))
      return Fail("registry: the served root rollovers don't extend the ones held: refusing them");
    if (Result<protocol::RootChain> chain = protocol::NewRootChain(in.Root, served); !chain)
      return Fail(Error::Prefix("registry: the served root rollovers", chain.error()));
    // An extension of equal length is the same list, so only a longer one is kept. It is saved at
    // once, since it was checked against the root and does not depend on the entries that follow.
    if (served.size() > in.Rollovers.size()) {
      MutexLock lock(cfg->mu);
      cfg->Rollovers = bytesOf(served);
      in.Rollovers = std::move(served);
    }
  }
  // With no new entries the page's delegations are not taken over; they are replaced only together
  // with stored entries.
  if (page.entries.empty()) return 0;

  in.Delegations = texts(page.delegations);
  std::vector<fetched> added;
  added.reserve(page.entries.size());
  for (const json::RawJson& raw : page.entries) {
    registry::ParsedEntry pe = KORVEL_TRY(registry::ParseEntry(raw.text));
    std::string body;
    // Each entry costs one more request, so a full page of 1000 means 1001 in all. Any failure
    // ends the sync before anything from the page's entries is stored.
    KORVEL_TRY(registryGet(c, ctx, "/v1/registry/statements/" + pe.E.statement, &body));
    Result<registry::Parsed> p = registry::ParseStatement(body);
    // The entry names its statement by hash, so a body that parses but hashes to something else is
    // refused; this ties the separately fetched body to the log.
    if (!p || p->Hash != pe.E.statement)
      return Fail(fmt::format("registry: statement {} doesn't match its entry", pe.E.statement));
    in.Entries.push_back(raw.text);
    // The hash is used as the key here, before the next line moves the parsed statement away.
    in.Statements[p->Hash] = std::move(body);
    added.push_back({std::move(pe), std::move(*p)});
  }
  // The folded state is thrown away: this fold only proves that the held and new entries verify
  // together. RegistryState folds again later, when it sees that the count has changed.
  if (Result<registry::State> folded = registry::Fold(in); !folded)
    return Fail(Error::Prefix("registry: the extended chain doesn't verify", folded.error()));

  KORVEL_TRY(storePage(c, ctx, added, in.Delegations, in.Rollovers));
  // Counts the entries fetched, including any that a sync running at the same time had already
  // stored and the insert skipped.
  return static_cast<int64_t>(added.size());
}

Status SubmitStatement(Core& c, const Context& ctx, std::string_view envelope) {
  RegistryConfig* cfg = KORVEL_TRY(withURL(c));
  net::ClientRequest req{.method = "POST",
                         .path = trimmedURL(*cfg) + "/v1/registry/statements",
                         .body = std::string(envelope),
                         .read_at_most = kRegistrySubmitLimit};
  req.headers.Set("Content-Type", "application/json");
  net::Response resp = KORVEL_TRY(clientOf(*cfg)->Do(ctx, req));
  // A transport failure has already been returned as it came; only an answer with a status other
  // than 200 becomes kErrRefused.
  if (resp.status != 200)
    return Fail(Error::Wrap(kErrRefused, "registry refused the statement: " + resp.body));
  // By now the registry has accepted the statement, so an error from this sync does not mean it
  // was refused. The sync fetches a single page, so an instance far behind may not hold the new
  // statement yet even on Ok.
  KORVEL_TRY(SyncRegistry(c, ctx));
  return Ok();
}

}  // namespace korvel::core
