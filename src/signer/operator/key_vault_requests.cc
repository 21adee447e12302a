/*
 * Reads the operator requests kept as a JSON document inside one Key Vault secret.
 * NewKeyVaultRequests checks the settings and builds the base URL and the managed identity token
 * source; Requests then asks for a token, fetches the secret and decodes twice, first the vault's
 * reply and then the text in its value. No result is kept between calls, so each one sees the
 * secret as it is at that time.
 */
#include "signer/operator/key_vault_requests.h"

#include <fmt/format.h>

#include <chrono>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/http_send.h"
#include "signer/escrow/imds_token.h"
#include "signer/escrow/url_text.h"

namespace korvel::signer {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using namespace std::chrono_literals;

struct SecretAnswer {
  std::string value;
};
BOOST_DESCRIBE_STRUCT(SecretAnswer, (), (value))

struct RequestsDoc {
  int64_t v = 0;
  std::vector<OperatorRequest> requests;
};
BOOST_DESCRIBE_STRUCT(RequestsDoc, (), (v, requests))

bool SecretName(std::string_view s) {
  // One to 127 ASCII letters, digits or hyphens; a name with "/" or "." fails.
  if (s.empty() || s.size() > 127) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'))
      return false;
  return true;
}

}  // namespace

Result<std::vector<OperatorRequest>> KeyVaultRequests::Requests(const Context& ctx) {
  if (!Token) return Fail("key vault: no token source");
  const std::string token = KORVEL_TRY(Token->Token(ctx));
  net::ClientRequest req{.method = "GET",
                         .path = VaultURL + "/secrets/" + PathEscape(Secret) + "?api-version=7.4"};
  req.headers.Set("Authorization", "Bearer " + token);
  net::Response resp = KORVEL_TRY(Send(ctx, HTTP, {.timeout = 20s, .limit = 1 << 20}, req));
  if (resp.status != 200) return Fail(fmt::format("key vault: HTTP {}", resp.status));
  SecretAnswer answer;
  if (Status st = json::Unmarshal(resp.body, &answer); !st)
    return Fail(Error::Prefix("key vault", st.error()));
  RequestsDoc doc;
  // The value is a string that itself holds JSON, such as {"v":1,"requests":[]}, hence the second
  // decode and its own error prefix.
  if (Status st = json::Unmarshal(answer.value, &doc); !st)
    return Fail(Error::Prefix("operator requests", st.error()));
  // v starts at 0, so a document that leaves it unset is refused as well.
  if (doc.v != 1) return Fail(fmt::format("operator requests: version {}", doc.v));
  return std::move(doc.requests);
}

Result<KeyVaultRequests> NewKeyVaultRequests(std::string_view vault_url, std::string_view secret,
                                             std::string_view client_id) {
  const AzureEndpoints platform = Azure();
  Result<URLParts> u = ParseURL(vault_url);
  // Stays false when the URL doesn't parse, so that case gets the same message as a wrong host.
  bool ok = false;
  if (u) {
    std::string_view path = u->path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // A path of slashes alone counts as empty, so a trailing "/" is accepted while "/secrets" is
    // not.
    path = TrimRightChar(path, '/');
    ok = u->scheme == "https" && u->host.ends_with(platform.vault_host_suffix) && u->port.empty() &&
         path.empty() && u->query.empty() && !u->has_user;
  }
  if (!ok)
    return Fail("signer: operator_requests.vault_url " + Quote(vault_url) +
                " isn't https://<vault>" + platform.vault_host_suffix);
  if (!SecretName(secret))
    return Fail("signer: operator_requests.secret " + Quote(secret) +
                " isn't a Key Vault secret name");
  if (client_id.empty())
    return Fail("signer: operator_requests needs the managed identity's client_id");
  KeyVaultRequests r;
  // Rebuilt from the host alone, so appending "/secrets/" later can't double a slash.
  r.VaultURL = "https://" + u->host;
  r.Secret = std::string(secret);
  r.Token = std::make_shared<IMDSToken>(std::string(client_id),
                                        std::string(TrimRightChar(platform.vault_resource, '/')));
  return r;
}

}  // namespace korvel::signer
