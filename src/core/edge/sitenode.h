// The site-node listing the site-node release gate verified for this
// control's version (what the gate's Current answers, through Core's
// SiteNodeRelease port), the checks of site-node images and of an org's
// site_node_image pin against it, and every org's pin, for the gate's
// re-check. No state; the pins are read in one instance transaction and
// one org transaction per org.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/ports/sitenode_release.h"
#include "releasemanifest/sitenode.h"

namespace korvel::core {

struct Core;

// The listing and the show answer are the site-node port's records
// (core/ports/sitenode_release.h).

// The verified listing (a copy); none when no check applies (no gate on a
// control that isn't serving); a refusal ending
// "(site-node.release-unverified)" when the gate has none or there is no
// gate on a serving control.
Result<std::optional<SiteNodeListing>> siteNodeRelease(const Core& c);

// Checks a node image and an optional NAT64 image (repository "@" digest)
// against the listing's digests; the listing, or none when no check applies.
Result<std::optional<SiteNodeListing>> checkSiteNodeImages(const Core& c, std::string_view image,
                                                           std::string_view nat64);

// Accepts a site_node_image pin only when it is the listing's gateway image
// (or when no check applies).
Status checkSiteNodePin(const Core& c, std::string_view pin);

// The org's pin beside the verified listing; answers even when nothing is
// verified, failing only when the org's settings can't be read.
Result<SiteNodeShow> ShowSiteNode(Core& c, const Context& ctx, const OrgID& org_id);

// Org id -> pinned gateway digest, for the orgs whose site_node_image is a
// JSON string "sha256:" and 64 lower-case hex digits.
Result<std::map<std::string, std::string>> SiteNodePins(Core& c, const Context& ctx);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
