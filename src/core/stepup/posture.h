// An org's security posture: the view of every security setting with where
// its value comes from and who may move it, and the move to another posture
// (any Admin stricter, only an Owner looser, refused when the settings
// changed since the caller read them). Nothing is kept in memory: safe from
// any thread; each call runs one org transaction.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "core/org/settings.h"
#include "settings/postures.h"

namespace korvel::core {

struct Core;

// One security setting as the org has it.
struct PostureRow {
  std::string key;
  std::string label;
  std::string help;
  std::string value;                            // shown effective value
  std::string source;                           // "own", "posture" or "default"
  std::map<std::string, std::string> postures;  // posture-following settings only
  std::vector<std::string> values;              // enum and bool settings only
  std::string tighten;                          // least role: "admin" or "owner"
  std::string loosen;
  bool operator==(const PostureRow&) const = default;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"postures", "values"};
};
BOOST_DESCRIBE_STRUCT(PostureRow, (),
                      (key, label, help, value, source, postures, values, tighten, loosen))

struct PostureView {
  std::string posture;
  bool custom = false;
  std::vector<std::string> pins;  // in registry order
  std::string version;
  std::vector<PostureRow> rows;  // every security setting but the posture itself
  std::vector<std::string> floors;
  bool reset = true;  // a move drops the pins
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"pins"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonKeys{
      {{"rows", "settings"}}};
};
BOOST_DESCRIBE_STRUCT(PostureView, (), (posture, custom, pins, version, rows, floors, reset))

// The answer of a move and the detail of its audit line. Its JSON writes
// the changes with the members "Key", "From", "To", "Looser", and null for
// none.
struct PostureMove {
  std::string from;  // "custom(<posture>)" when the org had pins
  std::string to;
  std::vector<settings::Change> changes;  // registry order
  bool needs_owner = false;               // some change loosens a setting
};
void JsonWrite(json::Writer& w, const PostureMove& m);

// The view of an org's stored settings.
PostureView postureView(const SettingsMap& stored);

Result<PostureView> ShowPosture(Core& c, const Context& ctx, const OrgID& org);

// Moves org to posture ("relaxed", "standard" or "strict") when version is
// the settings version the caller read (an empty one never is); a move that
// loosens any setting needs may_loosen. Drops every pin, bumps the org's
// generation and writes "org.posture.set".
Result<PostureMove> SetPosture(Core& c, const Context& ctx, const OrgID& org,
                               std::string_view posture, std::string_view version,
                               std::string_view actor, bool may_loosen);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::core::PostureMove);
KORVEL_JSON_EXTERN(Marshal, korvel::core::PostureView);
