/*
 * Finds an org's display name in an answer from control and gives it out only after the trust
 * document behind it has been verified. OrgName searches the trust list of the discovery envelope,
 * while FetchOrgName asks for a single document and passes the body to OrgNameFromTrust. Both
 * start with Get, which turns a transport error, a status other than 200 or an oversized body into
 * no value. Every failed step ends in the empty string, so a caller can't tell the causes apart.
 */
#include "cliprofile/orgname.h"

#include <memory>
#include <optional>

#include "net/client.h"
#include "protocol/discovery.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"
#include "protocol/trust.h"
#include "registry/trust_name.h"

namespace korvel::cliprofile {
namespace orgname_impl {

std::string_view TrimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// One path segment: unreserved characters and $ & + : = @ stay, every other
// byte as %XX.
std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F gives a high half of 8 to 15 and not a negative index into
  // kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // '/' is 0x2F: its halves 2 and 15 give %2F, so a slash in an org id can't start a new path
      // segment.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The body of a 200 answer within the limit, or nothing.
std::optional<std::string> Get(const Context& ctx, const net::HttpClient* http,
                               const std::string& url) {
  std::unique_ptr<net::HttpClient> own;
  if (http == nullptr) {
    net::ClientOptions opts;
    opts.timeout = std::chrono::seconds(10);
    own = std::make_unique<net::HttpClient>(opts);
    http = own.get();
  }
  net::ClientRequest req;
  req.path = url;
  // One byte past the limit, so that a body that is too long is seen as such and not taken for a
  // whole one cut at the limit.
  req.read_at_most = kOrgNameBodyLimit + 1;
  Result<net::Response> resp = http->Do(ctx, req);
  if (!resp || resp->status != 200 || resp->body.size() > kOrgNameBodyLimit) return std::nullopt;
  return std::move(resp->body);
}

}  // namespace orgname_impl

using namespace orgname_impl;

std::string OrgName(const Context& ctx, const net::HttpClient* http, std::string_view api,
                    std::string_view controller, std::string_view org, Time now) {
  std::optional<std::string> body =
      Get(ctx, http, std::string(TrimSlashes(api)) + "/.well-known/korvel");
  if (!body) return "";
  Result<protocol::Envelope> env = protocol::ParseEnvelope(*body, kOrgNameBodyLimit);
  if (!env) return "";
  Result<Bytes> inner = env->Body();
  if (!inner) return "";
  protocol::Discovery disc;
  if (!protocol::DecodeStrict(AsText(*inner), kOrgNameBodyLimit, &disc)) return "";
  // An entry that doesn't parse, names another org or fails verification is skipped, so it can't
  // hide a good one after it.
  for (const json::RawJson& raw : disc.trust) {
    Result<protocol::ParsedTrustDoc> doc = protocol::ParseTrustDoc(raw.text);
    if (!doc || doc->doc.org != org) continue;
    protocol::TrustState pin;
    pin.org = std::string(org);
    pin.pinned_anchor = doc->doc.anchor.kid;
    Result<protocol::VerifiedDiscovery> v = protocol::VerifyDiscovery(*body, now, pin);
    // The org was matched above on a document that was only parsed; it is matched again here, with
    // the controller, on the verified result the name is read from.
    if (!v || v->Doc.org != org || v->controller.id != controller) continue;
    return registry::TrustName(v->Doc).display_name;
  }
  return "";
}

std::string FetchOrgName(const Context& ctx, const net::HttpClient* http, std::string_view api,
                         std::string_view controller, std::string_view org, Time now) {
  std::optional<std::string> body =
      Get(ctx, http, std::string(TrimSlashes(api)) + "/v1/admin/trust/" + PathSegment(org));
  if (!body) return "";
  return OrgNameFromTrust(*body, controller, org, now);
}

std::string OrgNameFromTrust(std::string_view doc, std::string_view controller,
                             std::string_view org, Time now) {
  Result<protocol::ParsedTrustDoc> parsed = protocol::ParseTrustDoc(doc);
  if (!parsed || parsed->doc.org != org) return "";
  protocol::TrustState pin;
  pin.org = std::string(org);
  pin.pinned_anchor = parsed->doc.anchor.kid;
  Result<protocol::TrustEvaluation> ev = pin.Evaluate(doc, now);
  if (!ev || ev->doc.org != org || ev->doc.controller.id != controller) return "";
  return registry::TrustName(ev->doc).display_name;
}

}  // namespace korvel::cliprofile
