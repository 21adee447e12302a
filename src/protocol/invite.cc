/*
 * Writes an invite as a one-line link and reads a pasted link back into an InviteLink, refusing
 * what it can't read exactly. On the way out, String shortens the code, the issuer and the control
 * URL where the parser can rebuild them, and escapes the values. On the way in, ParseInviteLink
 * trims the text, splits and unescapes the query, checks the keys, expands the short forms and
 * last checks the URLs. Each short form on one side needs its expansion on the other, so the two
 * must change together. The only mutable state is the Entra prefix, swapped atomically and read by
 * both.
 */
#include "protocol/invite.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "protocol/codes.h"
#include "protocol/display_name.h"

namespace korvel::protocol {

namespace {

constexpr std::string_view kInvitePrefix = "korvel://invite?";
// Counted in UTF-8 bytes, not characters: 200 two-byte letters make 400 and are too long.
constexpr size_t kMaxName = 200;

// An issuer of the form prefix + tenant + suffix travels as the provider's
// short name and the tenant GUID.
struct SSOShortcut {
  std::string_view key;
  std::string prefix;
  std::string_view suffix;
};

constexpr std::string_view kEntraLoginPrefix = "https://login.microsoftonline.com/";
// Readers load the pointer and copy the string, so a store during a read leaves the old string
// alive until that reader lets go.
std::atomic<std::shared_ptr<const std::string>> g_entra_prefix{
    std::make_shared<const std::string>(kEntraLoginPrefix)};

std::array<SSOShortcut, 1> Shortcuts() { return {{{"ms", *g_entra_prefix.load(), "/v2.0"}}}; }

constexpr std::string_view kKeys = "acdiknoprtu";

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Query-component escaping, with ":" and "/" left readable.
std::string EscapeValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == ':' || c == '/') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // The characters ParseQuery gives a meaning (& = ; % +) end up here, so a value holding them
      // comes back whole: "a&b" travels as "a%26b".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component ("+" is a space); the error names the bad escape.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // The length test comes first, so the two digits are read only when they exist. The error
      // quotes up to three characters, fewer at the end: "a%4" is reported as "%4".
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0)
        return Fail(Error::New("invalid URL escape " + Quote(s.substr(i, 3))));
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 3;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
      ++i;
    }
  }
  return out;
}

struct QueryPair {
  std::string key;
  std::string value;
};

// Splits a query into its pairs in order. A pair holding ";" refuses the
// whole query; otherwise the first bad escape does.
Result<std::vector<QueryPair>> ParseQuery(std::string_view q) {
  std::vector<QueryPair> pairs;
  std::optional<Error> err;
  // Kept until the end, because a semicolon in the last pair still outranks a bad escape in the
  // first.
  bool semicolon = false;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (Contains(part, ";")) {
      semicolon = true;
      continue;
    }
    if (part.empty()) continue;
    // Only the first "=" splits: "n=a=b" gives the key n and the value "a=b". A part without one
    // is a key with an empty value.
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    Result<std::string> key = QueryUnescape(k);
    Result<std::string> value = key ? QueryUnescape(v) : key;
    if (!value) {
      if (!err) err = value.error();
      continue;
    }
    pairs.push_back({std::move(*key), std::move(*value)});
  }
  if (semicolon) return Fail(Error::New("invalid semicolon separator in query"));
  if (err) return Fail(*err);
  return pairs;
}

bool IsHex(char c) { return HexVal(c) >= 0; }

