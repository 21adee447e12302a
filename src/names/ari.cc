/*
 * Finds when a certificate should be renewed. The certificate id is built from its key id and
 * serial, the directory is fetched to learn the renewalInfo URL, and a second GET on that URL plus
 * the id yields the window. renewalDue then weighs that result against the leaf's end, and takes
 * both as Results so that a failed fetch or parse still leads to a decision.
 */
#include "names/ari.h"

#include <fmt/format.h>

#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "net/client.h"

namespace korvel::names {

Result<crypto::CertInfo> leafOf(std::string_view chain_pem) {
  if (chain_pem.find("-----BEGIN ") == std::string_view::npos) return Fail("acme: empty chain");
  return crypto::ReadCertPEM(chain_pem);
}

Result<std::string> ARICertID(const crypto::CertInfo& cert) {
  if (cert.aki.empty()) return Fail("acme: the cert has no AKI");
  Bytes serial = cert.serial;
  // DER integers are signed, so a first byte of 0x80 or more needs a leading zero to stay
  // positive: 87 65 becomes 00 87 65. An empty serial becomes a single zero byte.
  if (serial.empty() || (serial[0] & 0x80)) serial.insert(serial.begin(), 0);
  return B64UrlEncode(cert.aki) + "." + B64UrlEncode(serial);
}

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr auto kCallLimit = std::chrono::seconds(30);

// Member names here and in the records below are the JSON keys, so renaming one changes what is
// read.
struct Directory {
  std::string renewalInfo;
};
BOOST_DESCRIBE_STRUCT(Directory, (), (renewalInfo))

struct WindowJSON {
  Time start{};
  Time end{};
};
BOOST_DESCRIBE_STRUCT(WindowJSON, (), (start, end))

struct RenewalInfo {
  WindowJSON suggestedWindow;
};
BOOST_DESCRIBE_STRUCT(RenewalInfo, (), (suggestedWindow))

template <class T>
Result<T> getJSON(const Context& ctx, const net::HttpClient& http, const std::string& url) {
  // Derived anew on each call, so the two GETs don't share one 30-second budget.
  Context bounded = ctx.WithTimeout(kCallLimit);
  net::Response resp = KORVEL_TRY(http.Do(bounded, {.path = url, .read_at_most = 1 << 20}));
  if (resp.status != 200) return Fail(fmt::format("acme: GET {}: HTTP {}", url, resp.status));
  T out;
  KORVEL_TRY(json::Unmarshal(resp.body, &out));
  return out;
}

}  // namespace

Result<Window> RenewalWindow(const Context& ctx, const net::HttpClient* http,
                             std::string_view directory, const crypto::CertInfo& cert) {
  // Comes first so that a certificate without a key id fails before any request is sent.
  const std::string id = KORVEL_TRY(ARICertID(cert));
  // Declared at function scope because http points into it through both GETs.
  std::unique_ptr<net::HttpClient> own;
  if (!http) {
    own = std::make_unique<net::HttpClient>(net::ClientOptions{.timeout = kCallLimit});
    http = own.get();
  }
  Directory dir = KORVEL_TRY(getJSON<Directory>(ctx, *http, std::string(directory)));
  if (dir.renewalInfo.empty()) return Fail("acme: the server offers no renewalInfo (ARI)");
  // Trailing slashes are dropped so that exactly one separates base and id: ".../ari//" becomes
  // ".../ari/<id>".
  std::string base = dir.renewalInfo;
  while (base.ends_with('/')) base.pop_back();
  RenewalInfo info = KORVEL_TRY(getJSON<RenewalInfo>(ctx, *http, base + "/" + id));
  return Window{.Start = info.suggestedWindow.start, .End = info.suggestedWindow.end};
}

bool renewalDue(Time now, const Result<crypto::CertInfo>& leaf, const Result<Window>& window) {
  if (!leaf) return true;
  // Strictly later than the mark: at exactly 30 days before the end this is still false.
  const bool fallback = now > leaf->not_after - std::chrono::hours(30 * 24);
  if (!window) return fallback;
  // A window past the certificate's end, or an inverted one, would have the
  // issuer wait while the certificate lapses: no window at all.
  if (window->Start > leaf->not_after || window->End < window->Start) return fallback;
  // The window's End plays no part here, so a window that has wholly passed still makes the
  // certificate due.
  return now >= window->Start;
}

}  // namespace korvel::names
