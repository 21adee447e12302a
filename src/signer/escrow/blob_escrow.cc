/*
 * Stores, reads and lists blobs of one container over REST, and builds such stores from checked
 * container URLs. An operation forms its URL, lets authorize add the headers, sends the request
 * and turns the status into a result. The token source, when set, decides both halves of the
 * authorisation: the URL then carries no signature and the headers carry a bearer token.
 */
#include "signer/escrow/blob_escrow.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/gotext.h"
#include "signer/custody/errors.h"
#include "signer/escrow/azure_endpoints.h"
#include "signer/escrow/blob_listing.h"
#include "signer/escrow/escrow_name.h"
#include "signer/escrow/http_send.h"
#include "signer/escrow/imds_token.h"
#include "signer/escrow/url_text.h"

namespace korvel::signer {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersion = "2023-11-03";
constexpr size_t kMaxObject = 1 << 20;
constexpr size_t kMaxListPage = 16 << 20;
// With 5000 names asked for per page this allows up to 500,000 names, and it ends a listing whose
// markers never run out.
constexpr int kMaxPages = 100;

// Only the status and one header reach the text, not the response body: 403 with the code
// "AuthorizationFailure" gives "escrow: azure: HTTP 403 (AuthorizationFailure)".
Error AzureErr(const net::Response& resp) {
  std::string code = resp.headers.Get("x-ms-error-code");
  if (code.empty()) return Error::New(fmt::format("escrow: azure: HTTP {}", resp.status));
  return Error::New(fmt::format("escrow: azure: HTTP {} ({})", resp.status, code));
}

// Callers put their own separator in front, "?" in blobURL and "&" in List, so "?sv=1" must become
// "sv=1". The result views the argument's memory.
std::string_view WithoutQuestionMark(std::string_view sas) {
  if (!sas.empty() && sas[0] == '?') sas.remove_prefix(1);
  return sas;
}

const SendOptions kSend{.timeout = 30s};

}  // namespace

// The name is checked first, so a refused one fails before any token is fetched or request sent.
Result<std::string> AzureBlobEscrow::blobURL(std::string_view name) const {
  KORVEL_TRY(CheckEscrowName(name));
  std::string url = std::string(TrimRightChar(ContainerURL, '/')) + "/" + PathEscape(name);
  if (!SAS.empty() && !Token) url += "?" + std::string(WithoutQuestionMark(SAS));
  return url;
}

// The version header is set before the early return because requests with a signature need it too.
// The token source is asked again for each request, so each page of a listing asks once.
Status AzureBlobEscrow::authorize(const Context& ctx, net::Headers& headers) const {
  headers.Set("x-ms-version", kVersion);
  if (!Token) return Ok();
  Result<std::string> token = Token->Token(ctx);
  if (!token) return Fail(Error::Prefix("escrow: azure: managed identity", token.error()));
  headers.Set("Authorization", "Bearer " + *token);
  return Ok();
}

Status AzureBlobEscrow::Put(const Context& ctx, std::string_view name,
                            std::span<const uint8_t> data) {
  net::ClientRequest req{
      .method = "PUT", .path = KORVEL_TRY(blobURL(name)), .body = std::string(AsText(data))};
  KORVEL_TRY(authorize(ctx, req.headers));
  req.headers.Set("x-ms-blob-type", "BlockBlob");
  // Makes the service refuse the write when the blob exists; without it a second Put would
  // overwrite the first escrow object.
  req.headers.Set("If-None-Match", "*");
  req.headers.Set("Content-Type", "application/json");
  Result<net::Response> resp = Send(ctx, HTTP, kSend, req);
  if (!resp) return Fail(Error::Prefix("escrow: azure", resp.error()));
  if (resp->status == 201) return Ok();
  if (resp->status == 409 || resp->status == 412) return Fail(kErrEscrowExists);
  return Fail(AzureErr(*resp));
}

