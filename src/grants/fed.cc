/*
 * Carries sealed requests between the controllers of two orgs: it seals and posts outgoing grant
 * documents, checks incoming ones, and builds the router for the /v1/fed paths. A request travels
 * with its sender's trust document, which is checked against the sender's registry entry and then
 * supplies the key for the request's own signature. VerifyFed adds a floor on the trust epoch,
 * read from the peer row that NotePeer writes, so NotePeer belongs after VerifyFed. deliver and
 * serveGrants are the two ends of one exchange: an intake refusal comes back sealed over the hash
 * of the request body, and verifyRefusal matches it to the body that was sent.
 */
#include "grants/fed.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "core/core.h"
#include "core/registry/registry.h"
#include "core/service/errors.h"
#include "fedtrust/fedtrust.h"
#include "grants/docs.h"
#include "grants/engine.h"
#include "grants/home_client.h"
#include "net/client.h"
#include "net/router.h"
#include "protocol/errors.h"
#include "protocol/strict_json.h"
#include "registry/state.h"
#include "signer/rpc/controller_signer.h"
#include "store/conn.h"
#include "store/db/grants.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::grants::FedRefusal);
KORVEL_JSON_LOCAL(korvel::grants::FedReq);
KORVEL_JSON_LOCAL(korvel::grants::FedResp);
KORVEL_JSON_LOCAL(korvel::grants::HomeResp);

namespace korvel::grants {

namespace db = store::db;

namespace fed_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// Applies in both directions and to both requests and signed refusals, so it bounds how far two
// controllers' clocks may drift apart, travel time included.
constexpr Duration kWindow = std::chrono::seconds(120);

// Both sides are in milliseconds and the limit is inclusive: a stamp 120000 ms behind or ahead of
// now passes, one 120001 ms off does not.
bool InWindow(int64_t ts_ms, Time now) {
  int64_t d = ts_ms - UnixMilli(now);
  return std::llabs(d) <= std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count();
}

template <class T>
net::Response Reply(int status, const T& record) {
  return net::MakeResponse(status, "application/json", json::Marshal(record) + "\n");
}

// The grants route's answer to a request VerifyFed refused.
net::Response Refused(const Error& err) {
  // A failed authentication gets one fixed word, so the caller doesn't learn which check stopped
  // it. Other errors carry their own text with a 403.
  if (Is(err, protocol::kErrUnauthenticated))
    return Reply(401, FedResp{.error = "unauthenticated"});
  return Reply(403, FedResp{.error = err.text()});
}

struct ListAnswer {
  std::vector<json::RawJson> docs;
};
BOOST_DESCRIBE_STRUCT(ListAnswer, (), (docs))

struct BundleAnswer {
  std::string org;
  // Stays unset when the org has no signing CA, so an empty list is never put in the answer.
  std::optional<std::vector<caOut>> cas;
};
BOOST_DESCRIBE_STRUCT(BundleAnswer, (), (org, cas))

Status EpochFloor(const Context& ctx, store::Store& st, std::string_view org, std::string_view peer,
                  int64_t epoch) {
  return st.InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::FedPeer> rec =
        db::GetFedPeer(ctx, tx, {.org_id = tx.Org(), .foreign_org = std::string(peer)});
    // No row means this peer was never recorded for the org, so there is no floor yet and its
    // first epoch passes whatever it is.
    if (!rec) return Is(rec.error(), store::kErrNoRows) ? Ok() : Fail(rec.error());
    // Stops a superseded trust document, whose keys may since have been replaced, from being used
    // again. With 5 on record, 5 and 6 pass and 4 is refused. Nothing is written here; the row
    // changes through NotePeer.
    if (epoch < rec->trust_epoch)
      return Fail(chainErr("{}'s trust doc epoch {} is older than the {} already seen", peer, epoch,
                           rec->trust_epoch));
    return Ok();
  });
}

}  // namespace fed_cc

