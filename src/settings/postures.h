// Security postures and effective settings: the values that count for an
// org's stored settings, posture moves, the settings version and the fixed
// security floors. Pure functions over read-only data: safe from any thread.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/registry.h"

namespace korvel::settings {

inline constexpr std::array<std::string_view, 3> AllPostures{"relaxed", "standard", "strict"};

// An org's org_settings rows: key to the raw JSON value. A missing key is unset.
using StoredMap = std::map<std::string, std::string, std::less<>>;

// One difference a posture move makes.
struct Change {
  std::string Key;
  std::string From;     // display text before the move
  std::string To;       // display text after the move
  bool Looser = false;  // To is looser than From
  bool operator==(const Change&) const = default;
};

// One security floor that no posture and no setting can lower.
struct Floor {
  std::string ID;  // "F1" to "F15"
  std::string Text;
  std::vector<int> Decisions;
};

// The 15 floors, in order.
const std::vector<Floor>& Floors();

// The org's posture: "standard" when unset, the stored one when it is one of
// AllPostures, else (unreadable, or any other text) "strict".
Posture PostureOf(const StoredMap& stored);

// The stored JSON value that shows as `text` for the row: a JSON string for
// "enum" and "duration" rows (a duration's "0" becomes "0s"), else the text
// itself as the value.
std::string Raw(std::string_view text, const Setting& row);

// The value that counts for one setting, or nullopt when there is none.
// Non-security rows count as stored; a security row's readable value counts
// unless past its ceiling (then the ceiling), an unreadable one counts as the
// fallback, and an unset one as the posture's preset when it has one.
std::optional<std::string> Effective1(std::string_view stored, bool has_row,
                                      std::string_view posture, const Setting& row);

// The effective map: every stored entry (keys outside the registry included),
// with each registry row's value replaced by Effective1, or removed when it
// has none. The argument is not changed.
StoredMap Overlay(const StoredMap& stored);

// The keys of posture-moved settings the org has set itself, in registry order.
std::vector<std::string> Pins(const StoredMap& stored);

struct MoveResult {
  StoredMap Stored;             // the stored map after the move
  std::vector<Change> Changes;  // in registry order
};

// Moves the org to posture t: drops its own values of posture-moved settings,
// sets security_posture, and lists every security setting whose shown value
// changes. t is not checked; callers pass one of AllPostures.
MoveResult Move(const StoredMap& stored, std::string_view t);

// 16 lower-case hex digits over the org's stored security settings (their
// display texts, "?" and the raw JSON for unreadable ones), in registry order.
std::string Version(const StoredMap& stored);

}  // namespace korvel::settings
