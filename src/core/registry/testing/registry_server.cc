/*
 * Serves a test log over HTTP on a loopback port and grows it by the statements posted to it.
 * serve takes the mutex for the whole of a request, so submit runs with it held and must not take
 * it again. A posted statement is co-signed where its type calls for it, tried in a fold over a
 * copy of the log, and appended to the real log only if its org comes out unbroken.
 */
#include "core/registry/testing/registry_server.h"

#include <gtest/gtest.h>

#include "base/gcc_warnings.h"
#include "base/json.h"
#include "registry/fold.h"
#include "registry/payloads.h"
#include "registry/statement.h"

namespace korvel::core::testing {

namespace {

net::Response text(int status, std::string body) {
  return net::MakeResponse(status, "text/plain", std::move(body));
}

// Items are JSON already and are pasted in unquoted. With five items, from 3 and limit 1 give just
// items[3]; a from past the end gives an empty list. Comparing i - from with limit avoids the
// overflow that from + limit would have at SIZE_MAX.
void appendList(std::string& out, std::string_view key, const std::vector<std::string>& items,
                size_t from = 0, size_t limit = SIZE_MAX) {
  out += "\"" + std::string(key) + "\":[";
  bool first = true;
  for (size_t i = from; i < items.size() && i - from < limit; ++i) {
    if (!first) out += ",";
    out += items[i];
    first = false;
  }
  out += "]";
}

}  // namespace

FakeRegistry::FakeRegistry() {
  server_ = std::make_unique<net::HttpServer>(
      net::ServerOptions{.max_body_bytes = 8 << 20},
      net::Handler([this](const net::Request& r) { return serve(r); }));
  // Port 0 lets the system pick a free port, so servers of several tests can't collide.
  auto port = server_->ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(port) << port.error().text();
  url = "http://127.0.0.1:" + std::to_string(port ? *port : 0) + "/";
}

FakeRegistry::~FakeRegistry() { server_->Close(); }

void FakeRegistry::Genesis(bool nat_region) {
  // Takes the mutex itself, so a caller must not hold Lock().
  auto lock = Lock();
  std::string korvel(registry::kOperatorOrg);
  log.Append(
      log.Next(registry::kTypeParentBlock, korvel,
               registry::testing::Payload(registry::ParentBlockPayload{"fd00::/8", {}, {}})));
  if (nat_region)
    log.Append(log.Next(
        registry::kTypeReserve, korvel,
        registry::testing::Payload(registry::Reserved{"fd14:4fbb:fff0::/44", "nat-region"})));
}

net::Response FakeRegistry::serve(const net::Request& r) {
  auto lock = Lock();
  constexpr std::string_view kStatements = "/v1/registry/statements";
  if (r.method == "GET" && r.path == "/v1/registry/entries") {
    ++pages;
    if (entries_answer) return *entries_answer;
    size_t from = std::stoul(net::QueryParam(r, "from").value_or("0"));
    // A request without a limit gets 0 and so no entries. Delegations and rollovers are sent whole
    // with every page.
    size_t limit = std::stoul(net::QueryParam(r, "limit").value_or("0"));
    std::string out = "{";
    appendList(out, "entries", log.entries, from, limit);
    out += ",";
    appendList(out, "delegations", log.delegations);
    out += ",";
    appendList(out, "rollovers", rollovers);
    out += "}";
    return net::MakeResponse(200, "application/json", std::move(out));
  }
  KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
  if (r.method == "GET" && r.path.starts_with(std::string(kStatements) + "/")) {
    KORVEL_GCC_IGNORE_END
    std::string hash = r.path.substr(kStatements.size() + 1);
    // Looked up before the log, so a test can serve a different body for a hash the log holds.
    if (auto it = statement_bodies.find(hash); it != statement_bodies.end())
      return net::MakeResponse(200, "application/json", it->second);
    if (auto it = log.statements.find(hash); it != log.statements.end())
      return net::MakeResponse(200, "application/json", it->second);
    return text(404, "no such statement");
  }
  if (r.method == "POST" && r.path == kStatements) return submit(r.body);
  return text(404, "no such route");
}

net::Response FakeRegistry::submit(const std::string& body) {
  if (submit_answer) return *submit_answer;
  if (accept_submits == 0) return text(409, "not now");
  Result<registry::Parsed> p = registry::ParseStatement(body);
  if (!p) return text(400, p.error().text());
  registry::StatementEnvelope env = p->Env;
  if (registry::AllocatorCosigned(p->St.type)) {
    Status st = registry::SignStatement(env, *log.allocator, registry::kRoleAllocator);
    if (!st) return text(500, st.error().text());
  }
  std::string cosigned = env.Marshal();
  // The rules decide as the fold would, with the statement logged next.
  registry::Input trial = log.In();
  trial.Statements[p->Hash] = cosigned;
  // The trial runs on a copy, so a refused statement leaves the real log untouched.
  registry::testing::Log probe = log;
  probe.Append(cosigned);
  trial.Entries = probe.entries;
  Result<registry::State> s = registry::Fold(trial);
  if (!s) return text(409, s.error().text());
  // A fold that succeeds isn't enough: it can still mark the org broken or not know it at all.
  if (const registry::OrgState* o = s->Org(p->St.org); !o || !o->broken.empty())
    return text(409, o ? o->broken : "the statement was not applied");
  log.Append(cosigned);
  ++submits;
  // Counts 2, 1, 0 and then refuses; -1 is left alone and never runs out.
  if (accept_submits > 0) --accept_submits;
  return text(200, "appended");
}

}  // namespace korvel::core::testing