std::string newNonce() { return B64UrlEncode(RandomBytes(16)); }

// Works on a registry entry the caller already holds. The two anchoring failures become chain
// errors that name the org; any other error passes through unchanged.
Result<protocol::TrustDoc> Federation::anchoredIn(const registry::OrgState& entry,
                                                  const NamedOrg& org,
                                                  std::span<const uint8_t> trust) {
  Result<protocol::TrustDoc> doc = fedtrust::AnchoredTrust(entry, org.Text(), AsText(trust));
  if (doc) return doc;
  if (Is(doc.error(), fedtrust::kErrNotAnchored))
    return Fail(chainErr("{}'s trust doc isn't anchored in its registry owner key", org.Text()));
  if (Is(doc.error(), fedtrust::kErrAnchorSignature))
    return Fail(chainErr("{}'s trust doc isn't signed by its registry owner key", org.Text()));
  return Fail(doc.error());
}

Result<protocol::TrustDoc> Federation::anchoredTrust(const Context& ctx, const NamedOrg& org,
                                                     std::span<const uint8_t> trust) {
  RegOrg r = KORVEL_TRY(heldRegistryOrg(ctx, org));
  return anchoredIn(*r.org, org, trust);
}

// The envelope is copied out of the transaction through the captured variable and returned only if
// the transaction succeeded.
Result<Bytes> Federation::currentTrust(const Context& ctx, const OrgID& org) {
  Bytes out;
  KORVEL_TRY(Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, org)).envelope;
    return Ok();
  }));
  return out;
}

// The order of checks matters. The sender's name and trust document sit inside the body, so the
// body is read once before its signature can be checked; only after the signature holds is it
// decoded again, strictly, into the request that is returned. One reading of the clock serves the
// key lookup, the time window and the nonce.
Result<FedReq> Federation::openFed(const Context& ctx, std::string_view to, std::string_view body) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(body, kDocLimit);
  // The envelope's type must match, so a sealed "fed-resp" can't be passed off as a request
  // although the same controller signer seals both.
  if (!env || env->p != "fed-req") return Fail(protocol::kErrUnauthenticated);
  Result<Bytes> raw = env->Body();
  if (!raw) return Fail(protocol::kErrUnauthenticated);
  FedReq peek;
  // Unverified at this point: the two fields taken from here serve only to find the key, and the
  // rest of the peeked record is dropped.
  if (!json::Unmarshal(AsText(*raw), &peek) || peek.from.empty())
    return Fail(protocol::kErrUnauthenticated);
  protocol::TrustDoc trust = KORVEL_TRY(anchoredTrust(ctx, NamedOrg(peek.from), peek.trust));
  const Time t = Now();
  Result<protocol::PublicKey> key = trust.ControllerKey(env->kid, t);
  // The key comes from the anchored trust document, picked by the envelope's key id at the current
  // time. An unknown key and a bad signature give the same error.
  if (!key || !env->VerifyAs("fed-req", *key)) return Fail(protocol::kErrUnauthenticated);
  FedReq req;
  KORVEL_TRY(protocol::DecodeStrict(*raw, kDocLimit, &req));
  // Binds the request to the org in the path, so one sealed for another org can't be replayed
  // here.
  if (req.to != to || req.pv != 1)
    return Fail(chainErr("the request is for {}, not {}", req.to, to));
  if (!fed_cc::InWindow(req.ts, t)) return Fail(chainErr("the request is outside the time window"));
  // Comes after the signature, address and window checks, so a request refused by those uses up no
  // nonce. Nonces are counted per key id; a second arrival of the same request within the window
  // fails here.
  KORVEL_TRY(nonces_->CheckAndAdd(env->kid, req.nonce, t));
  // Set after the decode and from the verified trust document, so these two values never rest on
  // what the request body says.
  req.Epoch = trust.epoch;
  req.URLs = trust.controller.urls;
  return req;
}