// A lower-case GUID text as 22 characters of base64url.
std::optional<std::string> GuidB64(std::string_view g) {
  if (g.size() != 36) return std::nullopt;
  Bytes b;
  for (size_t i = 0; i < 36; ++i) {
    char c = g[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    // Capitals are refused because GuidOf gives lower case back, and the issuer would then differ
    // from the one written; such a GUID travels whole.
    if (!IsHex(c) || (c >= 'A' && c <= 'F')) return std::nullopt;
  }
  // The groups hold 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a hyphen and g[i
  // + 1] stays in range: "0b1c2d" gives 0x0b, 0x1c, 0x2d.
  for (size_t i = 0; i < 36;) {
    if (g[i] == '-') {
      ++i;
      continue;
    }
    b.push_back(static_cast<uint8_t>(HexVal(g[i]) * 16 + HexVal(g[i + 1])));
    i += 2;
  }
  return B64UrlEncode(b);
}

// The GUID text of 22 characters of base64url.
std::optional<std::string> GuidOf(std::string_view s) {
  std::optional<Bytes> b = B64UrlDecode(s);
  if (!b || b->size() != 16) return std::nullopt;
  std::string h = HexEncode(*b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// The tenant between a shortcut's prefix and suffix, if the issuer has that form.
std::optional<std::string_view> Tenant(const SSOShortcut& sc, std::string_view issuer) {
  if (issuer.size() < sc.prefix.size() + sc.suffix.size() || !issuer.starts_with(sc.prefix) ||
      !issuer.ends_with(sc.suffix))
    return std::nullopt;
  return issuer.substr(sc.prefix.size(), issuer.size() - sc.prefix.size() - sc.suffix.size());
}

// The control URL as a bare host[:port] when it is nothing more than https and that.
std::string HostOnly(std::string_view api) {
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(api.data(), api.size()));
  if (!u || !u->has_authority()) return std::string(api);
  std::string_view host(u->encoded_host_and_port().data(), u->encoded_host_and_port().size());
  // A host with percent escapes stays whole: the parser compares a bare host with its decoded
  // form, which would differ.
  if (host.empty() || Contains(host, "%")) return std::string(api);
  if (api.size() == 8 + host.size() && api.starts_with("https://") && api.ends_with(host))
    return std::string(host);
  return std::string(api);
}

// host[:port] as written, with percent escapes in the name decoded.
std::string HostAndPort(const boost::urls::url_view& u) {
  std::string h =
      u.host_type() == boost::urls::host_type::name ? u.host() : std::string(u.encoded_host());
  if (u.has_port()) h += ":" + std::string(u.port());
  return h;
}

bool IsLoopback(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      return u.host() == "localhost";
    case boost::urls::host_type::ipv4:
      return (u.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6: {
      auto b = u.host_ipv6_address().to_bytes();
      // Two IPv6 forms count: an IPv4 address mapped as ::ffff:a.b.c.d, judged by its first octet
      // as above, and ::1, fifteen zero bytes and a one.
      bool mapped = true, zero = true;
      for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
      mapped = mapped && b[10] == 0xff && b[11] == 0xff;
      if (mapped) return b[12] == 127;
      for (int i = 0; i < 15; ++i) zero = zero && b[i] == 0;
      return zero && b[15] == 1;
    }
    default:
      return false;
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// A URL the client may trust from a link: https, or http to this machine only.
Status LinkURL(std::string_view what, std::string_view s) {
  auto u = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
  if (!u || !u->has_authority() || u->encoded_host_and_port().empty())
    return Fail(Error::New(fmt::format("the invite link's {} {} isn't a URL", what, Quote(s))));
  if (u->has_userinfo())
    return Fail(Error::New(
        fmt::format("the invite link's {} {} carries a user name: refused", what, Quote(s))));
  std::string_view scheme(u->scheme().data(), u->scheme().size());
  if (!EqualFold(scheme, "https") && !(EqualFold(scheme, "http") && IsLoopback(*u)))
    return Fail(Error::New(fmt::format("the invite link's {} {} isn't https", what, Quote(s))));
  return Ok();
}

// A shown name: printable letters, marks, numbers, punctuation, symbols and spaces.
bool ValidShownName(std::string_view name) {
  std::u32string cps;
  if (name.size() > kMaxName || !DecodeUtf8(name, &cps)) return false;
  constexpr uint32_t kShown = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  // Only U+0020 counts as a space. Tabs and line breaks (controls), U+200F (a format character)
  // and the no-break space fall outside the mask. An empty name passes, as it has no character to
  // refuse.
  for (char32_t c : cps)
    if (c != ' ' && (U_GET_GC_MASK(static_cast<UChar32>(c)) & kShown) == 0) return false;
  return true;
}

bool IsSpaceAt(std::string_view s, size_t i, size_t len) {
  std::u32string cps;
  return DecodeUtf8(s.substr(i, len), &cps) && cps.size() == 1 &&
         u_isUWhiteSpace(static_cast<UChar32>(cps[0]));
}

// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s) {
  auto runeLen = [](unsigned char b) -> size_t {
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  };
  while (!s.empty()) {
    size_t len = runeLen(static_cast<unsigned char>(s[0]));
    if (len > s.size() || !IsSpaceAt(s, 0, len)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over continuation bytes (10xxxxxx) to the character's first byte, at most three
    // of them, since a UTF-8 character has four bytes at most.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    if (!IsSpaceAt(s, start, s.size() - start)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

struct Query {
  std::map<char, std::string> values;
  bool Has(char k) const { return values.contains(k); }
  std::string Get(char k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

Status ReadShown(const Query& q, InviteLink* link) {
  if (!q.Has('r')) {
    if (q.Has('n') || q.Has('a'))
      return Fail(
          Error::New("the invite link names who you'll be without the role: copy it whole"));
    return Ok();
  }
  const std::string role_text = q.Get('r');
  const std::optional<Role> role = FindEnum<Role>(role_text);
  if (!role)
    return Fail(Error::New(fmt::format(
        "the invite link names a role this korvel doesn't know ({}): update korvel, or ask "
        "whoever invited you for a new link",
        Quote(role_text))));
  // n must be present but may be empty; String writes it with every role, so its absence means a
  // piece of the link was lost.
  if (!q.Has('n'))
    return Fail(Error::New("the invite link names your role without your name: copy it whole"));
  std::string name = q.Get('n');
  if (!ValidShownName(name))
    return Fail(Error::New("the invite link's name is damaged: copy it whole"));
  if (q.Has('a') && q.Get('a') != "1")
    return Fail(Error::New("the invite link's approval field is damaged: copy it whole"));
  // Set only once all three fields have passed. Approve may rest on mere presence, because the
  // value can only be "1" by now.
  link->Role = role;
  link->Name = std::move(name);
  link->Approve = q.Has('a');
  return Ok();
}

Status ReadSSO(const Query& q, InviteLink* link) {
  std::string p = q.Get('p');
  if (!p.empty()) {
    if (q.Has('i'))
      return Fail(Error::New(
          "the invite link names its SSO provider twice: copy it exactly as it was given"));
    const std::array<SSOShortcut, 1> shortcuts = Shortcuts();
    auto sc = std::find_if(shortcuts.begin(), shortcuts.end(),
                           [&](const SSOShortcut& s) { return s.key == p; });
    if (sc == shortcuts.end())
      return Fail(Error::New(fmt::format(
          "the invite link names an SSO provider this korvel doesn't know ({}): update korvel, "
          "or ask whoever invited you for a new link",
          Quote(p))));
    std::optional<std::string> tenant = GuidOf(q.Get('t'));
    std::optional<std::string> client = GuidOf(q.Get('k'));
    if (!tenant || !client)
      return Fail(
          Error::New("the invite link's SSO tenant or client id is damaged: copy it whole"));
    link->Issuer = std::string(sc->prefix) + *tenant + std::string(sc->suffix);
    link->ClientID = *client;
    return Ok();
  }
  // Also catches "p=" with no value, which the branch above skips. An i without k, or a k without
  // i, passes here and is refused by ParseInviteLink.
  if (q.Has('t') || q.Has('p'))
    return Fail(
        Error::New("the invite link names an SSO tenant without its provider: copy it whole"));
  link->Issuer = q.Get('i');
  link->ClientID = q.Get('k');
  return Ok();
}

// Needs at least 8 characters, or substr throws.
std::string Grouped(std::string_view c) {
  return std::string(c.substr(0, 4)) + "-" + std::string(c.substr(4, 4)) + "-" +
         std::string(c.substr(8, 4));
}

}  // namespace

std::string InviteLink::String() const {
  std::string out(kInvitePrefix);
  bool first = true;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!first) out += '&';
    first = false;
    out += key;
    out += '=';
    out += EscapeValue(value);
  };
  std::string code = Code;
  // The hyphens go only if the parser would put the same ones back. "ABCD-EFGH-JKMN" travels as
  // "ABCDEFGHJKMN"; "abcd-efgh-jkmn" isn't equal to its grouped normal form and travels as
  // written.
  if (Result<std::string> norm = NormalizeCode(Code); norm && Code == Grouped(*norm)) code = *norm;
  add("c", code);
  add("d", Controller);
  if (!Issuer.empty()) {
    bool shortened = false;
    for (const SSOShortcut& sc : Shortcuts()) {
      std::optional<std::string_view> tenant = Tenant(sc, Issuer);
      if (!tenant) continue;
      // Both ids must shorten or neither does, because next to p the parser reads k as a packed
      // GUID too. A client id such as "korvel cli" sends the issuer whole.
      std::optional<std::string> t = GuidB64(*tenant), k = GuidB64(ClientID);
      if (!t || !k) continue;
      add("p", sc.key);
      add("t", *t);
      add("k", *k);
      shortened = true;
      break;
    }
    if (!shortened) {
      add("i", Issuer);
      add("k", ClientID);
    }
  }
  // r and n go together, since the parser refuses either alone. A false Approve is left out,
  // because "a=0" would be refused as damaged.
  if (Role) {
    add("r", Text(*Role));
    add("n", Name);
    if (Approve) add("a", "1");
  }
  add("o", Org);
  add("u", HostOnly(API));
  return out;
}

Result<InviteLink> ParseInviteLink(std::string_view text) {
  text = TrimSpace(text);
  if (!text.starts_with(kInvitePrefix))
    return Fail(Error::New(
        "not a Korvel invite link (korvel://invite?...): ask whoever invited you for the link "
        "`korvel user invite` showed"));
  Result<std::vector<QueryPair>> pairs = ParseQuery(text.substr(kInvitePrefix.size()));
  if (!pairs) return Fail(Error::New("the invite link: " + pairs.error().text()));

  Query q;
  std::map<std::string, int> counts;
  std::vector<std::string> order;
  for (const QueryPair& p : *pairs)
    if (counts[p.key]++ == 0) order.push_back(p.key);
  for (const std::string& k : order) {
    // The size test is needed as well: "cd" is a substring of kKeys, and so is an empty key.
    if (k.size() != 1 || !Contains(kKeys, k))
      return Fail(Error::New(fmt::format(
          "the invite link has an unknown field {}: copy it exactly as it was given", Quote(k))));
    if (counts[k] > 1)
      return Fail(Error::New(fmt::format(
          "the invite link names {} twice: copy it exactly as it was given", Quote(k))));
  }
  // Each key is one character and occurs once by now, so key[0] exists and no value is
  // overwritten.
  for (QueryPair& p : *pairs) q.values[p.key[0]] = std::move(p.value);

  for (char k : {'u', 'd', 'o', 'c'})
    if (q.Get(k).empty())
      return Fail(
          Error::New("the invite link is incomplete (it needs u, d, o and c): copy it whole"));

  InviteLink link;
  link.Controller = q.Get('d');
  link.Org = q.Get('o');
  link.Code = q.Get('c');
  // The normal form serves only as a test; Code keeps the link's own spelling, hyphens aside:
  // "abcdefghjkmn" becomes "abcd-efgh-jkmn".
  if (Result<std::string> norm = NormalizeCode(link.Code); !norm)
    return Fail(Error::New("the invite link's code isn't an invite code: " + norm.error().text()));
  if (link.Code.size() == 12 && !Contains(link.Code, "-")) link.Code = Grouped(link.Code);

  link.API = q.Get('u');
  if (!Contains(link.API, "://")) {
    std::string full = "https://" + link.API;
    auto u = boost::urls::parse_uri_reference(full);
    if (!u || !u->has_authority() || HostAndPort(*u) != link.API)
      return Fail(
          Error::New(fmt::format("the invite link's control URL {} isn't a URL", Quote(link.API))));
    link.API = std::move(full);
  }
  KORVEL_TRY(ReadSSO(q, &link));
  KORVEL_TRY(ReadShown(q, &link));
  if (link.Issuer.empty() != link.ClientID.empty())
    return Fail(
        Error::New("the invite link names an SSO issuer without a client id, or the other way: "
                   "copy it whole"));
  // Runs after the expansions, so bare hosts and rebuilt issuers meet the same test as URLs
  // written in full.
  KORVEL_TRY(LinkURL("control URL", link.API));
  if (!link.Issuer.empty()) KORVEL_TRY(LinkURL("SSO issuer", link.Issuer));
  return link;
}

// The prefix is joined to the tenant with nothing between, so it must bring its own final slash.
// Writer and reader need the same value: "ms" expands to whatever prefix the reading process
// holds.
void SetEntraLoginPrefix(std::string prefix) {
  g_entra_prefix.store(std::make_shared<const std::string>(std::move(prefix)));
}

std::string EntraLoginPrefix() { return *g_entra_prefix.load(); }

std::string EntraTenant(std::string_view issuer) {
  const SSOShortcut ms = Shortcuts()[0];
  std::optional<std::string_view> tenant = Tenant(ms, issuer);
  // The tenant needn't be a GUID: "ABC-def" gives "abc-def". One with a slash yields "", because
  // the issuer then has more path than a tenant.
  if (!tenant || tenant->empty() || Contains(*tenant, "/")) return "";
  return SimpleLower(*tenant);
}

}  // namespace korvel::protocol
