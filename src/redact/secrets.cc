// The secret rules: each takes the whole text and gives it back with what
// it found replaced by its removal marker, in a fixed order, so that a later
// rule sees (and leaves) the markers of the earlier ones.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "redact/pattern.h"
#include "redact/redact.h"
#include "redact/value.h"

namespace korvel::redact {
namespace secrets {

using detail::Groups;
using detail::Pattern;
using detail::replace;

const std::string kValue = R"re((?:[^\s"',;&}\[\]\\]|\\[^"\s])(?:[^\s"',;&}\]\\]|\\[^"\s]))re";

struct patterns {
  std::string words = detail::kWords;
  Pattern quoted{R"re("((?:[^"\\\n]|\\.)*)")re"};
  Pattern pemBlock{R"re((?is)-----BEGIN [A-Z0-9 ]{1,64}-----.*?-----END [A-Z0-9 ]{1,64}-----)re"};
  Pattern pemCut{R"re((?i)-----BEGIN [A-Z0-9 ]{1,64}-----(?:[A-Za-z0-9+/=\r\n\t ]|\\[nrt])*)re"};
  Pattern authorization{
      R"re((?i)\b((?:proxy-)?authorization)(["']?\s*[:=]\s*\[?\s*["']?)([^"'\r\n\]\[][^"'\r\n\]]*))re"};
  Pattern cookie{
      R"re((?i)\b((?:set-)?cookie)(["']?\s*[:=]\s*\[?\s*["']?)([^"'\r\n\]\[][^"'\r\n\]]*))re"};
  Pattern bearer{R"re((?i)\b(bearer)(\s+)([A-Za-z0-9._~+/-]{8,}=*))re"};
  Pattern bearerKey{
      R"re((?i)\b(bearer)(\\?["']?\s*[:=]\s*\\?["']?)((?:[^\s"',;&}\[\]\\]|\\[^"\s])(?:[^\s"',;&}\]\\]|\\[^"\s])*))re"};
  Pattern jwt{R"re(\beyJ[A-Za-z0-9_+/-]{8,}={0,2}(?:\.[A-Za-z0-9_+/-]*={0,2}){1,4})re"};
  Pattern github{R"re(\b(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}))re"};
  Pattern aws{R"re(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)re"};
  Pattern slack{R"re(\bxox[abprs]-[A-Za-z0-9-]{10,})re"};
  Pattern apiKey{R"re(\bsk-[A-Za-z0-9_-]{20,})re"};
  Pattern url{R"re(\b[A-Za-z][A-Za-z0-9+.-]{1,15}://[^\s"'<>\x60]+)re"};
  Pattern inviteURL{
      R"re((?i)^korvel://|^https?://join\.|/(?:join|invite|invites|enrol|enroll|enrolment|enrollment|claim|redeem)(?:[/?#]|$))re"};
  Pattern invitePath{
      R"re((?i)/(?:join|invite|invites|enrol|enroll|enrolment|enrollment|claim|redeem)(?:[/?#]|$))re"};
  Pattern sig{R"re((?i)(?:^|[?&#])sig=)re"};
  Pattern sas{
      R"re((?i)\b(?:sv|ss|srt|sp|se|st|spr|sr|sig|skoid|sktid|skt|ske|sks|skv|sdd|sip)=[^&\s"'<>]*(?:&(?:sv|ss|srt|sp|se|st|spr|sr|sig|skoid|sktid|skt|ske|sks|skv|sdd|sip)=[^&\s"'<>]*)*)re"};
  Pattern structured{"(?i)\\b(" + words +
                     ")\\b([\"']?\\s*:[ \\t]*)(?:([\\[{])|[|>][-+0-9]*[ \\t]*\\r?\\n)"};
  Pattern sessionKey{
      R"re((?i)\b(session[_-]?id|sessionid|session[_-]?token|session[_-]?key)\b(\\?["']?\s*[:=]\s*\\?["']?)((?:[^\s"',;&}\[\]\\]|\\[^"\s])(?:[^\s"',;&}\]\\]|\\[^"\s]){5,}))re"};
  Pattern sessionShort{
      R"re((?i)\b(session|sid)(=|\\?["']\s*:\s*\\?["'])((?:[^\s"',;&}\[\]\\]|\\[^"\s])(?:[^\s"',;&}\]\\]|\\[^"\s]){5,}))re"};
  Pattern passkey{
      R"re((?i)\b(credential[_-]?id|cred[_-]?id|raw[_-]?id|passkey[_-]?id|allow[_-]?credentials?)\b(\\?["']?\s*[:=]\s*\[?\s*\\?["']?)([A-Za-z0-9_+/-]{8,}=*))re"};
  Pattern quotedSecret{"(?i)\\b(" + words +
                       ")\\b([\"']?\\s*[:=]\\s*)(\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|'[^'\\r\\n]*')"};
  Pattern bareSecret{"(?i)\\b(" + words + R"re()\b(\\?["']?\s*[:=]\s*\\?["']?)()re" + kValue +
                     "*)"};
  Pattern enrol{R"re(\b[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}\b)re"};
  Pattern entropyRun{R"re([A-Za-z0-9+/_-]{32,}={0,2})re"};
};

