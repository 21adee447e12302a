// The one Ignition document (spec 3.4.0) that turns a fresh Fedora CoreOS
// machine into a site node: it writes files only (the node's parameters,
// its infra code, host name, sysctl file, the node's quadlet unit, its
// Zincati update window and, with NAT64, the translator's units). Render
// makes it; Check decides whether a document is exactly one Render writes.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace korvel::edge::ignition {

// The node parameter file, /etc/korvel/node.json (also what the site node
// reads at start).
struct Params {
  std::string control_url;
  std::string controller_id;
  std::string org;
  std::string anchor;
  std::string kind;  // "gateway" or "relay"
  std::string name;
  std::string site;
  std::string lan_iface;
  std::string image;
  std::string nat64_image;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"site", "lan_iface", "image",
                                                                  "nat64_image"};
};
BOOST_DESCRIBE_STRUCT(Params, (),
                      (control_url, controller_id, org, anchor, kind, name, site, lan_iface, image,
                       nat64_image))

// A node's weekly OS-update window (UTC).
struct Window {
  std::string Day;            // "day": Mon..Sun
  std::string Start;          // "start_time": HH:MM
  int64_t LengthMinutes = 0;  // "length_minutes": 30..240
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kJsonKeys{
      {{"Day", "day"}, {"Start", "start_time"}, {"LengthMinutes", "length_minutes"}}};

  Status Valid() const;
  // Whether the two overlap anywhere in the week (touching does not count);
  // both must be valid.
  bool Overlaps(const Window& o) const;
  // The start and end minute in the week starting Monday 00:00.
  std::pair<int64_t, int64_t> span() const;
};
BOOST_DESCRIBE_STRUCT(Window, (), (Day, Start, LengthMinutes))

struct Input {
  Params params;
  std::string Code;   // the infra join code
  std::string Image;  // the node image; always written into params.image
  Window window;
};

// Checks the input in a fixed order (first failure wins), then writes the
// document: two-space indented JSON, no trailing newline.
Result<std::string> Render(const Input& in);

// The document's shape (stage one), then the document against a fresh
// Render of what it carries (stage two); each stage's problems joined by
// "; ". Nothing but white space may follow the document.
Status Check(std::string_view doc);

// The node unit's text.
std::string quadlet(std::string_view kind, std::string_view image, bool nat64);

// The `korvel edge ignition-check <file>` command: "ok: ..." on out and 0,
// or "korvel edge ignition-check: <error>" on err and 2.
int RunCheck(const std::string& path, std::FILE* out, std::FILE* err);

}  // namespace korvel::edge::ignition

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::edge::ignition::Params);