// The floor is checked last, once the epoch is known to come from an anchored document. By then
// the nonce is spent, so a sender refused here needs a freshly sealed request to try again.
Result<FedReq> Federation::VerifyFed(const Context& ctx, const OrgID& org, std::string_view body) {
  FedReq req = KORVEL_TRY(openFed(ctx, org, body));
  KORVEL_TRY(fed_cc::EpochFloor(ctx, *Core->DB, org, req.from, req.Epoch));
  return req;
}

// Yields an error in every case. A request that is badly signed, stale or addressed elsewhere gets
// the same error as on a well-formed path; one that passes them all ends as an unknown org.
Error Federation::misaddressedFed(const Context& ctx, std::string_view path_text,
                                  std::string_view body) {
  Result<FedReq> req = openFed(ctx, path_text, body);
  if (!req) return req.error();
  // The org's floor is read in the store, which refuses the text.
  return store::kErrNoOrg;
}

// Records the epoch that EpochFloor compares later requests with. It trusts the request's Epoch
// and URLs as given, so pass only a request that came from VerifyFed.
Status Docs::NotePeer(const Context& ctx, const OrgID& org, const FedReq& req) {
  return Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::UpsertFedPeer(ctx, tx,
                             {.org_id = org,
                              .foreign_org = req.from,
                              .handle = req.from,
                              .trust_epoch = req.Epoch,
                              .trust_env = req.trust,
                              .urls = req.URLs});
  });
}

// Returns the sealed envelope's text together with the exact body bytes inside it. The caller
// needs those bytes to check a signed refusal, which names the request by their hash. Each call
// takes a new nonce and time, so sending a document again makes a new request rather than a
// replay.
Result<std::pair<std::string, Bytes>> Federation::fedEnvelope(const Context& ctx, const OrgID& from,
                                                              std::string_view to,
                                                              std::string_view op,
                                                              const Bytes& doc) {
  Bytes trust = KORVEL_TRY(currentTrust(ctx, from));
  FedReq req{.pv = 1,
             .op = std::string(op),
             .from = from.Text(),
             .to = std::string(to),
             .ts = UnixMilli(Now()),
             .nonce = newNonce(),
             .trust = std::move(trust),
             .doc = doc};
  std::string body = json::Marshal(req);
  protocol::Envelope env = KORVEL_TRY(core::CtlSigner(*Core).Seal(ctx, "fed-req", AsBytes(body)));
  return std::make_pair(env.Marshal(), ToBytes(body));
}

// Takes the first controller URL of the registry entry and strips its trailing slashes, since
// deliver appends a path that starts with one: "host/base//" becomes "host/base".
Result<std::string> Docs::peerURL(const Context& ctx, std::string_view peer) {
  RegOrg r = KORVEL_TRY(fed_.registryOrg(ctx, NamedOrg(peer)));
  if (!r.org->controller || r.org->controller->urls.empty())
    return Fail(core::Refusef("org {} has no controller in the registry", peer));
  std::string url = r.org->controller->urls.front();
  while (url.ends_with("/")) url.pop_back();
  return url;
}

