/*
 * Holds site-node images against the release listing that c.SiteNodeRelease supplies.
 * siteNodeRelease reduces the states of that listing to a listing, nothing to check against, or a
 * refusal, and both check functions build on it. ShowSiteNode reads the same states but reports
 * them in its result instead of refusing. SiteNodePins gathers the pins stored in the orgs'
 * settings without consulting the listing.
 */
#include "core/edge/sitenode.h"

#include <vector>

#include "base/json.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/ports/sitenode_release.h"
#include "core/service/errors.h"
#include "releasemanifest/manifest.h"
#include "store/db/instance.h"
#include "store/store.h"

namespace korvel::core {

namespace sitenode {

// The digest of an image reference: what follows its first "@".
std::string_view digestOf(std::string_view image) {
  // The result points into image and must not outlive it. A reference without "@", such as one
  // with only a tag, gives an empty view.
  size_t at = image.find('@');
  return at == std::string_view::npos ? std::string_view() : image.substr(at + 1);
}

}  // namespace sitenode

// An empty optional is a success: no check is configured and none is required, so the callers
// accept the image as it is. Refusals come back as errors.
Result<std::optional<SiteNodeListing>> siteNodeRelease(const Core& c) {
  // The answer has three layers: no value when no check is configured, an error when the listing
  // could not be verified, and a null pointer when there is no listing.
  if (std::optional<Result<std::shared_ptr<const SiteNodeListing>>> gate =
          c.SiteNodeRelease->Listing()) {
    Result<std::shared_ptr<const SiteNodeListing>>& l = *gate;
    if (!l)
      return Fail(
          Refusef("site-node images are refused until this control verifies its korvel-site-node "
                  "listing: {} (site-node.release-unverified)",
                  l.error().text()));
    if (*l == nullptr)
      return Fail(
          Refusef("site-node images are refused until this control verifies its korvel-site-node "
                  "listing: no listing (site-node.release-unverified)"));
    return std::optional<SiteNodeListing>(**l);
  }
  // Reached only without a configured check; this flag decides whether that refuses images or lets
  // them through.
  if (c.SiteNodeRequired)
    return Fail(
        Refusef("site-node images are refused: this control has no site-node release check "
                "configured (site-node.release-unverified)"));
  return std::optional<SiteNodeListing>();
}

Result<std::optional<SiteNodeListing>> checkSiteNodeImages(const Core& c, std::string_view image,
                                                           std::string_view nat64) {
  std::optional<SiteNodeListing> l = KORVEL_TRY(siteNodeRelease(c));
  if (!l) return l;
  // Only the digest part is compared, so the registry and name in front of it may differ from one
  // site to another.
  if (sitenode::digestOf(image) != l->Gateway)
    return Fail(Refusef("--image {} is not the gateway image korvel-site-node {} lists ({})", image,
                        l->Version, l->Gateway));
  // The NAT64 image is optional, and an empty one is not checked.
  if (!nat64.empty() && sitenode::digestOf(nat64) != l->Nat64)
    return Fail(Refusef("--nat64_image {} is not the NAT64 image korvel-site-node {} lists ({})",
                        nat64, l->Version, l->Nat64));
  return l;
}

Status checkSiteNodePin(const Core& c, std::string_view pin) {
  std::optional<SiteNodeListing> l = KORVEL_TRY(siteNodeRelease(c));
  // The pin is compared whole, unlike the image references above, so one written as "name@digest"
  // does not match a listed bare digest.
  if (!l || pin == l->Gateway) return Ok();
  if (pin == l->Nat64)
    return Fail(Refusef(
        "site_node_image {} is korvel-site-node {}'s NAT64 image: the pin is the gateway image "
        "({})",
        pin, l->Version, l->Gateway));
  return Fail(Refusef("site_node_image {} is not the gateway image korvel-site-node {} lists ({})",
                      pin, l->Version, l->Gateway));
}

Result<SiteNodeShow> ShowSiteNode(Core& c, const Context& ctx, const OrgID& org_id) {
  SiteNodeShow out;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    SettingsMap m = KORVEL_TRY(RawSettings(ctx, tx));
    auto it = m.find("site_node_image");
    std::string pin;
    // A setting that is absent or is not a JSON string leaves OrgImage as it was and is no error.
    if (it != m.end() && json::Unmarshal(it->second, &pin)) out.OrgImage = std::move(pin);
    return Ok();
  }));
  // From here on an unusable listing is an answer, not a failure: Why gives the reason, and
  // OrgImage is already filled in.
  std::optional<Result<std::shared_ptr<const SiteNodeListing>>> gate = c.SiteNodeRelease->Listing();
  if (!gate) {
    out.Why = "this control has no site-node release check configured (no release store or root)";
    return out;
  }
  Result<std::shared_ptr<const SiteNodeListing>>& l = *gate;
  if (!l) {
    out.Why = l.error().text();
    return out;
  }
  if (*l == nullptr) {
    out.Why = "no listing";
    return out;
  }
  out.Verified = true;
  out.Listing = **l;
  // An org without a pin is not shown as listed.
  out.Listed = !out.OrgImage.empty() && out.OrgImage == (*l)->Gateway;
  return out;
}

Result<std::map<std::string, std::string>> SiteNodePins(Core& c, const Context& ctx) {
  std::vector<std::string> orgs;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<store::db::ListOrgHandlesRow> rows = KORVEL_TRY(store::db::ListOrgHandles(ctx, tx));
    // Cleared first, so that the list stays right if the callback is run more than once.
    orgs.clear();
    for (store::db::ListOrgHandlesRow& r : rows) orgs.push_back(r.org_id.Text());
    return Ok();
  }));
  std::map<std::string, std::string> pins;
  for (const std::string& org : orgs) {
    // Settings are read inside each org's own transaction, after the instance transaction has
    // ended. A database error in one org ends the whole call without a partial map.
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      SettingsMap m = KORVEL_TRY(RawSettings(ctx, tx));
      auto it = m.find("site_node_image");
      if (it == m.end()) return Ok();
      std::string pin;
      if (!json::Unmarshal(it->second, &pin)) return Ok();  // not a string
      // Only a pin that ImageDigest accepts is returned, so an org missing from the map may still
      // have some other value stored.
      if (releasemanifest::ImageDigest(pin)) pins[org] = pin;
      return Ok();
    }));
  }
  return pins;
}

}  // namespace korvel::core
