#include "signer/escrow/imds_token.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/context.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/retry.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/http_send.h"
#include "signer/escrow/url_text.h"

namespace korvel::signer {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using namespace std::chrono_literals;

struct TokenAnswer {
  std::string access_token;
  std::string expires_on;
  std::string resource;
};
BOOST_DESCRIBE_STRUCT(TokenAnswer, (), (access_token, expires_on, resource))

// Base-10 Unix seconds, with an optional sign.
std::optional<int64_t> ParseUnix(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The instant of Unix seconds s, held inside what Time can represent.
Time FromUnixClamped(int64_t s) {
  // Far from the ends, so that the 5-minute margin cannot overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000 - 1'000'000;
  return FromUnixSeconds(std::clamp(s, -kLimit, kLimit));
}

}  // namespace

Result<IMDSToken::Fetched> IMDSToken::fetch(const Context& ctx, bool* retryable) const {
  *retryable = false;
  const AzureEndpoints platform = Azure();
  const std::string resource = Resource.empty() ? platform.storage_resource : Resource;
  std::map<std::string, std::string> query{{"api-version", "2018-02-01"}, {"resource", resource}};
  if (!ClientID.empty()) query["client_id"] = ClientID;
  net::ClientRequest req{
      .method = "GET",
      .path = (Endpoint.empty() ? platform.imds_token_url : Endpoint) + "?" + EncodeQuery(query)};
  req.headers.Set("Metadata", "true");
  Result<net::Response> resp =
      Send(ctx, HTTP, {.timeout = 10s, .limit = 64 * 1024, .no_proxy = true}, req);
  if (!resp) {
    *retryable = true;
    return Fail(resp.error());
  }
  if (resp->status != 200) {
    *retryable = resp->status == 429 || resp->status >= 500;
    return Fail(fmt::format("IMDS: HTTP {}", resp->status));
  }
  TokenAnswer answer;
  if (!json::Unmarshal(resp->body, &answer) || answer.access_token.empty())
    return Fail("IMDS: no access_token in the response");
  if (TrimRightChar(answer.resource, '/') != TrimRightChar(resource, '/'))
    return Fail("IMDS: token for " + Quote(answer.resource) + ", not " + Quote(resource));
  std::optional<int64_t> expires = ParseUnix(answer.expires_on);
  if (!expires) return Fail("IMDS: bad expires_on");
  return Fetched{std::move(answer.access_token), FromUnixClamped(*expires)};
}

Result<std::string> IMDSToken::Token(const Context& ctx) {
  MutexLock lock(mu_);
  const Time now = Clock();
  if (!token_.empty() && now < expiry_ - std::chrono::minutes(5)) return token_;
  // Three attempts, 500 ms and then 1 s apart.
  Retry retry(ctx, {.first = 500ms}, 3);
  for (;;) {
    bool retryable = false;
    Result<Fetched> got = fetch(ctx, &retryable);
    if (got) {
      token_ = std::move(got->token);
      expiry_ = got->expiry;
      return token_;
    }
    if (!retryable || !KORVEL_TRY(retry.Next())) return Fail(got.error());
  }
}

}  // namespace korvel::signer