// An error without an answer means the peer's reply was not obtained or not understood; an error
// with an answer means the peer replied with a status other than 200.
Sent Docs::deliver(const Context& ctx, const OrgID& org, std::string_view peer, const Parsed& d) {
  Result<std::string> base = peerURL(ctx, peer);
  if (!base) return {.err = Fail(base.error())};
  Result<std::pair<std::string, Bytes>> sealed = fed_.fedEnvelope(ctx, org, peer, "grant", d.Raw);
  if (!sealed) return {.err = Fail(sealed.error())};
  net::ClientRequest req{.method = "POST",
                         .path = *base + "/v1/fed/" + std::string(peer) + "/grants",
                         .body = sealed->first,
                         .read_at_most = kFedAnswerLimit};
  Result<net::Response> got = fed_.client().Do(ctx, req);
  if (!got) return {.err = Fail(got.error())};
  FedResp answer;
  bool decoded = static_cast<bool>(json::Unmarshal(got->body, &answer));
  // A failed decode may leave some fields filled, so the record is reset before anything reads it.
  if (!decoded) answer = FedResp{};
  if (got->status == 200) {
    // Peers of this system always answer JSON: a 200 that isn't (a proxy's
    // page) proves nothing arrived, so the document stays pending.
    if (!decoded)
      return {.err = Fail(fmt::format("grants: the peer's 200 answer isn't a federation answer"))};
    // Refusal fields have no meaning on a 200, so whatever the peer put there is cleared before
    // the caller sees the answer.
    answer.intake = false;
    answer.signed_.clear();
    return {.answer = std::move(answer), .err = Ok()};
  }
  if (answer.error.empty()) answer.error = got->body;
  // The flag counts only with a 409, the status serveGrants gives its refusals.
  answer.intake = answer.intake && got->status == 409;
  // The flag alone is the peer's unsigned word; Verified says whether a signed refusal backs it.
  // This must run before the error is built, because a verified refusal replaces answer.error with
  // the signed reason.
  if (answer.intake)
    answer.Verified =
        static_cast<bool>(verifyRefusal(ctx, org, peer, d.Doc.id, sealed->second, answer));
  Error err = Error::Wrap(kErrDocRefused, "the peer refused: " + answer.error);
  return {.answer = std::move(answer), .err = Fail(err)};
}

// Any failure gives no value, and serveGrants then sends the refusal unsigned. The sender still
// sees it as an intake refusal, but not as a verified one.
std::optional<std::pair<Bytes, Bytes>> Docs::signedRefusal(const Context& ctx, const OrgID& org,
                                                           const FedReq& req, std::string_view body,
                                                           std::string_view grant,
                                                           std::string_view reason) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(body, kDocLimit);
  if (!env) return std::nullopt;
  Result<Bytes> raw = env->Body();
  if (!raw) return std::nullopt;
  // The hash covers the body inside the envelope, not the envelope's text, because that is what
  // verifyRefusal hashes on the sending side.
  FedRefusal ref{.pv = 1,
                 .req = protocol::BodyHash(*raw),
                 .from = std::string(org),
                 .to = req.from,
                 .grant = std::string(grant),
                 .intake = true,
                 .reason = std::string(reason),
                 .ts = UnixMilli(fed_.Now())};
  std::string text = json::Marshal(ref);
  Result<protocol::Envelope> sealed = core::CtlSigner(*Core).Seal(ctx, "fed-resp", AsBytes(text));
  if (!sealed) return std::nullopt;
  Result<Bytes> trust = fed_.currentTrust(ctx, org);
  if (!trust) return std::nullopt;
  return std::make_pair(ToBytes(sealed->Marshal()), std::move(*trust));
}

// Mirrors openFed for the reply. The answer is changed only at the very end, so after a failure it
// still holds the peer's unsigned text.
Status Docs::verifyRefusal(const Context& ctx, const OrgID& org, std::string_view peer,
                           std::string_view grant, std::span<const uint8_t> body, FedResp& answer) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(answer.signed_, kFedAnswerLimit);
  if (!env || env->p != "fed-resp") return Fail(protocol::kErrUnauthenticated);
  protocol::TrustDoc trust = KORVEL_TRY(fed_.anchoredTrust(ctx, NamedOrg(peer), answer.trust));
  const Time t = fed_.Now();
  Result<protocol::PublicKey> key = trust.ControllerKey(env->kid, t);
  if (!key) return Fail(protocol::kErrUnauthenticated);
  Result<Bytes> raw = env->Verify(*key);
  if (!raw) return Fail(protocol::kErrUnauthenticated);
  FedRefusal ref;
  KORVEL_TRY(protocol::DecodeStrict(*raw, kFedAnswerLimit, &ref));
  // Ties the refusal to one request. The hashed body contains the nonce, so if the same document
  // is sent twice, a refusal of the first sending does not match the second.
  if (ref.pv != 1 || ref.req != protocol::BodyHash(body) || ref.from != peer ||
      ref.to != org.Text() || ref.grant != grant || !ref.intake)
    return Fail(chainErr("the refusal doesn't answer this request"));
  if (!fed_cc::InWindow(ref.ts, t)) return Fail(chainErr("the refusal is outside the time window"));
  KORVEL_TRY(fed_cc::EpochFloor(ctx, *Core->DB, org, peer, trust.epoch));
  answer.error = ref.reason;
  return Ok();
}

