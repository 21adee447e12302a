// The identity rules: host names, IP addresses, user names, org names and
// MAC addresses become labels stable within one report. They run after the
// secret rules, in a fixed order; labels and markers are left alone.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "redact/pattern.h"
#include "redact/redact.h"

namespace korvel::redact {
namespace identity {

using detail::Groups;
using detail::Pattern;
using detail::replace;

// The callbacks in Redactor::identities address the capture groups by number, so a group added to
// or dropped from one of these patterns shifts the indexes used there.
struct patterns {
  // The value group takes a backslash together with the byte after it, so an escaped quote does
  // not end the value. Which keys count is left to identKey.
  Pattern jsonPair{R"lit("([A-Za-z_-]{2,24})"(\s*:\s*)"((?:[^"\\]|\\.)*)")lit"};
  // The value may not begin with a square bracket, so "user=[removed:session]" does not match and
  // its marker stays.
  Pattern keyEq{
      R"re((?i)\b(hostname|host|computer|computername|machine|device_name|certname|workstation|org|org_name|org_handle|orgname|organization|organisation|tenant_name|user|username|user_name|upn|account)=("?)([^\s"&,;\[\]][^\s"&,;\]]*))re"};
  // At least one space or tab must follow the colon. The value ends at the first blank, comma,
  // semicolon or square bracket, so it stops short of a marker.
  Pattern eventField{
      R"re((?i)\b(account name|user name|workstation name|computer name|computer|hostname|org|organization|organisation|account domain)(:[ \t]+)([^\s,;\[\]]+))re"};
  Pattern email{
      R"re(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.[A-Za-z]{2,63}\b)re"};
  // Three prefixes are known: a drive letter with Users, a UNC share named users, and /home/ or
  // /users/. A name with a separator behind it may hold up to three more words (group 2), so
  // `C:\Users\a b\x` yields "a b". A name that ends the path (group 4) stops at the first blank,
  // as nothing tells where it would end.
  Pattern profile{
      R"lit((?i)(\b[a-z]:(?:\\\\|\\|/)users(?:\\\\|\\|/)|\\{2,4}[A-Za-z0-9][A-Za-z0-9._$-]*\\{1,2}users\\{1,2}|(?:^|[\s"'=:(/])/(?:home|users)/)(?:([^\\/:*?"<>|\s]+(?: [^\\/:*?"<>|\s]+){0,3}?)(\\|/)|([^\\/:*?"<>|\s,;)\]]+)))lit"};
  // Up to four leading backslashes are allowed, so a path whose backslashes were doubled by
  // escaping is found too.
  Pattern unc{R"lit((^|[\s"'=(])(\\{2,4})([A-Za-z0-9][A-Za-z0-9._-]{0,62})(\\))lit"};
  Pattern mac{
      R"re(\b(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}\b|\b(?:[0-9A-Fa-f]{2}-){5}[0-9A-Fa-f]{2}\b|\b[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\b)re"};
  // Loose on purpose: any run of hex digits, dots and colons with two colons or more. The callback
  // trims the run and lets IPAddr::Parse decide.
  Pattern v6{R"re([0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*)re"};
  Pattern v4{R"re(\b(?:\d{1,3}\.){3}\d{1,3}\b)re"};
  // Group 1 is the last label, on which the decision rests. A final dot belongs to the match and
  // is put back by the callback.
  Pattern host{R"re((?i)\b(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+([a-z]{2,63})\b\.?)re"};
};

const patterns& pats() {
  static const patterns p;
  return p;
}

// Endings longer than two letters that make a dotted name a host. "notes.txt" stays as it is
// because "txt" is not here. Entries must be lower case, since the lookup is made with lowered
// text.
const std::set<std::string, std::less<>> kTopWords{
    "com",        "net",        "org",        "edu",        "gov",         "mil",
    "int",        "info",       "biz",        "pro",        "mobi",        "app",
    "dev",        "cloud",      "online",     "site",       "tech",        "xyz",
    "shop",       "store",      "blog",       "news",       "email",       "club",
    "network",    "systems",    "solutions",  "services",   "support",     "company",
    "agency",     "digital",    "studio",     "design",     "media",       "consulting",
    "website",    "space",      "software",   "security",   "internal",    "local",
    "lan",        "corp",       "home",       "intranet",   "localdomain", "example",
    "test",       "invalid",    "localhost",  "arpa",       "onion",       "ninja",
    "expert",     "partners",   "management", "technology", "computer",    "engineering",
    "health",     "law",        "legal",      "finance",    "financial",   "bank",
    "insurance",  "capital",    "church",     "school",     "academy",     "university",
    "institute",  "foundation", "charity",    "energy",     "solar",       "construction",
    "properties", "realty",     "estate",     "london",     "nyc",         "berlin",
    "paris",      "tokyo",      "africa",     "asia",       "eco",         "farm",
    "inc",        "llc",        "ltd",        "gmbh"};

// Two-letter endings that are as likely a file extension or a plain word. With a single dot they
// do not make a host, so "main.py" is kept; "example.de" is masked, as "de" is not listed.
const std::set<std::string, std::less<>> kTwoLetterWords{
    "md", "sh", "py", "rs", "js", "cs", "ts", "go", "rb", "pm", "so",
    "db", "ko", "mo", "po", "gz", "xz", "bz", "ps", "pl", "in", "hh",
    "cc", "el", "id", "ms", "to", "at", "is", "it", "do", "no", "am"};

// Public hosts that carry no identity.
const std::set<std::string, std::less<>> kPublicHosts{
    "github.com",    "api.github.com",    "objects.githubusercontent.com",
    "go.dev",        "pkg.go.dev",        "proxy.golang.org",
    "microsoft.com", "www.microsoft.com", "update.microsoft.com",
    "korvel.dev"};

const std::set<std::string, std::less<>> kKeptProfiles{"public", "default", "default user",
                                                       "all users"};

// The fallback "host" covers the remaining labels of eventField, so a label added to that pattern
// needs a case here unless it names a host.
std::string eventKind(std::string_view label) {
  std::string l = detail::lower(label);
  if (l == "account name" || l == "user name") return "user";
  if (l == "org" || l == "organization" || l == "organisation" || l == "account domain")
    return "org";
  return "host";
}

bool wordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// part must be a view into text's own buffer, as match groups are; for other views the pointer
// difference means nothing.
size_t offset(std::string_view text, std::string_view part) {
  return static_cast<size_t>(part.data() - text.data());
}

// The IPv6 rule keeps the colons it dropped after its label ("e::::" gives
// "ip-1::"), which reads again as a label and the address "1::": a label
// met again, left as it is. Any longer address after a label's hyphen is
// still an address.
bool labelAndColons(std::string_view text, size_t s, std::string_view parsed) {
  // Only digits followed by nothing but colons can be the rest of a label: "1::" gives digits = 1,
  // while "1::2" is refused.
  size_t digits = parsed.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos ||
      parsed.find_first_not_of(':', digits) != std::string_view::npos)
    return false;
  if (s == 0 || text[s - 1] != '-') return false;
  // Steps back over the lower-case word before the hyphen. For "ip-1::" with s = 3, k ends at 0
  // and the text tested is "ip-1".
  size_t k = s - 1;
  while (k > 0 && text[k - 1] >= 'a' && text[k - 1] <= 'z') --k;
  if (k > 0 && wordByte(text[k - 1])) return false;
  return detail::isMarker(text.substr(k, s - k + digits));
}

bool allOf(std::string_view s, bool (*f)(char)) { return std::all_of(s.begin(), s.end(), f); }
bool isLowerOrOther(char c) { return !(c >= 'A' && c <= 'Z'); }
bool isUpperOrOther(char c) { return !(c >= 'a' && c <= 'z'); }

}  // namespace identity

// Each step works on the output of the one before, and the order matters. Keyed values come first
// because the key tells their kind. E-mail addresses precede host names, or the domain part would
// be labelled alone, and MAC addresses precede the IPv6 rule, whose pattern also picks up hex
// pairs with colons.
std::string Redactor::identities(std::string_view in) {
  using detail::Groups;
  using identity::offset;
  const auto& p = identity::pats();
  auto str = [](std::string_view s) { return std::string(s); };
  std::string t(in);
  // 1. Keyed identities: JSON pairs, key=value, event-record fields.
  t = detail::replace(p.jsonPair, t, [&](const Groups& g) {
    std::string kind = detail::identKey(g[1]);
    if (kind.empty() || g[3].empty()) return str(g[0]);
    return "\"" + str(g[1]) + "\"" + str(g[2]) + "\"" + maskIdent(kind, g[3]) + "\"";
  });
  t = detail::replace(p.keyEq, t, [&](const Groups& g) {
    // An opening quote is written back from group 2; the closing one lies outside the match and is
    // copied with the following text.
    return str(g[1]) + "=" + str(g[2]) + maskIdent(detail::identKey(g[1]), g[3]);
  });
  t = detail::replace(p.eventField, t, [&](const Groups& g) {
    // A lone hyphen stands for an empty field and would otherwise receive a label of its own.
    if (g[3] == "-") return str(g[0]);
    return str(g[1]) + str(g[2]) + maskIdent(identity::eventKind(g[1]), g[3]);
  });
  // 2. E-mail addresses, whole.
  t = detail::replace(p.email, t,
                      [&](const Groups& g) { return mask("user", g[0], detail::lower(g[0])); });
  // 3. User profile paths.
  t = detail::replace(p.profile, t, [&](const Groups& g) {
    // A group that took no part in the match has a null data pointer, which tells the two name
    // forms apart.
    bool mid = g[2].data() != nullptr;
    std::string_view name = mid ? g[2] : g[4];
    std::string key = detail::lower(name);
    if (identity::kKeptProfiles.contains(key)) return str(g[0]);
    return str(g[1]) + mask("user", name, key) + (mid ? str(g[3]) : "");
  });
  // 4. UNC host names.
  t = detail::replace(p.unc, t, [&](const Groups& g) {
    // maskIdent and not mask, because the server may be written as an IP address, which then
    // follows the address rules.
    return str(g[1]) + str(g[2]) + maskIdent("host", g[3]) + str(g[4]);
  });
  // 5. MAC addresses in any of their three notations.
  t = detail::replace(p.mac, t, [&](const Groups& g) {
    std::string key;
    // Without separators and case the three notations share one key: "00:1A:2B:3C:4D:5E" and
    // "001a.2b3c.4d5e" both become "001a2b3c4d5e".
    for (char c : g[0])
      if (c != ':' && c != '-' && c != '.') key += c;
    key = detail::lower(key);
    if (key == "000000000000" || key == "ffffffffffff") return str(g[0]);
    return mask("mac", g[0], key);
  });
  // 6. IPv6 addresses.
  {
    // The offsets refer to this view of t, so t may be replaced only after the loop has ended.
    std::string_view text = t;
    std::string out;
    size_t last = 0;
    p.v6.Each(text, [&](const Groups& g) {
      size_t s = offset(text, g[0]);
      // A run that begins inside a word is no address: in "foo::bar" the pattern finds "::ba"
      // right after an "o".
      if (s > 0 && identity::wordByte(text[s - 1])) return true;
      std::string_view cand = g[0];
      std::optional<IPAddr> addr;
      // Punctuation may cling to the address, so a failed parse drops one trailing dot or colon
      // and tries again, at most three parses in all. "2001:db8::1." succeeds on the second.
      for (int tries = 0; tries < 3 && std::count(cand.begin(), cand.end(), ':') >= 2; ++tries) {
        if (cand.size() <= 45 && cand.find(':') != std::string_view::npos) {
          if (auto a = IPAddr::Parse(cand); a && a->Is6()) {
            addr = *a;
            break;
          }
        }
        if (cand.back() != '.' && cand.back() != ':') break;
        cand.remove_suffix(1);
      }
      if (!addr) return true;
      size_t e = s + cand.size();
      if (e < text.size() && identity::wordByte(text[e])) return true;
      if (identity::labelAndColons(text, s, cand)) return true;
      if (!maskableIP(*addr)) return true;
      out.append(text.substr(last, s - last));
      out += mask("ip", cand, addr->Unmap().String());
      last = e;
      return true;
    });
    out.append(text.substr(last));
    t = std::move(out);
  }
  // 7. IPv4 addresses, not version numbers or longer dotted numbers.
  {
    std::string_view text = t;
    std::string out;
    size_t last = 0;
    p.v4.Each(text, [&](const Groups& g) {
      size_t s = offset(text, g[0]);
      size_t e = s + g[0].size();
      if (s > 0 && (text[s - 1] == '.' || text[s - 1] == 'V' || text[s - 1] == 'v')) return true;
      if (e + 1 < text.size() && text[e] == '.' && text[e + 1] >= '0' && text[e + 1] <= '9')
        return true;
      auto a = IPAddr::Parse(g[0]);
      if (!a || !a->Is4() || !maskableIP(*a)) return true;
      out.append(text.substr(last, s - last));
      out += mask("ip", g[0], a->String());
      last = e;
      return true;
    });
    out.append(text.substr(last));
    t = std::move(out);
  }
  // 8. Host names.
  t = detail::replace(p.host, t, [&](const Groups& g) {
    std::string_view m = g[0];
    bool dot = m.ends_with('.');
    std::string_view shown = dot ? m.substr(0, m.size() - 1) : m;
    std::string last = detail::lower(g[1]);
    size_t dots = static_cast<size_t>(std::count(shown.begin(), shown.end(), '.'));
    // A two-letter ending outside kTwoLetterWords is enough; a listed one needs two dots, so
    // "db.site.it" is a host and "main.py" is not. Longer endings must be in kTopWords.
    bool host = (last.size() == 2 && !identity::kTwoLetterWords.contains(last)) ||
                (last.size() == 2 && dots >= 2) ||
                (last.size() > 2 && identity::kTopWords.contains(last));
    std::string_view before = shown.substr(0, shown.size() - g[1].size());
    // A capitalised last part after an all-lower-case front reads as code: "log.Info" is kept
    // although "info" is a known ending, while "LOG.INFO" is not exempt.
    bool mixed = !identity::allOf(g[1], identity::isLowerOrOther) &&
                 !identity::allOf(g[1], identity::isUpperOrOther);
    if (mixed && identity::allOf(before, identity::isLowerOrOther)) host = false;
    if (!host) return str(m);
    std::string key = detail::normName(shown);
    // The whole name must be equal, so a subdomain that is not listed is still masked.
    if (identity::kPublicHosts.contains(key)) return str(m);
    return mask("host", shown, key) + (dot ? "." : "");
  });
  // 9. Known names standing alone.
  return knownNames(t);
}

// Makes one pass per name. The constructor has lowered the names and sorted them longest first, so
// a long name is replaced before a shorter one contained in it can break it up.
std::string Redactor::knownNames(std::string_view in) {
  std::string t(in);
  // The hyphen counts as part of a name, so "acme" is not replaced within "acme-prod", and a known
  // name "host" cannot damage the label "host-1".
  auto nameByte = [](char c) { return identity::wordByte(c) || c == '-'; };
  for (const knownName& k : known_) {
    if (unmasked(k.kind)) continue;
    // lower changes ASCII letters only and keeps the length, so positions found in low are valid
    // in t.
    std::string low = detail::lower(t);
    std::string out;
    size_t last = 0, pos = 0;
    while ((pos = low.find(k.name, pos)) != std::string::npos) {
      size_t e = pos + k.name.size();
      if ((pos > 0 && nameByte(t[pos - 1])) || (e < t.size() && nameByte(t[e]))) {
        ++pos;
        continue;
      }
      out.append(t, last, pos - last);
      out += mask(k.kind, std::string_view(t).substr(pos, k.name.size()), k.name);
      last = pos = e;
    }
    out.append(t, last);
    t = std::move(out);
  }
  return t;
}

}  // namespace korvel::redact
