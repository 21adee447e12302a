#include "acme/order.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/sha256.h"
#include "crypto/pem.h"

namespace korvel::acme {

namespace {

namespace bj = boost::json;

Result<bj::object> object(const net::Response& resp) {
  boost::system::error_code ec;
  bj::value v = bj::parse(resp.body, ec);
  if (ec || !v.is_object())
    return Fail(fmt::format("acme: an answer isn't a JSON object: {}", resp.body.substr(0, 200)));
  return v.as_object();
}

std::string str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The wait an answer asks for (Retry-After in seconds), 1 s when none, at
// most 10 s.
std::chrono::seconds retryAfter(const net::Response& resp) {
  std::string h = resp.headers.Get("Retry-After");
  int64_t s = 1;
  if (!h.empty() && std::all_of(h.begin(), h.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    s = std::stoll(h.substr(0, 6));
  return std::chrono::seconds(std::clamp<int64_t>(s, 1, 10));
}

// POST-as-GET of url until its status leaves pending/processing.
Result<bj::object> poll(const Context& ctx, Client& c, const std::string& url) {
  while (true) {
    net::Response resp = KORVEL_TRY(c.post(ctx, url, std::nullopt));
    bj::object o = KORVEL_TRY(object(resp));
    const std::string st = str(o, "status");
    if (st != "pending" && st != "processing") return o;
    KORVEL_TRY(SleepFor(ctx, retryAfter(resp)));
  }
}

}  // namespace

std::string DNS01Value(const crypto::PublicKey& account, std::string_view token) {
  Digest thumb = Sha256(JWK(account));
  std::string key_auth = fmt::format("{}.{}", token, B64UrlEncode(thumb));
  return B64UrlEncode(Sha256(key_auth));
}

Result<std::string> Order(const Context& parent, Client& c, const std::vector<std::string>& names,
                          std::span<const uint8_t> csr_der, const TXTWriter& txt,
                          std::chrono::seconds deadline) {
  if (names.empty() || !names[0].starts_with("*."))
    return Fail("acme: an order's names are led by the zone's wildcard");
  Context ctx = parent.WithTimeout(deadline);
  Directory d = KORVEL_TRY(c.directory(ctx));
  bj::array ids;
  for (const std::string& n : names) ids.push_back(bj::object{{"type", "dns"}, {"value", n}});
  net::Response made = KORVEL_TRY(
      c.post(ctx, d.newOrder, bj::serialize(bj::object{{"identifiers", std::move(ids)}})));
  const std::string order_url = made.headers.Get("Location");
  bj::object order = KORVEL_TRY(object(made));

  // Every pending authorization's dns-01 challenge, published before any
  // is answered; removed again whatever happens.
  struct Pending {
    std::string authz, challenge, name, value;
  };
  std::vector<Pending> pending;
  std::vector<std::pair<std::string, std::string>> published;
  struct Cleanup {
    const TXTWriter& txt;
    std::vector<std::pair<std::string, std::string>>& published;
    ~Cleanup() {
      const Context quiet = Context::Background();
      for (const auto& [name, value] : published) (void)txt.Remove(quiet, name, value);
    }
  } cleanup{txt, published};

  const bj::value* authzs = order.if_contains("authorizations");
  if (!authzs || !authzs->is_array()) return Fail("acme: the order lists no authorizations");
  for (const bj::value& a : authzs->as_array()) {
    if (!a.is_string()) return Fail("acme: an authorization isn't a URL");
    const std::string url(a.as_string());
    net::Response got = KORVEL_TRY(c.post(ctx, url, std::nullopt));
    bj::object az = KORVEL_TRY(object(got));
    if (str(az, "status") == "valid") continue;  // reused
    const bj::object* ident =
        az.if_contains("identifier") ? az.at("identifier").if_object() : nullptr;
    std::string name = ident ? str(*ident, "value") : "";
    if (const bj::value* w = az.if_contains("wildcard"); w && w->is_bool() && w->as_bool())
      name = "*." + name;
    std::string chal, token;
    if (const bj::value* cs = az.if_contains("challenges"); cs && cs->is_array())
      for (const bj::value& ch : cs->as_array())
        if (ch.is_object() && str(ch.as_object(), "type") == "dns-01") {
          chal = str(ch.as_object(), "url");
          token = str(ch.as_object(), "token");
        }
    if (chal.empty() || token.empty())
      return Fail(fmt::format("acme: no dns-01 challenge for {}", name));
    pending.push_back({url, chal, name, DNS01Value(c.Key.Public(), token)});
  }
  for (const Pending& p : pending) {
    // Noted first: an add that fails may still have been written.
    published.emplace_back(p.name, p.value);
    KORVEL_TRY(txt.Add(ctx, p.name, p.value));
  }
  for (const Pending& p : pending) KORVEL_TRY(c.post(ctx, p.challenge, "{}"));
  for (const Pending& p : pending) {
    bj::object az = KORVEL_TRY(poll(ctx, c, p.authz));
    if (str(az, "status") != "valid")
      return Fail(fmt::format("acme: the authorization of {} is {}", p.name, str(az, "status")));
  }

  const std::string finalize = str(order, "finalize");
  KORVEL_TRY(c.post(ctx, finalize, bj::serialize(bj::object{{"csr", B64UrlEncode(csr_der)}})));
  bj::object done = KORVEL_TRY(poll(ctx, c, order_url));
  if (str(done, "status") != "valid")
    return Fail(fmt::format("acme: the order is {}", str(done, "status")));
  net::Response chain = KORVEL_TRY(c.post(ctx, str(done, "certificate"), std::nullopt));
  return chain.body;
}

Status Revoke(const Context& parent, Client& c, std::string_view chain_pem, int reason) {
  Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  crypto::PEMBlock leaf = KORVEL_TRY(crypto::DecodePEM(chain_pem, "CERTIFICATE"));
  const Bytes& der = leaf.bytes;
  Directory d = KORVEL_TRY(c.directory(ctx));
  auto resp =
      c.post(ctx, d.revokeCert,
             bj::serialize(bj::object{{"certificate", B64UrlEncode(der)}, {"reason", reason}}));
  if (!resp) {
    const Problem* p = As<Problem>(resp.error());
    if (p && p->type == kAlreadyRevoked) return Ok();
    return Fail(resp.error());
  }
  return Ok();
}

}  // namespace korvel::acme