net::Response Docs::serveGrants(const net::Request& r, const OrgID& org) {
  const Context& ctx = r.ctx;
  // Cuts the text at kFedBodyRead; a longer body loses its end and goes through the checks in that
  // form.
  std::string_view body = std::string_view(r.body).substr(0, kFedBodyRead);
  Result<FedReq> req = fed_.VerifyFed(ctx, org, body);
  if (!req) return fed_cc::Refused(req.error());
  if (req->op == "list") {
    fed_cc::ListAnswer out;
    bool known = false;
    Status listed = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      for (const db::Grant& g : KORVEL_TRY(db::ListGrants(ctx, tx, org))) {
        // The asking org sees only grants it is a party to: for a grant from A to B, a request
        // from C skips it.
        if (g.grantor_org != req->from && g.grantee_org != req->from) continue;
        known = true;
        // A grant without a stored document adds nothing to the list, yet it still marks the asker
        // as known.
        if (g.last_doc && !g.last_doc->empty())
          out.docs.push_back({std::string(AsText(*g.last_doc))});
      }
      return Ok();
    });
    // A listing cut short would read as "these are all": fail it whole.
    if (!listed)
      return fed_cc::Reply(500, FedResp{.error = "listing the grants: " + listed.error().text()});
    // An org that shares no grant gets an empty list with a 200 and leaves no row behind, so
    // merely asking doesn't make it a recorded peer.
    if (known)
      if (Status noted = NotePeer(ctx, org, *req); !noted)
        return fed_cc::Reply(500, FedResp{.error = "recording the peer: " + noted.error().text()});
    return fed_cc::Reply(200, out);
  }
  if (req->op != "grant") return fed_cc::Reply(400, FedResp{.error = "op"});
  Result<Parsed> d = Parse(req->doc);
  if (!d) return fed_cc::Reply(400, FedResp{.error = d.error().text()});
  std::optional<Bytes> trust;
  if (!req->trust.empty()) trust = req->trust;
  Result<FedResp> got = receive(ctx, org, req->from, *d, trust);
  if (!got) {
    FedResp out{.error = got.error().text(), .intake = Is(got.error(), kErrIntakeRefused)};
    // The signed reason is the same text as out.error, so the sender reads the same words whether
    // or not it can verify the signature.
    if (out.intake)
      if (auto s = signedRefusal(ctx, org, *req, body, d->Doc.id, out.error)) {
        out.signed_ = std::move(s->first);
        out.trust = std::move(s->second);
      }
    return fed_cc::Reply(409, out);
  }
  if (!got->NoPeer)
    if (Status noted = NotePeer(ctx, org, *req); !noted)
      return fed_cc::Reply(500, FedResp{.error = "recording the peer: " + noted.error().text()});
  return fed_cc::Reply(200, *got);
}

