/*
 * Takes a set of names and a CSR through an ACME order to a PEM chain, and revokes a chain's leaf.
 * Order posts the names, turns each authorization that still needs proof into a Pending entry
 * through ReadAuthz and DNS01Value, publishes the values, answers the challenges, then polls until
 * it can finalize and download. Answers are parsed by object and read by str, while poll and
 * RetryAfter pace the waiting. Requests and publishing share one deadline context; the removal of
 * values runs on a detached one, so that an expired deadline doesn't stop it.
 */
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

// A missing key and a value of another type both read as "", so callers compare with the word they
// expect and need no separate error path.
std::string str(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// POST-as-GET of url until its status leaves pending/processing.
Result<bj::object> poll(const Context& ctx, Client& c, const std::string& url) {
  // There is no attempt limit here: besides a final status, only a failed request, an unreadable
  // answer or a failed SleepFor ends the loop, so ctx has to carry the deadline.
  while (true) {
    net::Response resp = KORVEL_TRY(c.post(ctx, url, std::nullopt));
    bj::object o = KORVEL_TRY(object(resp));
    const std::string st = str(o, "status");
    // An answer without a status ends the polling too; judging the result, "invalid" included, is
    // the caller's part.
    if (st != "pending" && st != "processing") return o;
    KORVEL_TRY(SleepFor(ctx, RetryAfter(resp)));
  }
}

}  // namespace

