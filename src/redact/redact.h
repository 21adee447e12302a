// The redactor of one bug report: secrets are removed outright and replaced
// by "[removed:<rule>]", identities (host names, IP addresses, user names,
// org names, MAC addresses) are masked by labels such as host-1 that stay the
// same for one value within the report. Secret rules run first, then the
// identity rules; a marker or label is never touched again. Not safe for use
// by several threads at once; the pattern tables are shared and read-only.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "redact/value.h"

namespace korvel::redact {

// The identity kinds, in the order used wherever kinds are listed.
inline constexpr std::array<std::string_view, 5> kKinds{"host", "ip", "user", "org", "mac"};
bool IsKind(std::string_view k);

// The rule names of removal markers.
inline constexpr std::array<std::string_view, 18> kRules{
    "pem",     "authorization", "cookie",  "bearer",       "jwt",         "github-token",
    "aws-key", "slack-token",   "api-key", "url-password", "invite-link", "url-query",
    "sas",     "secret-kv",     "session", "passkey-id",   "enrol-code",  "high-entropy"};
bool IsRule(std::string_view r);

// The redaction summary a report carries.
struct Summary {
  std::map<std::string, int64_t> removed;  // only rules that fired
  std::map<std::string, int64_t> masked;   // all five kinds
  std::vector<std::string> unmasked;       // in kind order
  bool operator==(const Summary&) const = default;
};
BOOST_DESCRIBE_STRUCT(Summary, (), (removed, masked, unmasked))

// The kinds of a comma list, each once in the order given; an unknown one
// fails: redact: unknown kind "x" (want host, ip, user or ...).
Result<std::vector<std::string>> ParseKinds(std::string_view list);

using KnownNames = std::map<std::string, std::vector<std::string>>;

class Redactor {
 public:
  // Kinds that are not one of the five are ignored; known names shorter
  // than 3 bytes are dropped; overlay addresses are always masked.
  Redactor(const std::vector<std::string>& unmask, const KnownNames& known,
           const std::vector<IPPrefix>& overlay);

  std::string String(std::string_view text);
  std::string Field(std::string_view key, std::string_view value);
  Value Any(const Value& v);
  // Raises the label counters past every label already in text.
  void Reserve(std::string_view text);
  redact::Summary Summary() const;

  // Whether any secret was removed so far.
  bool RemovedAny() const { return !removed_.empty(); }

  // The steps the rule files share.
  std::string mask(std::string_view kind, std::string_view shown, const std::string& key);
  std::string remove(std::string_view rule);
  std::string maskIdent(std::string_view kind, std::string_view text);
  bool maskableIP(const IPAddr& a) const;
  bool unmasked(std::string_view kind) const;
  std::string secrets(std::string_view text);

 private:
  struct knownName {
    std::string kind;
    std::string name;
  };
  std::string secretsAt(std::string_view text, int depth);
  std::string escapedSecrets(std::string_view text, int depth);
  std::string secretRules(std::string_view text);
  std::string urlRule(std::string_view url);
  std::string structuredSecrets(std::string_view text);
  std::string identities(std::string_view text);
  std::string knownNames(std::string_view text);

  std::vector<std::string> unmask_;
  std::vector<knownName> known_;
  std::vector<IPPrefix> overlay_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> tokens_;
  std::map<std::string, int64_t, std::less<>> next_;
  std::map<std::string, int64_t> removed_;
  std::map<std::string, int64_t, std::less<>> masked_;
};

// Helpers the rule files share.
namespace detail {
bool isMarker(std::string_view s);
std::string normName(std::string_view s);
std::string lower(std::string_view s);
// The groups of one match: [0] the whole match; a group that took no part
// is empty with a null data().
using Groups = std::vector<std::string_view>;
// Every non-overlapping match left to right replaced by fn of its groups.
class Pattern;
std::string replace(const Pattern& re, std::string_view text,
                    const std::function<std::string(const Groups&)>& fn);
// The stretches between matches replaced by fn; the matches stay.
std::string replaceAround(const Pattern& re, std::string_view text,
                          const std::function<std::string(std::string_view)>& fn);
// JSON string text without HTML escapes, for re-encoding an escaped string.
std::string quotePlain(std::string_view s);
// The key words of secret fields, as an alternation.
extern const char* const kWords;
// The rule a field name alone names ("" for none).
std::string secretKey(std::string_view key);
// The identity kind a field name names ("" for none).
std::string identKey(std::string_view key);
}  // namespace detail

}  // namespace korvel::redact