Result<Bytes> AzureBlobEscrow::Get(const Context& ctx, std::string_view name) {
  net::ClientRequest req{.method = "GET", .path = KORVEL_TRY(blobURL(name))};
  KORVEL_TRY(authorize(ctx, req.headers));
  SendOptions opts = kSend;
  opts.limit = kMaxObject;
  net::Response resp = KORVEL_TRY(Send(ctx, HTTP, opts, req));
  if (resp.status != 200) return Fail(AzureErr(resp));
  return ToBytes(resp.body);
}

Result<std::vector<std::string>> AzureBlobEscrow::List(const Context& ctx) const {
  SendOptions opts = kSend;
  opts.limit = kMaxListPage;
  std::vector<std::string> names;
  std::optional<std::string> marker;
  for (int pages = 0;; ++pages) {
    // Checked before the 101st request: a listing that ends on its 100th page has already left the
    // loop and succeeds.
    if (pages == kMaxPages && marker)
      return Fail(fmt::format("escrow: azure: list: more than {} pages", kMaxPages));
    std::map<std::string, std::string> query{
        {"comp", "list"}, {"maxresults", "5000"}, {"restype", "container"}};
    if (marker) query["marker"] = *marker;
    std::string url = std::string(TrimRightChar(ContainerURL, '/')) + "?" + EncodeQuery(query);
    // The query already holds the listing parameters, hence "&" here where blobURL uses "?".
    if (!SAS.empty() && !Token) url += "&" + std::string(WithoutQuestionMark(SAS));
    net::ClientRequest req{.method = "GET", .path = std::move(url)};
    KORVEL_TRY(authorize(ctx, req.headers));
    Result<net::Response> resp = Send(ctx, HTTP, opts, req);
    if (!resp) return Fail(Error::Prefix("escrow: azure: list", resp.error()));
    if (resp->status != 200) return Fail(AzureErr(*resp));
    std::string_view body = resp->body;
    // A UTF-8 byte order mark may precede the XML; it is dropped so that the parser starts at the
    // markup.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    Result<BlobListing> page = ParseBlobListing(body);
    if (!page) return Fail(Error::Prefix("escrow: azure: list", page.error()));
    for (std::string& n : page->names) names.push_back(std::move(n));
    // An empty marker, not an empty page, ends the listing.
    if (page->next_marker.empty()) break;
    marker = std::move(page->next_marker);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<AzureBlobEscrow> NewAzureVaultContainer(std::string_view container_url,
                                               std::string_view client_id) {
  Result<URLParts> u = ParseURL(container_url);
  if (!u) return Fail(Error::Prefix("escrow: container URL " + Quote(container_url), u.error()));
  // Read once, so the check and the refusal text use the same suffix even if the endpoints are
  // replaced meanwhile.
  const std::string suffix = Azure().blob_host_suffix;
  std::string_view path = u->escaped_path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  path = TrimRightChar(path, '/');
  // Requests to this host will carry a bearer token, so scheme and host are held to the expected
  // ones here. The path "/keys/" is trimmed to "keys" and passes; "/keys/a" keeps a slash and is
  // refused.
  bool ok = u->scheme == "https" && u->host.ends_with(suffix) && u->port.empty() && !path.empty() &&
            path.find('/') == std::string_view::npos && u->query.empty() && u->fragment.empty() &&
            !u->has_user;
  if (!ok)
    return Fail("escrow: container URL " + Quote(container_url) + " isn't https://<account>" +
                suffix + "/<container>");
  if (client_id.empty())
    return Fail("escrow: the container URL needs the managed identity's client_id");
  return AzureBlobEscrow(std::string(container_url),
                         std::make_shared<IMDSToken>(std::string(client_id)));
}

Result<std::vector<AzureBlobEscrow>> NewAzureVaultContainers(
    std::string_view endpoint, std::string_view client_id, const std::vector<std::string>& names) {
  std::vector<AzureBlobEscrow> stores;
  const std::string base(TrimRightChar(endpoint, '/'));
  // Joining before checking applies the single-segment rule to each name, so "a/b" is refused. An
  // empty list gives no stores and leaves endpoint and client_id unchecked.
  for (const std::string& name : names)
    stores.push_back(KORVEL_TRY(NewAzureVaultContainer(base + "/" + name, client_id)));
  return stores;
}

}  // namespace korvel::signer
