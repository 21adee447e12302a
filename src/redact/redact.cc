/*
 * Turns secrets into "[removed:rule]" markers and identities into numbered labels such as
 * "host-1". Text enters through String, Field or Any; secrets are taken out first, then what is
 * left is searched for identities, and both end in remove or mask, which do the counting. The
 * label maps and counters live in the Redactor, so one name keeps its label across calls on the
 * same object. Reserve has to see text that already carries labels before new ones are given out.
 * Summary reports the counts so far.
 */
#include "redact/redact.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "redact/pattern.h"

namespace korvel::redact {
namespace detail {

const char* const kWords =
    "password|passwd|pwd|passphrase|secret|client[_-]?secret|api[_-]?key|apikey|access[_-]?key|"
    "secret[_-]?key|private[_-]?key|token|auth[_-]?token|access[_-]?token|refresh[_-]?token|id[_-]?"
    "token|psk|pre[_-]?shared[_-]?key|account[_-]?key|accountkey|shared[_-]?access[_-]?key|"
    "sharedaccesskey|connection[_-]?string";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Recognises earlier output so that it is not masked again. A label is a kind, a hyphen and digits
// up to the end: "ip-12" passes, "ip-" and "ip-12a" do not.
bool isMarker(std::string_view s) {
  if (s.starts_with("[removed:")) return true;
  for (std::string_view k : kKinds) {
    if (s.size() <= k.size() + 1 || !s.starts_with(k) || s[k.size()] != '-') continue;
    std::string_view n = s.substr(k.size() + 1);
    if (std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

// Builds the key under which spellings of a name share a label: " Srv1.Example.com. " becomes
// "srv1.example.com". Only one final dot is dropped, and blank input gives an empty key.
std::string normName(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\v\f\r");
  std::string out = lower(s.substr(b, e - b + 1));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string quotePlain(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = korvel::detail::DecodeRune(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A length of 1 marks a byte that does not decode; a genuine U+FFFD takes three bytes in UTF-8
    // and is copied through below.
    if (r == 0xFFFD && n == 1 && c >= 0x80) {
      out += "\\ufffd";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (r == 0x2028 || r == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// The first five patterns are tested against a whole key by secretKey; reserve and marker search
// inside running text.
struct keyPatterns {
  Pattern words{std::string("(?i)(?:") + kWords + ")"};
  Pattern session{"(?i)session[_-]?(?:id|token|key)|sessionid|session|sid"};
  Pattern passkey{"(?i)(?:credential|cred|raw|passkey)[_-]?id|allow[_-]?credentials?"};
  Pattern cookie{"(?i)cookie|set-cookie"};
  Pattern authorization{"(?i)authorization|proxy-authorization"};
  Pattern reserve{"\\b(host|ip|user|org|mac)-([0-9]+)\\b"};
  Pattern marker{"\\[removed:[a-z-]+\\]"};
};

const keyPatterns& keyPats() {
  static const keyPatterns p;
  return p;
}

// The map is allocated once and never freed, so it stays usable during static destruction. Its
// keys are lower case with underscores, the form identKey produces.
const std::map<std::string, std::string, std::less<>>& identKeys() {
  static const auto* m = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>;
    for (const char* k :
         {"hostname", "host", "host_name", "computer", "computer_name", "computername", "machine",
          "machine_name", "device_name", "devicename", "certname", "cert_name", "node_name",
          "workstation", "workstation_name", "fqdn"})
      (*t)[k] = "host";
    for (const char* k : {"org", "org_name", "orgname", "org_handle", "org_slug", "organization",
                          "organisation", "client", "client_name", "tenant_name", "customer"})
      (*t)[k] = "org";
    for (const char* k : {"user", "username", "user_name", "account", "account_name", "upn",
                          "owner", "sam_account_name"})
      (*t)[k] = "user";
    return t;
  }();
  return *m;
}

// Trims white space; true when s is a canonical IP address text (IPv4,
// IPv6, IPv6 with a zone).
std::optional<std::pair<IPAddr, std::string>> parseWhole(std::string_view s) {
  std::string_view zone;
  std::string_view addr = s;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    addr = s.substr(0, pct);
    zone = s.substr(pct);
    if (zone.size() < 2 || addr.find(':') == std::string_view::npos) return std::nullopt;
  }
  auto a = IPAddr::Parse(addr);
  if (!a) return std::nullopt;
  return std::make_pair(*a, std::string(zone));
}

}  // namespace

// The key must match in full, so a longer key that merely contains "token" is not caught here. The
// first matching rule gives the name; empty means the key is not secret.
std::string secretKey(std::string_view key) {
  const keyPatterns& p = keyPats();
  if (p.words.Whole(key)) return "secret-kv";
  if (p.session.Whole(key)) return "session";
  if (p.passkey.Whole(key)) return "passkey-id";
  if (p.cookie.Whole(key)) return "cookie";
  if (p.authorization.Whole(key)) return "authorization";
  return "";
}

// Case and hyphens are folded before the lookup, so "Device-Name" is found as "device_name" and
// gives "host". An unknown key gives an empty string.
std::string identKey(std::string_view key) {
  std::string k = lower(key);
  std::replace(k.begin(), k.end(), '-', '_');
  auto it = identKeys().find(k);
  return it == identKeys().end() ? "" : it->second;
}

}  // namespace detail

bool IsKind(std::string_view k) {
  return std::find(kKinds.begin(), kKinds.end(), k) != kKinds.end();
}
bool IsRule(std::string_view r) {
  return std::find(kRules.begin(), kRules.end(), r) != kRules.end();
}

// Blank items are skipped and repeats dropped, with the first order kept: "IP,,host,ip" gives ip,
// host. One unknown kind fails the whole list.
Result<std::vector<std::string>> ParseKinds(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string k = detail::lower(item);
    size_t b = k.find_first_not_of(" \t\n\v\f\r");
    k = b == std::string::npos ? "" : k.substr(b, k.find_last_not_of(" \t\n\v\f\r") - b + 1);
    if (!k.empty()) {
      if (!IsKind(k))
        return Fail(fmt::format(
            "redact: unknown kind {} (want host, ip, user, org or mac; secrets can never be "
            "unmasked)",
            Quote(k)));
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Redactor::Redactor(const std::vector<std::string>& unmask, const KnownNames& known,
                   const std::vector<IPPrefix>& overlay)
    : overlay_(overlay) {
  // Names that are no kind are passed over silently here; ParseKinds is where they are reported.
  for (const std::string& k : unmask)
    if (IsKind(k) && !unmasked(k)) unmask_.push_back(k);
  for (std::string_view kind : kKinds) {
    auto it = known.find(std::string(kind));
    if (it == known.end()) continue;
    for (const std::string& n : it->second) {
      size_t b = n.find_first_not_of(" \t\n\v\f\r");
      if (b == std::string::npos) continue;
      std::string t = n.substr(b, n.find_last_not_of(" \t\n\v\f\r") - b + 1);
      // Names of one or two bytes would turn up all over ordinary text.
      if (t.size() <= 2) continue;
      known_.push_back({std::string(kind), detail::lower(t)});
    }
  }
  // Longest first, as knownNames relies on. The stable sort keeps the order of kKinds among equal
  // lengths, so a name listed under two kinds goes to the earlier one unless that kind is
  // unmasked.
  std::stable_sort(known_.begin(), known_.end(), [](const knownName& a, const knownName& b) {
    return a.name.size() > b.name.size();
  });
}

bool Redactor::unmasked(std::string_view kind) const {
  return std::find(unmask_.begin(), unmask_.end(), kind) != unmask_.end();
}

std::string Redactor::mask(std::string_view kind, std::string_view shown, const std::string& key) {
  if (unmasked(kind) || detail::isMarker(shown)) return std::string(shown);
  auto& tokens = tokens_[std::string(kind)];
  auto it = tokens.find(key);
  if (it == tokens.end()) {
    // Numbers run separately for each kind and start at 1, or one above the highest number Reserve
    // has seen.
    int64_t n = ++next_[std::string(kind)];
    it = tokens.emplace(key, fmt::format("{}-{}", kind, n)).first;
  }
  // Counts occurrences, not distinct names: one host seen three times adds 3 and uses one label.
  ++masked_[std::string(kind)];
  return it->second;
}

std::string Redactor::remove(std::string_view rule) {
  ++removed_[std::string(rule)];
  return fmt::format("[removed:{}]", rule);
}

std::string Redactor::maskIdent(std::string_view kind, std::string_view text) {
  if (detail::isMarker(text)) return std::string(text);
  if (text.find("[removed:") != std::string_view::npos) {
    return detail::replaceAround(detail::keyPats().marker, text, [&](std::string_view s) {
      return IsBlank(s) ? std::string(s) : maskIdent(kind, s);
    });
  }
  if (auto a = detail::parseWhole(text)) {
    IPAddr ip = a->first.Unmap();
    if (!maskableIP(ip)) return std::string(text);
    // The zone is part of the key, so the same address with two zones gets two labels.
    return mask("ip", text, ip.String() + a->second);
  }
  return mask(kind, text, detail::normName(text));
}

bool Redactor::maskableIP(const IPAddr& in) const {
  IPAddr a = in.Unmap();
  // The overlay prefixes are tested before the exemptions below, so an address in one of them is
  // masked even when it is private or link-local.
  for (const IPPrefix& p : overlay_)
    if (p.Contains(a)) return true;
  if (a.IsLoopback() || a.IsUnspecified() || a.IsLinkLocalUnicast() || a.IsMulticast())
    return false;
  if (a.Is4()) {
    auto b = a.As4();
    if (b[0] == 0 || b[0] >= 240) return false;
    // The private IPv4 ranges are kept. The mask 0xF0 covers 172.16 to 172.31: 31 & 0xF0 is 16,
    // but 32 & 0xF0 is 32.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168))
      return false;
    return true;
  }
  auto b = a.As16();
  // Interface-local and link-local multicast (ff01, ff02 with the flags
  // digit taken as 0) are multicast and were kept above.
  return b[0] != 0xff;
}

// Raises each counter to the highest label number in text, so after "host-7" the next new host
// becomes "host-8" and cannot be confused with the old one.
void Redactor::Reserve(std::string_view text) {
  detail::keyPats().reserve.Each(text, [&](const detail::Groups& g) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(g[2].data(), g[2].data() + g[2].size(), n);
    // A number too large for int64_t fails to parse and is ignored.
    if (ec == std::errc() && p == g[2].data() + g[2].size()) {
      int64_t& cur = next_[std::string(g[1])];
      if (n > cur) cur = n;
    }
    return true;
  });
}

redact::Summary Redactor::Summary() const {
  // The qualifier is needed because the member function of the same name hides the type. Every
  // kind gets an entry, zero if nothing was masked.
  redact::Summary s;
  s.removed = removed_;
  for (std::string_view k : kKinds) {
    auto it = masked_.find(k);
    s.masked[std::string(k)] = it == masked_.end() ? 0 : it->second;
    if (unmasked(k)) s.unmasked.emplace_back(k);
  }
  return s;
}

std::string Redactor::String(std::string_view text) { return identities(secrets(text)); }

std::string Redactor::secrets(std::string_view text) {
  constexpr size_t kCap = 1048576;
  if (text.size() <= kCap) return secretsAt(text, 0);
  // Going back over continuation bytes keeps the cut from splitting a character: one that starts
  // at 1048575 is left out whole. The rest of the text is dropped and replaced by the note.
  size_t cut = kCap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string t(text.substr(0, cut));
  t += " [truncated]";
  return secretsAt(t, 0);
}

std::string Redactor::secretsAt(std::string_view text, int depth) {
  return secretRules(escapedSecrets(text, depth));
}

// The key decides before the content does. A secret key removes the whole value, so "password"
// gives "[removed:secret-kv]"; an identity key has secrets taken out of the value first and the
// remainder masked as its kind. An empty value stays empty and is not counted.
std::string Redactor::Field(std::string_view key, std::string_view value) {
  if (value.empty()) return "";
  std::string k = detail::lower(key);
  if (std::string rule = detail::secretKey(k); !rule.empty()) return remove(rule);
  if (std::string kind = detail::identKey(k); !kind.empty()) return maskIdent(kind, secrets(value));
  return String(value);
}

// Walks arrays and objects recursively and builds new ones; values that are neither these nor
// strings are returned unchanged.
Value Redactor::Any(const Value& v) {
  if (const std::string* s = v.Str()) return Value(String(*s));
  if (const Array* a = v.Arr()) {
    Array out;
    out.reserve(a->size());
    for (const Value& e : *a) out.push_back(Any(e));
    return Value(std::move(out));
  }
  if (const Object* o = v.Obj()) {
    Object out;
    for (const auto& [k, e] : *o) {
      std::string nk = String(k);
      // Field receives the original key, since the redacted one may no longer name a rule.
      Value nv = e.Str() ? Value(Field(k, *e.Str())) : Any(e);
      // Two keys may redact to the same text, such as one host name in two spellings; the later
      // value then replaces the earlier.
      out.insert_or_assign(std::move(nk), std::move(nv));
    }
    return Value(std::move(out));
  }
  return v;
}

}  // namespace korvel::redact
