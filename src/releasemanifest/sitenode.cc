/*
 * Turns a manifest of the site-node kind into a SiteNode record, or refuses it at the first rule
 * it breaks, and compares a listing with the ones recorded earlier. SiteNodeOf checks kind,
 * images, files and host in that order, decoding each raw entry strictly; checkSiteNodeFile uses
 * the upstream table to decide whether a url is required or forbidden. siteNodeTopLevel works
 * apart from this, on the raw body. CheckSiteNodeMarks takes the digests as they stand and does
 * not check their form.
 */
#include "releasemanifest/sitenode.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/gotext.h"

namespace korvel::releasemanifest {

namespace {

// SiteNodeOf indexes 0 to 3 for its message and compares the map size with a literal 4, so a new
// key means changing both places.
constexpr std::string_view kFileKeys[] = {"helper", "readme", "fcos-base-zip", "kvpctl-zip"};

// from is the files key of the zip the host file must come out of. ext must be lowercase because
// it is compared with a lowered name: kvpctl.EXE passes as .exe.
struct HostRow {
  std::string_view key, from, ext;
};
constexpr HostRow kHostRows[] = {{"fcos_base", "fcos-base-zip", ".vhdx"},
                                 {"kvpctl", "kvpctl-zip", ".exe"}};

Error SiteMalformed(std::string_view d) {
  return Error::Wrap(ErrMalformed, "site-node: " + std::string(d));
}

// One to 200 characters starting with a letter or digit, so no slash or leading dot gets in. The
// pattern alone would let a..b through, hence the second test.
bool PlainName(std::string_view n) {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$");
  return std::regex_match(n.begin(), n.end(), re) && n.find("..") == std::string_view::npos;
}

Status NameHashSize(std::string_view name, std::string_view sha, int64_t size, int64_t limit) {
  if (!PlainName(name)) return Fail(fmt::format("name {} is not a plain file name", Quote(name)));
  if (!IsLowerHex(sha, 64))
    return Fail(fmt::format("sha256 {} is not 64 lowercase hex", Quote(sha)));
  if (size < 1 || size > limit) return Fail(fmt::format("size {} is outside 1..{}", size, limit));
  return Ok();
}

Status UpstreamURL(std::string_view name, std::string_view url, std::string_view host) {
  // A failed parse stops the chain before u is dereferenced. Host and port are compared together
  // and exactly as written, so host:443 or a capital letter in the host is refused.
  auto u = boost::urls::parse_uri(url);
  bool ok = u.has_value() && u->scheme() == "https" && u->has_authority() &&
            u->encoded_host_and_port() == host && !u->has_userinfo() && !u->has_query() &&
            !u->has_fragment();
  if (!ok)
    return Fail(fmt::format("url {}: want https://{}/... with no port, user, query or fragment",
                            Quote(url), host));
  // Trailing slashes are dropped, then the last segment is compared still percent-encoded:
  // /a/b.zip gives b.zip, while b%2Ezip does not match the name b.zip.
  std::string_view path = u->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last != name || !name.ends_with(".zip"))
    return Fail(
        fmt::format("url {} does not end in the file's name {} (a .zip)", Quote(url), Quote(name)));
  return Ok();
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

}  // namespace

const UpstreamTable& BuiltinUpstream() {
  static const UpstreamTable t{
      {"fcos-base-zip", {"builds.coreos.fedoraproject.org"}},
      {"kvpctl-zip",
       {"github.com", "release-assets.githubusercontent.com", "objects.githubusercontent.com"}}};
  return t;
}

Status siteNodeTopLevel(std::string_view body, const Manifest& m) {
  static const std::set<std::string, std::less<>> kAllowed{
      "product",    "kind",   "version", "counter", "channel",    "signed_by",
      "created_at", "images", "files",   "host",    "rollback_of"};
  Result<boost::json::value> v = json::Parse(body);
  if (!v || !v->is_object())
    return Fail(Error::Wrap(ErrMalformed,
                            "parse: " + (v ? std::string("not a JSON object") : v.error().text())));
  for (const auto& kv : v->get_object())
    if (!kAllowed.contains(std::string_view(kv.key())))
      return Fail(SiteMalformed(fmt::format("unknown top-level key {}", Quote(kv.key()))));
  // The product is held to the same word as the kind; the kind itself is left to SiteNodeOf.
  if (m.product != kKindSiteNode)
    return Fail(SiteMalformed(fmt::format("product {}", Quote(m.product))));
  return Ok();
}

Status checkSiteNodeFile(std::string_view key, const FileEntry& e, const UpstreamTable& up) {
  // 1 MiB for the two small files, 16 GiB for the zips; a size equal to the limit is allowed.
  int64_t limit = (key == "helper" || key == "readme") ? kSmallFileLimit : kZipLimit;
  if (Status st = NameHashSize(e.name, e.sha256, e.size, limit); !st)
    return Fail(fmt::format("files[{}]: {}", Quote(key), st.error().text()));
  if ((key == "helper" && e.name != "New-KorvelSiteNode.ps1") ||
      (key == "readme" && e.name != "README.md"))
    return Fail(fmt::format("files[{}] is named {}", Quote(key), Quote(e.name)));
  // A row with an empty host list counts as no row, which also keeps front() valid. With the
  // built-in table a kvpctl-zip url on objects.githubusercontent.com is refused, as that host is
  // not first.
  if (auto it = up.find(std::string(key)); it != up.end() && !it->second.empty()) {
    if (Status st = UpstreamURL(e.name, e.url, it->second.front()); !st)
      return Fail(fmt::format("files[{}]: {}", Quote(key), st.error().text()));
    return Ok();
  }
  if (!e.url.empty())
    return Fail(fmt::format("files[{}] is a release-store file and carries no url", Quote(key)));
  return Ok();
}

Result<SiteNode> SiteNodeOf(const Manifest& m) { return SiteNodeOf(m, BuiltinUpstream()); }

Result<SiteNode> SiteNodeOf(const Manifest& m, const UpstreamTable& up) {
  if (m.kind != kKindSiteNode)
    return Fail(Error::Wrap(ErrKindMismatch,
                            fmt::format("kind {} is not {}", Quote(m.kind), kKindSiteNode)));
  auto image = [&](const char* k) {
    auto it = m.images.find(k);
    return it == m.images.end() ? std::string() : it->second;
  };
  SiteNode out{
      .Version = m.version, .Gateway = image("korvel-gateway"), .Nat64 = image("korvel-nat64")};
  // A missing image arrives here as an empty string. With the size fixed at two and both lookups
  // filled, no other image name can be present.
  if (m.images.size() != 2 || !ImageDigest(out.Gateway) || !ImageDigest(out.Nat64))
    return Fail(SiteMalformed(fmt::format("images must be exactly {} and {}, each sha256:<64 hex>",
                                          Quote("korvel-gateway"), Quote("korvel-nat64"))));
  if (out.Gateway == out.Nat64)
    return Fail(SiteMalformed("the gateway and NAT64 images are the same digest"));
  if (m.files.size() != 4)
    return Fail(SiteMalformed(fmt::format("files must be exactly {}, {}, {} and {}", kFileKeys[0],
                                          kFileKeys[1], kFileKeys[2], kFileKeys[3])));
  for (std::string_view key : kFileKeys) {
    auto it = m.files.find(std::string(key));
    if (it == m.files.end())
      return Fail(SiteMalformed(fmt::format("files[{}] missing", Quote(key))));
    FileEntry e;
    if (Status st = strictJSON(it->second.text, &e); !st)
      return Fail(SiteMalformed(fmt::format("files[{}]: {}", Quote(key), st.error().text())));
    if (Status st = checkSiteNodeFile(key, e, up); !st)
      return Fail(SiteMalformed(st.error().text()));
    out.Files.emplace(key, std::move(e));
  }
  if (m.host.size() != std::size(kHostRows))
    return Fail(SiteMalformed(
        fmt::format("host must be exactly {} and {}", Quote("fcos_base"), Quote("kvpctl"))));
  for (const HostRow& row : kHostRows) {
    auto it = m.host.find(std::string(row.key));
    if (it == m.host.end())
      return Fail(SiteMalformed(fmt::format("host[{}] missing", Quote(row.key))));
    HostFile h;
    if (Status st = strictJSON(it->second.text, &h); !st)
      return Fail(SiteMalformed(fmt::format("host[{}]: {}", Quote(row.key), st.error().text())));
    // Ties each host file to its own zip: fcos_base claiming kvpctl-zip is refused although that
    // is a valid files key.
    if (h.from != row.from)
      return Fail(SiteMalformed(fmt::format("host[{}].from is {}, want {}", Quote(row.key),
                                            Quote(h.from), Quote(row.from))));
    if (Status st = NameHashSize(h.file, h.sha256, h.size, kZipLimit); !st)
      return Fail(SiteMalformed(fmt::format("host[{}]: {}", Quote(row.key), st.error().text())));
    if (!Lower(h.file).ends_with(row.ext))
      return Fail(SiteMalformed(
          fmt::format("host[{}].file {} is not a {}", Quote(row.key), Quote(h.file), row.ext)));
    out.Host.emplace(row.key, std::move(h));
  }
  return out;
}

std::pair<std::string, std::string> SiteNodeDigests(const Manifest& m) {
  if (m.kind != kKindSiteNode) return {};
  auto image = [&](const char* k) {
    auto it = m.images.find(k);
    return it == m.images.end() ? std::string() : it->second;
  };
  return {image("korvel-gateway"), image("korvel-nat64")};
}

// Returns true for an accepted return to an older image, false for a plain listing. The order of
// marks does not matter, since their counters decide which is later.
Result<bool> CheckSiteNodeMarks(const Manifest& m, const std::vector<SiteNodeMark>& marks) {
  if (m.kind != kKindSiteNode)
    return Fail(Error::Wrap(ErrKindMismatch, fmt::format("{} is not a site-node listing", m.kind)));
  auto [g, n] = SiteNodeDigests(m);
  int64_t top = 0;
  for (const SiteNodeMark& k : marks) {
    // Reading the same listing again is fine; the same counter with another version or digest is
    // refused.
    if (k.Counter == m.counter && (k.Version != m.version || k.Gateway != g || k.Nat64 != n))
      return Fail(
          Error::Wrap(ErrBelowFloor, fmt::format("counter {} is already recorded for {} ({}, {})",
                                                 m.counter, k.Version, k.Gateway, k.Nat64)));
    top = std::max(top, k.Counter);
  }
  // The highest counter itself passes: with marks at 3 and 7, a matching 7 gets by and 5 does not.
  // With no marks top stays 0.
  if (m.counter < top)
    return Fail(Error::Wrap(
        ErrBelowFloor, fmt::format("counter {} is below the last listing's {}", m.counter, top)));
  bool rollback = false;
  struct Image {
    std::string_view key;
    const std::string& digest;
    std::string SiteNodeMark::*field;
  };
  // Each image is judged on its own, so one returning digest is enough even when the other is new.
  for (const Image& im : {Image{"korvel-gateway", g, &SiteNodeMark::Gateway},
                          Image{"korvel-nat64", n, &SiteNodeMark::Nat64}}) {
    for (const SiteNodeMark& a : marks) {
      if (a.*im.field != im.digest) continue;
      // Looks for a later mark that carried another digest. With X at counter 4 and Y at 6, a
      // listing at 7 with X is superseded at 6 unless rollback_of is set. That pair still matches
      // after an accepted rollback, so a listing at 8 still on X needs rollback_of too.
      for (const SiteNodeMark& b : marks) {
        if (b.Counter <= a.Counter || b.*im.field == im.digest) continue;
        if (m.rollback_of.empty())
          return Fail(Error::Wrap(ErrSuperseded, fmt::format("{} {} was superseded at counter {}",
                                                             im.key, im.digest, b.Counter)));
        rollback = true;
      }
    }
  }
  return rollback;
}

}  // namespace korvel::releasemanifest