// Takes no sealed request: unlike serveGrants it never calls VerifyFed, and each CA carries its
// own proof instead.
net::Response Docs::serveBundle(const net::Request& r, const OrgID& org) {
  const Context& ctx = r.ctx;
  std::vector<caOut> cas;
  Status listed = Core->DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    for (db::Ca& ca : KORVEL_TRY(db::ListCAs(ctx, tx, std::string(org))))
      if (CaSigns(ca.state))
        cas.push_back({.ca_sha = ca.ca_sha, .state = Text(ca.state), .pem = ca.pem});
    return Ok();
  });
  if (!listed) return fed_cc::Reply(404, FedResp{.error = "unknown org"});
  // Proofs are made after the listing transaction has ended. A CA whose proof can't be made stays
  // in the list without one.
  for (caOut& ca : cas)
    if (Result<std::string> proof = core::CAProof(*Core, ctx, org, ca.ca_sha))
      ca.proof = {std::move(*proof)};
  fed_cc::BundleAnswer out{.org = std::string(org)};
  if (!cas.empty()) out.cas = std::move(cas);
  return fed_cc::Reply(200, out);
}

// The route lambdas hold plain pointers into this engine, so the engine must outlive the handler
// returned here.
net::Handler Engine::Handler() {
  auto router = std::make_shared<net::Router>();
  // The sealed routes parse the path's org here; under a text not of its
  // form the request's own checks still answer first, as before any org is
  // read.
  Status st = router->Handle(
      "POST /v1/fed/{org}/grants",
      [d = docs_.get(), f = fed_.get()](const net::Request& r, const net::PathValues& v) {
        std::optional<OrgID> org = OrgID::Parse(v.Get("org"));
        if (!org)
          return fed_cc::Refused(f->misaddressedFed(
              r.ctx, v.Get("org"), std::string_view(r.body).substr(0, kFedBodyRead)));
        return d->serveGrants(r, *org);
      });
  // Once a registration has failed the later ones are skipped, so the check at the end sees the
  // first failure.
  if (st)
    st = router->Handle("GET /v1/fed/{org}/bundle",
                        [d = docs_.get()](const net::Request& r, const net::PathValues& v) {
                          // An org not of its form is one the store holds no CAs of.
                          std::optional<OrgID> org = OrgID::Parse(v.Get("org"));
                          if (!org) return fed_cc::Reply(404, FedResp{.error = "unknown org"});
                          return d->serveBundle(r, *org);
                        });
  // The home routes: each answers a status and a HomeResp.
  using HomeReply = HomeClient::HomeReply;
  using Answer = HomeReply (HomeClient::*)(const Context&, const OrgID&, std::string_view);
  // The three routes differ only in name and member function, so one loop registers them. The
  // doubled braces in the pattern are fmt's escape: the first becomes "POST
  // /v1/fed/{org}/home-approval".
  for (auto [route, answer] :
       {std::pair<std::string_view, Answer>{"home-approval", &HomeClient::answerHomeApproval},
        {"home-first-use", &HomeClient::answerHomeFirstUse},
        {"home-notice", &HomeClient::receiveHomeNotice}})
    if (st)
      st = router->Handle(
          fmt::format("POST /v1/fed/{{org}}/{}", route),
          [h = home_.get(), route, answer](const net::Request& r, const net::PathValues& v) {
            std::string_view body = std::string_view(r.body).substr(0, kFedBodyRead);
            std::optional<OrgID> org = OrgID::Parse(v.Get("org"));
            // The route name goes along because one function answers misaddressed requests for all
            // three routes.
            HomeReply a = org ? (h->*answer)(r.ctx, *org, body)
                              : h->answerMisaddressed(r.ctx, route, v.Get("org"), body);
            return fed_cc::Reply(a.status, HomeResp{.signed_ = std::move(a.signed_),
                                                    .trust = std::move(a.trust),
                                                    .error = std::move(a.error)});
          });
  if (!st) std::abort();  // fixed patterns: a refusal is a programming error
  // The closure shares ownership of the router, which keeps it alive after this function returns
  // and across copies of the handler.
  return [router](const net::Request& r) { return router->Serve(r); };
}

}  // namespace korvel::grants