std::chrono::seconds RetryAfter(const net::Response& resp) {
  std::string h = resp.headers.Get("Retry-After");
  int64_t s = 1;
  // An HTTP date or "-5" isn't all digits and keeps the 1 s. The cut to six digits keeps stoll
  // from throwing on a number too long for it.
  if (!h.empty() && std::all_of(h.begin(), h.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    s = std::stoll(h.substr(0, 6));
  // "0" becomes 1, so poll can't spin without a pause, and "120" becomes 10.
  return std::chrono::seconds(std::clamp<int64_t>(s, 1, 10));
}

Result<std::string> ChainPEM(std::string_view body) {
  std::string out;
  std::string_view rest = body;
  // Text before and between blocks is dropped. A block that starts but doesn't decode fails the
  // whole chain instead of being skipped.
  while (rest.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    rest.remove_prefix(rest.find("-----BEGIN CERTIFICATE-----"));
    crypto::PEMBlock b = KORVEL_TRY(crypto::DecodePEM(rest, "CERTIFICATE"));
    out += crypto::EncodePEM("CERTIFICATE", b.bytes);
    rest = b.rest;
  }
  if (out.empty()) return Fail("acme: empty chain");
  return out;
}

std::string DNS01Value(const crypto::PublicKey& account, std::string_view token) {
  // The CA computes the same thumbprint, so JWK has to give the exact canonical text of RFC 7638;
  // another member order or a space would change the value.
  Digest thumb = Sha256(JWK(account));
  std::string key_auth = fmt::format("{}.{}", token, B64UrlEncode(thumb));
  return B64UrlEncode(Sha256(key_auth));
}

// Order starts the refused wildcard's message with this text, while other authorization failures
// use a literal with the same words; change them together.
const Error kErrAuthorization = NewError("acme: authorization");

std::string OrderTag(std::string_view order_url) {
  Digest d = Sha256(order_url);
  // Half of the 32-byte digest gives 32 hex digits, so a tag has 38 characters however long the
  // URL is.
  return "order:" + HexEncode(std::span<const uint8_t>(d.data(), 16));
}

Error AuthzError(const bj::object& az) {
  if (const bj::value* cs = az.if_contains("challenges"); cs && cs->is_array())
    for (const bj::value& ch : cs->as_array()) {
      const bj::object* o = ch.if_object();
      const bj::value* e = o ? o->if_contains("error") : nullptr;
      // Challenges nobody tried carry no error, so they are passed over to reach the one that
      // failed, whatever its type.
      if (!e || !e->is_object()) continue;
      Problem p{.type = str(e->as_object(), "type"), .detail = str(e->as_object(), "detail")};
      if (const bj::value* st = e->as_object().if_contains("status"); st && st->is_int64())
        p.status = st->as_int64();
      // Built before the return, because p is moved there and the order in which arguments are
      // evaluated isn't fixed.
      std::string text = fmt::format("acme: {}: {}", p.type, p.detail);
      return Error::Typed(std::move(text), std::move(p));
    }
  return Error::New(fmt::format("acme: the authorization is {}", str(az, "status")));
}

Result<Authz> ReadAuthz(const bj::object& az) {
  Authz out;
  // A valid authorization returns with name, challenge and token empty, so callers check valid
  // before they use those.
  if (str(az, "status") == "valid") {
    out.valid = true;
    return out;
  }
  const bj::object* ident =
      az.if_contains("identifier") ? az.at("identifier").if_object() : nullptr;
  out.name = ident ? str(*ident, "value") : "";
  const bj::value* w = az.if_contains("wildcard");
  out.wildcard = w && w->is_bool() && w->as_bool();
  // The CA sends the base name and a flag: "z.example.test" with wildcard true becomes
  // "*.z.example.test", the name the TXT writer is given.
  if (out.wildcard) out.name = "*." + out.name;
  if (const bj::value* cs = az.if_contains("challenges"); cs && cs->is_array())
    for (const bj::value& ch : cs->as_array())
      if (ch.is_object() && str(ch.as_object(), "type") == "dns-01") {
        out.challenge = str(ch.as_object(), "url");
        out.token = str(ch.as_object(), "token");
      }
  if (out.challenge.empty() || out.token.empty()) return Fail("acme: no dns-01 challenge offered");
  return out;
}

Result<Ordered> Order(const Context& parent, Client& c, const std::vector<std::string>& names,
                      std::span<const uint8_t> csr_der, const TXTWriter& txt,
                      std::chrono::seconds deadline) {
  if (names.empty() || !names[0].starts_with("*."))
    return Fail("acme: names start with the zone's wildcard");
  Context ctx = parent.WithTimeout(deadline);
  // The lambda gives KORVEL_TRY a scope to return from, so a directory failure and a refused order
  // get the same prefix.
  auto made = [&]() -> Result<net::Response> {
    Directory d = KORVEL_TRY(c.directory(ctx));
    bj::array ids;
    for (const std::string& n : names) ids.push_back(bj::object{{"type", "dns"}, {"value", n}});
    return c.post(ctx, d.newOrder, bj::serialize(bj::object{{"identifiers", std::move(ids)}}));
  }();
  if (!made) return Fail(Error::Prefix("acme: order", made.error()));
  // The order's URL comes only in this header; it is polled later and the tag is derived from it.
  const std::string order_url = made->headers.Get("Location");
  bj::object order = KORVEL_TRY(object(*made));
  const std::string tag = OrderTag(order_url);

  // Every pending authorization's dns-01 challenge, published before any
  // is answered; removed again on every way out, even once the caller has
  // given up.
  struct Pending {
    std::string authz, challenge, name, value;
    bool wildcard = false;
  };
  std::vector<Pending> pending;
  size_t published = 0;
  // Declared after pending, published and tag, which it refers to, so it is destroyed before them.
  struct Cleanup {
    const TXTWriter& txt;
    const std::vector<Pending>& pending;
    const size_t& published;
    const std::string& tag;
    const Context quiet;
    ~Cleanup() {
      // published counts entries from the front: if the second of three adds fails it is 2, and
      // the third, never written, isn't removed. A destructor can't report a failed removal, so
      // the result is dropped.
      for (size_t i = 0; i < published; ++i)
        (void)txt.Remove(quiet, pending[i].name, pending[i].value, tag);
    }
  } cleanup{txt, pending, published, tag, parent.Detached()};

  const bj::value* authzs = order.if_contains("authorizations");
  if (!authzs || !authzs->is_array()) return Fail("acme: the order lists no authorizations");
  for (const bj::value& a : authzs->as_array()) {
    if (!a.is_string()) return Fail("acme: an authorization isn't a URL");
    const std::string url(a.as_string());
    net::Response got = KORVEL_TRY(c.post(ctx, url, std::nullopt));
    Authz az = KORVEL_TRY(ReadAuthz(KORVEL_TRY(object(got))));
    if (az.valid) continue;  // an earlier order proved it
    pending.push_back(
        {url, az.challenge, az.name, DNS01Value(c.Key.Public(), az.token), az.wildcard});
  }
  for (const Pending& p : pending) {
    // Counted first: an add that fails may still have been written.
    ++published;
    if (Status st = txt.Add(ctx, p.name, p.value, tag); !st)
      return Fail(Error::Prefix("acme: publish the challenge", st.error()));
  }
  // The empty JSON object tells the CA to start checking; std::nullopt would only read the
  // challenge. A wildcard and its base name share a DNS label, so both values must be out by now.
  for (const Pending& p : pending)
    if (auto r = c.post(ctx, p.challenge, "{}"); !r)
      return Fail(Error::Prefix("acme: accept", r.error()));
  for (const Pending& p : pending) {
    Result<bj::object> az = poll(ctx, c, p.authz);
    if (!az) return Fail(Error::Prefix("acme: authorization", az.error()));
    if (str(*az, "status") == "valid") continue;
    Error why = AuthzError(*az);
    // Only "invalid" on the wildcard joins in kErrAuthorization. Another status, or a plain name's
    // failure, keeps the same leading words, and Is tells them apart.
    if (p.wildcard && str(*az, "status") == "invalid")
      return Fail(Error::Wrapped(fmt::format("{}: {}", kErrAuthorization.text(), why.text()),
                                 Error::Join({kErrAuthorization, why})));
    return Fail(Error::Prefix("acme: authorization", why));
  }

  Result<bj::object> ready = poll(ctx, c, order_url);
  // A wrong status is folded into ready, so it shares the prefix below: "acme: order not ready:
  // the order is invalid".
  if (ready && str(*ready, "status") != "ready" && str(*ready, "status") != "valid")
    ready = Fail(fmt::format("the order is {}", str(*ready, "status")));
  if (!ready) return Fail(Error::Prefix("acme: order not ready", ready.error()));
  auto finalized = [&]() -> Result<std::string> {
    std::string finalize = str(*ready, "finalize");
    if (finalize.empty()) finalize = str(order, "finalize");
    KORVEL_TRY(c.post(ctx, finalize, bj::serialize(bj::object{{"csr", B64UrlEncode(csr_der)}})));
    // Issuing may go on after the finalize request is answered, so the order is polled again; its
    // certificate URL is there once it is valid.
    bj::object done = KORVEL_TRY(poll(ctx, c, order_url));
    if (str(done, "status") != "valid")
      return Fail(fmt::format("the order is {}", str(done, "status")));
    net::Response chain = KORVEL_TRY(c.post(ctx, str(done, "certificate"), std::nullopt));
    return ChainPEM(chain.body);
  }();
  if (!finalized) return Fail(Error::Prefix("acme: finalize", finalized.error()));
  return Ordered{.chain_pem = std::move(*finalized), .order_url = order_url};
}

Status Revoke(const Context& parent, Client& c, std::string_view chain_pem, int reason) {
  Context ctx = parent.WithTimeout(std::chrono::seconds(30));
  // Only the first block is decoded, which is the leaf in a leaf-first chain; text without one
  // fails before any request.
  crypto::PEMBlock leaf = KORVEL_TRY(crypto::DecodePEM(chain_pem, "CERTIFICATE"));
  const Bytes& der = leaf.bytes;
  Directory d = KORVEL_TRY(c.directory(ctx));
  auto resp =
      c.post(ctx, d.revokeCert,
             bj::serialize(bj::object{{"certificate", B64UrlEncode(der)}, {"reason", reason}}));
  if (!resp) {
    // p is null when the failure carries no problem document, such as a lost connection, and that
    // error is passed on.
    const Problem* p = As<Problem>(resp.error());
    if (p && p->type == kAlreadyRevoked) return Ok();
    return Fail(resp.error());
  }
  return Ok();
}

}  // namespace korvel::acme