const patterns& pats() {
  static const patterns p;
  return p;
}

std::string str(const Groups& g, size_t i) { return std::string(g[i]); }

double entropy(std::string_view s) {
  if (s.empty()) return 0;
  size_t count[256] = {};
  for (unsigned char c : s) ++count[c];
  double h = 0;
  for (size_t n : count) {
    if (n == 0) continue;
    double p = static_cast<double>(n) / static_cast<double>(s.size());
    h -= p * std::log2(p);
  }
  return h;
}

bool looksSecret(std::string_view s) {
  bool lo = false, up = false, dig = false;
  for (char c : s) {
    lo |= c >= 'a' && c <= 'z';
    up |= c >= 'A' && c <= 'Z';
    dig |= c >= '0' && c <= '9';
  }
  if (!lo || !up || !dig) return false;
  if (std::count(s.begin(), s.end(), '/') >= 2) {
    bool long_part = false;
    size_t start = 0;
    for (;;) {
      size_t slash = s.find('/', start);
      size_t len = (slash == std::string_view::npos ? s.size() : slash) - start;
      if (len >= 20) long_part = true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (!long_part) return false;
  }
  std::string_view t = s;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  return entropy(t) >= 4.3;
}

// The inner text of a C-family string literal (without its quotes).
std::optional<std::string> unquoteC(std::string_view s) {
  std::string out;
  auto hex = [&](size_t i, size_t n) -> std::optional<uint32_t> {
    if (i + n > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        auto v = hex(i, 2);
        if (!v) return std::nullopt;
        out += static_cast<char>(*v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        auto v = hex(i, n);
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return std::nullopt;
        AppendUTF8(out, *v);
        i += n;
        break;
      }
      default: {
        if (char c = ShortEscape(e)) {
          out += c;
          break;
        }
        if (e < '0' || e > '7' || i + 2 > s.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          char c = s[i + k];
          if (c < '0' || c > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

// The cut point of an invite link in the URL, or npos.
size_t inviteCut(std::string_view scheme, std::string_view rest) {
  const size_t base = scheme.size() + 3;
  if (detail::lower(scheme) == "korvel") {
    size_t p = rest.find_first_of("/?#");
    return p == std::string_view::npos ? std::string_view::npos : base + p + 1;
  }
  if (rest.size() > 5 && detail::lower(rest.substr(0, 5)) == "join.") {
    size_t p = rest.find_first_of("/?#");
    if (p == std::string_view::npos || rest[p] != '/' || p + 1 >= rest.size() ||
        rest[p + 1] == '?' || rest[p + 1] == '#')
      return std::string_view::npos;
    return base + p + 1;
  }
  Groups g = pats().invitePath.Find(rest);
  if (g.empty()) return std::string_view::npos;
  return base + static_cast<size_t>(g[0].data() - rest.data()) + g[0].size();
}

// The end of a balanced value that opens at text[start].
size_t balancedEnd(std::string_view text, size_t start) {
  int depth = 0;
  bool in_str = false, esc = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == '"') {
      in_str = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

}  // namespace secrets

std::string Redactor::escapedSecrets(std::string_view text, int depth) {
  if (depth > 2 || text.find('\\') == std::string_view::npos) return std::string(text);
  return detail::replace(secrets::pats().quoted, text, [&](const detail::Groups& g) {
    if (g[1].find('\\') == std::string_view::npos) return std::string(g[0]);
    std::optional<std::string> decoded;
    if (auto v = Parse(g[0]); v && v->Str()) {
      decoded = *v->Str();
    } else {
      decoded = secrets::unquoteC(g[1]);
    }
    if (!decoded) return std::string(g[0]);
    std::string out = secretsAt(*decoded, depth + 1);
    if (out == *decoded) return std::string(g[0]);
    return detail::quotePlain(out);
  });
}

std::string Redactor::urlRule(std::string_view match) {
  std::string_view url = match;
  std::string_view trail;
  while (!url.empty() && std::string_view(".,;:!)]}").find(url.back()) != std::string_view::npos)
    url.remove_suffix(1);
  trail = match.substr(url.size());

  size_t sep = url.find("://");
  std::string scheme(url.substr(0, sep));
  std::string rest(url.substr(sep + 3));
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = std::string_view(rest).substr(0, auth_end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    size_t colon = info.find(':');
    std::string user(info.substr(0, colon));
    std::string rebuilt =
        user.empty() || detail::isMarker(user) ? user : mask("user", user, detail::lower(user));
    if (colon != std::string_view::npos) {
      std::string_view pw = info.substr(colon + 1);
      rebuilt += ':';
      rebuilt += pw.starts_with("[removed:") ? std::string(pw) : remove("url-password");
    }
    rest = rebuilt + rest.substr(at);
  }
  std::string out = scheme + "://" + rest;

  size_t cut = secrets::inviteCut(scheme, rest);
  if (cut != std::string::npos && cut > 0 && cut < out.size()) {
    if (!std::string_view(out).substr(cut).starts_with("[removed:")) {
      out = out.substr(0, cut) + remove("invite-link");
      out.append(trail);
      return out;
    }
  } else {
    size_t q = out.find_first_of("?#");
    if (q != std::string::npos && q + 1 < out.size() &&
        !std::string_view(out).substr(q + 1).starts_with("[removed:")) {
      const char* rule = secrets::pats().inviteURL.Matches(out) ? "invite-link"
                         : secrets::pats().sig.Matches(std::string_view(out).substr(q))
                             ? "sas"
                             : "url-query";
      out = out.substr(0, q + 1) + remove(rule);
    }
  }
  out.append(trail);
  return out;
}

std::string Redactor::structuredSecrets(std::string_view text) {
  const auto& p = secrets::pats();
  std::string out;
  size_t pos = 0, last = 0;
  for (;;) {
    detail::Groups g = p.structured.Find(text, pos);
    if (g.empty()) break;
    size_t m_start = static_cast<size_t>(g[0].data() - text.data());
    size_t m_end = m_start + g[0].size();
    size_t sep_end = static_cast<size_t>(g[2].data() - text.data()) + g[2].size();
    if (text.substr(sep_end).starts_with("[removed:")) {
      pos = m_end > m_start ? m_end : m_end + 1;
      continue;
    }
    out.append(text.substr(last, sep_end - last));
    if (g[3].data() != nullptr) {
      size_t open = static_cast<size_t>(g[3].data() - text.data());
      size_t end = secrets::balancedEnd(text, open);
      out += "\"" + remove("secret-kv") + "\"";
      last = pos = end;
      continue;
    }
    // A YAML block scalar: its lines are those deeper than the key's line.
    size_t nl_before = m_start == 0 ? std::string_view::npos : text.rfind('\n', m_start - 1);
    size_t line_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    size_t key_indent = secrets::indentOf(text.substr(line_start));
    size_t i = m_end;
    while (i < text.size()) {
      size_t nl = text.find('\n', i);
      std::string_view line =
          text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      std::string_view bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
      if (!IsBlank(bare) && secrets::indentOf(bare) <= key_indent) break;
      i = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    out += remove("secret-kv");
    out += '\n';
    last = pos = i;
  }
  out.append(text.substr(last));
  return out;
}

std::string Redactor::secretRules(std::string_view in) {
  using detail::Groups;
  using secrets::str;
  const auto& p = secrets::pats();
  std::string t(in);
  // 1. PEM blocks, whole and cut off.
  t = replace(p.pemBlock, t, [&](const Groups&) { return remove("pem"); });
  t = replace(p.pemCut, t, [&](const Groups&) { return remove("pem"); });
  // 2. Authorization and cookie headers.
  auto header = [&](const char* rule) {
    return [this, rule](const Groups& g) {
      if (g[3].starts_with("removed:")) return str(g, 0);
      return str(g, 1) + str(g, 2) + remove(rule);
    };
  };
  t = replace(p.authorization, t, header("authorization"));
  t = replace(p.cookie, t, header("cookie"));
  // 3. Bearer tokens.
  t = replace(p.bearer, t,
              [&](const Groups& g) { return str(g, 1) + str(g, 2) + remove("bearer"); });
  t = replace(p.bearerKey, t, header("bearer"));
  // 4. JSON web tokens with a body after the first dot.
  t = replace(p.jwt, t, [&](const Groups& g) {
    std::string_view after = g[0].substr(g[0].find('.') + 1);
    size_t kept = after.size() - static_cast<size_t>(std::count(after.begin(), after.end(), '.'));
    return kept < 4 ? str(g, 0) : remove("jwt");
  });
  // 5. Vendor tokens.
  t = replace(p.github, t, [&](const Groups&) { return remove("github-token"); });
  t = replace(p.aws, t, [&](const Groups&) { return remove("aws-key"); });
  t = replace(p.slack, t, [&](const Groups&) { return remove("slack-token"); });
  t = replace(p.apiKey, t, [&](const Groups&) { return remove("api-key"); });
  // 6. URLs: user info, invite links, queries and fragments.
  t = replace(p.url, t, [&](const Groups& g) { return urlRule(g[0]); });
  // 7. Bare SAS query strings that carry a signature.
  t = replace(p.sas, t,
              [&](const Groups& g) { return p.sig.Matches(g[0]) ? remove("sas") : str(g, 0); });
  // 8. Secret keys whose value is an array, an object or a YAML block.
  t = structuredSecrets(t);
  // 9. Keyed secrets.
  auto keyed = [&](const char* rule) {
    return [this, rule](const Groups& g) { return str(g, 1) + str(g, 2) + remove(rule); };
  };
  t = replace(p.sessionKey, t, keyed("session"));
  t = replace(p.sessionShort, t, keyed("session"));
  t = replace(p.passkey, t, header("passkey-id"));
  t = replace(p.quotedSecret, t, [&](const Groups& g) {
    std::string_view v = g[3];
    std::string_view inner = v.substr(1, v.size() - 2);
    if (inner.empty()) return str(g, 0);
    if (inner.size() >= 9 && inner.starts_with("[removed:")) return str(g, 0);
    char q = v[0];
    return str(g, 1) + str(g, 2) + q + remove("secret-kv") + q;
  });
  t = replace(p.bareSecret, t, keyed("secret-kv"));
  // 10. Enrolment codes: digits and capitals mixed.
  t = replace(p.enrol, t, [&](const Groups& g) {
    bool dig = std::any_of(g[0].begin(), g[0].end(), [](char c) { return c >= '0' && c <= '9'; });
    bool cap = std::any_of(g[0].begin(), g[0].end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return dig && cap ? remove("enrol-code") : str(g, 0);
  });
  // 11. High-entropy strings.
  t = replace(p.entropyRun, t, [&](const Groups& g) {
    return secrets::looksSecret(g[0]) ? remove("high-entropy") : str(g, 0);
  });
  return t;
}

}  // namespace korvel::redact
