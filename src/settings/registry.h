// The org settings registry: the fixed, ordered table of the 47 settings an
// org carries, and the operations that read a stored value through its row
// (parse, show, compare for looseness, hold against the ceiling). The table
// is built once before first use and never changes: safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel::settings {

// How a setting's stored JSON value reads. A custom row keeps the stored
// text as it is.
enum class SettingKind : uint8_t {
  kCustom,
  kBool,
  kEnum,
  kList,
  kCount,
  kDuration,
  kFraction,
};

inline const Error kErrUnknownSettingKind = NewError("unknown setting kind");

}  // namespace korvel::settings

namespace korvel {

template <>
struct EnumTexts<settings::SettingKind> {
  static constexpr auto kList = std::to_array<EnumText<settings::SettingKind>>(
      {{settings::SettingKind::kCustom, "custom"},
       {settings::SettingKind::kBool, "bool"},
       {settings::SettingKind::kEnum, "enum"},
       {settings::SettingKind::kList, "list"},
       {settings::SettingKind::kCount, "count"},
       {settings::SettingKind::kDuration, "duration"},
       {settings::SettingKind::kFraction, "fraction"}});
  static const Error& Unknown() { return settings::kErrUnknownSettingKind; }
};

}  // namespace korvel

namespace korvel::settings {

// One of "relaxed", "standard", "strict" (postures.h lists them).
using Posture = std::string;

// One registry row. Rows are constants of the program.
struct Setting {
  std::string Key;                  // the setting's name and its org_settings key
  std::string Group;                // "security", "operational", "retired" or "record"
  std::optional<SettingKind> Kind;  // none only on the empty row of an unknown key
  std::vector<std::string> Values;  // enum and bool: accepted values, strictest first
  std::string LooserWay;            // count and duration: "higher", "lower" or empty
  std::string ZeroMeans;            // count and duration: what zero stands for, or empty
  std::string Default;              // the display text while unset
  std::string Ceiling;              // the loosest display value that counts; empty: none
  std::string Min;                  // count: the smallest accepted number; empty means 0
  std::map<Posture, std::string, std::less<>> Postures;  // presets of the security postures
  std::string PostureNote;                               // why no posture moves a security setting
  int PostureNoteDecision = 0;
  std::string Fallback;                  // the display value while the stored one can't be read
  std::string Tighten;                   // lowest role that may move it the strict way
  std::string Loosen;                    // lowest role that may move it the loose way
  bool Batchable = false;                // org set may change it in a batch / under the window
  bool CoreDefault = false;              // the core service's reader supplies Default
  std::vector<std::string> WindowClass;  // admin verbs whose window behaviour it decides
  std::string Combine;                   // how acting and home org values combine
  std::vector<std::string> EnforcedBy;   // "control", "signer", "client"
  std::string Command;                   // the client command that changes it
  std::string Label;
  std::string Help;
  std::string Description;
  std::vector<int> Decisions;

  // The display text of a stored JSON value, or an error whose text is the
  // kind's error text ("one of 0, 15m, ...", "a whole number, 0 or more", ...).
  // "custom" rows (and rows of no known kind) give the stored text unchanged.
  Result<std::string> Parse(std::string_view stored) const;
  // Default when the org has no row, "unreadable" when the value does not
  // parse, else the parsed text. Never fails.
  std::string Show(std::string_view stored, bool has_row) const;
  // True iff display text a is looser than display text b. A text that does
  // not read (outside Values, not a number) is never looser, nor is anything
  // looser than it.
  bool Looser(std::string_view a, std::string_view b) const;
  // True iff v is looser than the ceiling. Zero of a row whose zero means
  // "none"/"off" is never past it.
  bool PastCeiling(std::string_view v) const;
  // The number a display text reads as: nanoseconds for "duration" rows, a
  // decimal floating-point number otherwise; nullopt when it does not read.
  std::optional<double> number(std::string_view text) const;
  // True iff the row has at least one posture preset.
  bool InPostures() const { return !Postures.empty(); }
};

// The 47 rows in registry order, the order of every listing, overlay and hash.
const std::vector<Setting>& Registry();

// The row with that key and true, or an empty row (every field empty) and false.
std::pair<const Setting&, bool> Lookup(std::string_view key);

// A duration's text for settings: "%dh" when whole hours, "%dm" when whole
// minutes, else the common form (90 s: "1m30s"); zero is "0h".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace korvel::settings
