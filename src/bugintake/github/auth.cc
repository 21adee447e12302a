// The App's own signed token, the installation token it trades for, and
// the App key's parsing.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>

#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "bugintake/github/client.h"
#include "crypto/pem.h"
#include "crypto/secret.h"

namespace korvel::github {
namespace {

// Used to compare repository names, which GitHub treats without regard to case. The lambda takes
// an unsigned char because tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The label of the first "-----BEGIN <label>-----" line, or nullopt.
std::optional<std::string> firstLabel(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t at = text.find(kBegin);
  if (at == std::string_view::npos) return std::nullopt;
  size_t from = at + kBegin.size();
  size_t end = text.find("-----", from);
  size_t nl = text.find('\n', from);
  // The closing dashes must be on the same line as BEGIN. Otherwise a damaged first line would
  // take its label from text further down.
  if (end == std::string_view::npos || (nl != std::string_view::npos && nl < end))
    return std::nullopt;
  return std::string(text.substr(from, end - from));
}

}  // namespace

// The label picks the parser: "PRIVATE KEY" is PKCS#8 and "RSA PRIVATE KEY" is PKCS#1. Any other
// label, such as that of an EC or encrypted key, is refused by name before the block is decoded.
Result<crypto::PrivateKey> parseKey(std::span<const uint8_t> pem) {
  std::string_view text = AsText(pem);
  std::optional<std::string> label = firstLabel(text);
  if (!label) return Fail("bugintake: the App key isn't PEM");
  if (*label != "PRIVATE KEY" && *label != "RSA PRIVATE KEY")
    return Fail(
        fmt::format("bugintake: the App key is a {} block, not an RSA private key", Quote(*label)));
  // The block from its BEGIN line on, so that text before it is skipped.
  Result<crypto::PEMBlock> block = crypto::DecodePEM(text.substr(text.find("-----BEGIN ")), *label);
  if (!block) return Fail("bugintake: the App key isn't PEM");
  std::optional<crypto::PrivateKey> key;
  const bool pkcs8 = *label == "PRIVATE KEY";
  key = pkcs8 ? crypto::PrivateKey::FromPKCS8(block->bytes)
              : crypto::PrivateKey::FromPKCS1(block->bytes);
  // Wiped before the result is checked, so the decoded key bytes are cleared on the failing path
  // too.
  crypto::Cleanse(block->bytes);
  if (!key)
    return Fail(pkcs8 ? "bugintake: the App key doesn't parse (PKCS#8)"
                      : "bugintake: the App key doesn't parse (PKCS#1)");
  // PKCS#8 can hold other kinds of key, so a successful parse doesn't yet mean RSA, which RS256
  // signing needs.
  if (key->type() != crypto::KeyType::kRSA) return Fail("bugintake: the App key isn't RSA");
  if (int bits = key->Public().bits(); bits < 2048)
    return Fail(fmt::format("bugintake: the App key is {} bits (min 2048)", bits));
  return std::move(*key);
}

Result<std::string> Client::appJWT(const Context& ctx) {
  std::optional<crypto::PrivateKey> key;
  {
    MutexLock lock(mu_);
    // A copy is taken so that signing runs without the lock. A dropKey on another thread then
    // can't pull the key away in mid-use.
    key = key_;
  }
  // The key is fetched and parsed outside the lock. Two threads may both do so, and the later
  // one's key stays cached.
  if (!key) {
    Result<Bytes> pem = s_.keys->AppKey(ctx);
    if (!pem) return Fail(Error::Prefix("bugintake: the App key", pem.error()));
    Result<crypto::PrivateKey> parsed = parseKey(*pem);
    crypto::Cleanse(*pem);
    if (!parsed) return Fail(parsed.error());
    key = *parsed;
    MutexLock lock(mu_);
    key_ = *parsed;
  }
  const int64_t t =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  const std::string header = B64UrlEncode(R"({"alg":"RS256","typ":"JWT"})");
  // iat lies 60 s in the past to allow for a GitHub clock that runs behind, and exp 540 s ahead,
  // which keeps the span at GitHub's limit of 10 minutes. With t = 1000 the claims are 940 and
  // 1540.
  const std::string claims =
      B64UrlEncode(fmt::format(R"({{"iat":{},"exp":{},"iss":"{}"}})", t - 60, t + 540, s_.app_id));
  const std::string signed_part = header + "." + claims;
  Result<Bytes> sig = key->SignRS256(AsBytes(signed_part));
  if (!sig) return Fail("bugintake: signing the App JWT failed");
  return signed_part + "." + B64UrlEncode(*sig);
}

Result<std::string> Client::token(const Context& ctx) {
  {
    MutexLock lock(mu_);
    // A token is reused until five minutes before its expiry, so that it doesn't run out during a
    // request: one that expires at 12:00 is replaced from 11:55.
    if (!tok_.empty() && now() < tokExp_ - std::chrono::minutes(5)) return tok_.reveal();
  }
  boost::json::object body{
      {"repositories", boost::json::array{boost::json::string(s_.repo)}},
      {"permissions", boost::json::object{{"issues", "write"}, {"metadata", "read"}}}};
  // as_app is essential here: it makes call sign in with appJWT. Without it call would ask token
  // for a credential and recurse.
  std::string a = KORVEL_TRY(
      call(ctx, {.as_app = true,
                 .method = "POST",
                 .path = fmt::format("/app/installations/{}/access_tokens", s_.install_id),
                 .retried = true,
                 .body = boost::json::serialize(body)}));
  Result<boost::json::value> v = json::Parse(a);
  const boost::json::object* o = v && v->is_object() ? &v->as_object() : nullptr;
  auto str = [&](std::string_view k) -> std::string {
    const boost::json::value* m = o ? o->if_contains(k) : nullptr;
    return m && m->is_string() ? std::string(m->as_string()) : "";
  };
  std::string tok = str("token");
  Result<Time> exp = ParseRFC3339(str("expires_at"));
  // The destructor wipes the raw answer, which contains the token, on every return below, refusals
  // included.
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::Cleanse(s); }
  } wipe{a};
  // This also catches an answer that isn't a JSON object, as str then yields "". Past this point o
  // is not null, and the next reads depend on that.
  if (tok.empty() || !exp || *exp <= now())
    return Fail("github: the installation token answer has no token or is already expired");
  const std::string full = lower(fullName());
  // Three things must hold: the selection is "selected", exactly one repository is listed, and its
  // name is ours. A token that reaches further is refused, not used.
  bool scoped = str("repository_selection") == "selected";
  const boost::json::value* repos = o->if_contains("repositories");
  if (!repos || !repos->is_array() || repos->as_array().size() != 1) {
    scoped = false;
  } else {
    const boost::json::value& r = repos->as_array()[0];
    const boost::json::value* fn = r.is_object() ? r.as_object().if_contains("full_name") : nullptr;
    if (!fn || !fn->is_string() || lower(std::string(fn->as_string())) != full) scoped = false;
  }
  if (!scoped)
    return Fail("github: the installation token isn't scoped to " + fullName() + " alone; refused");
  const boost::json::value* perms = o->if_contains("permissions");
  size_t listed = perms && perms->is_object() ? perms->as_object().size() : 0;
  // Both the count and the two levels are checked. A third permission makes listed 3 and fails,
  // and so does issues with level "read".
  bool exact = listed == 2;
  for (auto [name, level] : {std::pair{"issues", "write"}, std::pair{"metadata", "read"}}) {
    const boost::json::value* p =
        perms && perms->is_object() ? perms->as_object().if_contains(name) : nullptr;
    if (!p || !p->is_string() || p->as_string() != level) exact = false;
  }
  if (!exact)
    return Fail(fmt::format(
        "github: the installation token's permissions aren't exactly the {} asked for ({} "
        "listed); refused",
        2, listed));
  // Token and expiry are stored together, and only after every check above, so a refused token
  // isn't cached.
  MutexLock lock(mu_);
  tok_ = Secret(tok);
  tokExp_ = *exp;
  return tok;
}

}  // namespace korvel::github
