/*
 * Decides whether the adapter name and key file paths that an agent reports fit the layout allowed
 * for its kind of device. CheckLayout covers mobile and other devices, CheckTechLayout covers tech
 * instances, and both run each non-empty path through CheckLayoutPath. That function checks
 * characters, path form and root, then CheckElements goes through the path piece by piece. Roots
 * are compared as plain text prefixes, which holds only because "." and ".." elements are refused
 * as well. Everything works on the reported strings; the file system isn't touched.
 */
#include "protocol/layout.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <array>
#include <string>

#include "base/ascii.h"
#include "base/gotext.h"

namespace korvel::protocol {
namespace {

// Counted in bytes of the whole path, drive included, so non-ASCII names reach it with fewer
// characters.
constexpr size_t kMaxPath = 260;
// Windows roots carry no drive, since callers strip "C:" before comparing. The closing separator
// matters: without it \ProgramData\KorvelX would pass as being under \ProgramData\Korvel.
constexpr std::array<std::string_view, 2> kWindowsRoots = {"\\ProgramData\\Korvel\\",
                                                           "\\ProgramData\\ZinduDadaze\\"};
constexpr std::array<std::string_view, 4> kLinuxRoots = {
    "/var/lib/korvel/", "/var/lib/zindu-dadaze/", "/etc/korvel/", "/etc/dadaze/"};
// The tech roots lie inside the Korvel roots, so a tech path passes the general root check.
// CheckLayout then has to refuse it separately, and CheckTechLayout has to demand it.
constexpr std::string_view kWindowsTechRoot = "\\ProgramData\\Korvel\\tech\\";
constexpr std::string_view kLinuxTechRoot = "/var/lib/korvel/tech/";

using ascii::IsDigit;
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c); }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ^(korvel|dadaze)[0-9]{1,2}$
bool OverlayAdapterName(std::string_view s) {
  if (!s.starts_with("korvel") && !s.starts_with("dadaze")) return false;
  // Both prefixes are six bytes long. "korvel12" leaves "12" and passes; "korvel" and "korvel123"
  // fail.
  std::string_view digits = s.substr(6);
  if (digits.empty() || digits.size() > 2) return false;
  for (char c : digits)
    if (!IsDigit(c)) return false;
  return true;
}

// ^kz-[a-z0-9]{1,12}$
bool TechAdapterName(std::string_view s) {
  if (!s.starts_with("kz-")) return false;
  std::string_view id = s.substr(3);
  if (id.empty() || id.size() > 12) return false;
  for (char c : id)
    if (!IsLowerAlnum(c)) return false;
  return true;
}

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool HandleDirName(std::string_view s) {
  // 63 is the pattern's first character, up to 61 in the middle and the last one. The empty test
  // also has to come before front() and back().
  if (s.empty() || s.size() > 63) return false;
  if (!IsLowerAlnum(s.front()) || !IsLowerAlnum(s.back())) return false;
  for (char c : s)
    if (!IsLowerAlnum(c) && c != '-') return false;
  return true;
}

enum class OS { kWindows, kLinux, kOther };

// The reported operating system without surrounding white space and in
// lower case (Unicode simple mappings, so "LİNUX" reads as linux).
OS ReportedOS(std::string_view os) {
  std::u32string runes;
  for (size_t i = 0; i < os.size();) {
    auto [r, n] = ::korvel::detail::DecodeRune(os, i);
    runes.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += n;
  }
  // Trimming works on code points, so white space of several bytes goes too. Inner text stays: "
  // Windows " is windows, but "windows 11" is kOther.
  size_t b = 0, e = runes.size();
  while (b < e && u_isUWhiteSpace(static_cast<UChar32>(runes[b]))) ++b;
  while (e > b && u_isUWhiteSpace(static_cast<UChar32>(runes[e - 1]))) --e;
  std::u32string_view name = std::u32string_view(runes).substr(b, e - b);
  if (name == U"windows") return OS::kWindows;
  if (name == U"linux") return OS::kLinux;
  return OS::kOther;
}

// True iff path is strictly longer than root and begins with it. Windows
// roots are ASCII and compared without regard to case: a non-ASCII
// character never stands for an ASCII one in a path there.
bool UnderRoot(std::string_view path, std::string_view root, bool ignore_case) {
  // The root itself isn't under the root; at least one byte has to follow it.
  if (path.size() <= root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i) {
    char a = path[i], b = root[i];
    if (ignore_case ? AsciiLower(a) != AsciiLower(b) : a != b) return false;
  }
  return true;
}

template <size_t N>
bool UnderAnyRoot(std::string_view path, const std::array<std::string_view, N>& roots,
                  bool ignore_case) {
  for (std::string_view r : roots)
    if (UnderRoot(path, r, ignore_case)) return true;
  return false;
}

// The reserved device names of Windows: the name before its first dot,
// compared without regard to case (the Kelvin sign folds to k).
bool WindowsReservedName(std::string_view element) {
  // "NUL.tar.gz" is judged by "NUL". Without a dot, find gives npos and the whole element is
  // taken.
  std::string_view base = element.substr(0, element.find('.'));
  std::u32string folded;
  for (size_t i = 0; i < base.size();) {
    auto [r, n] = ::korvel::detail::DecodeRune(base, i);
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    // Besides k, the one ASCII letter with a non-ASCII character folding to it is s, which none of
    // the reserved names contains.
    if (r == 0x212A) r = 'k';
    folded.push_back(r);
    i += n;
  }
  for (std::u32string_view fixed :
       {U"con", U"prn", U"aux", U"nul", U"conin$", U"conout$", U"clock$"})
    if (folded == fixed) return true;
  if (folded.size() == 4 && (folded.starts_with(U"com") || folded.starts_with(U"lpt"))) {
    char32_t d = folded[3];
    // The superscripts one, two and three count as digits here, so "com" with a superscript one is
    // reserved like "com1". "com10" has five characters and isn't.
    return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

Status CheckElements(OS os, std::string_view path) {
  std::string p(path);
  // Both separators split elements whatever the system, so a mobile path such as a\..\b can't hide
  // its ".." behind backslashes.
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string_view rest = p;
  // Just one leading separator is dropped. A doubled or trailing one leaves an empty element,
  // which is refused below.
  if (rest.starts_with('/')) rest.remove_prefix(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    // This test comes first because back() below needs a non-empty element.
    if (el.empty() || el == "." || el == "..")
      return Fail(fmt::format("{}: an empty, . or .. element", Quote(path)));
    if (os == OS::kWindows && (WindowsReservedName(el) || el.back() == '.' || el.back() == ' '))
      return Fail(
          fmt::format("{}: {} is a device name or ends in a dot or space", Quote(path), Quote(el)));
    if (slash == std::string_view::npos) return Ok();
    rest.remove_prefix(slash + 1);
  }
}

Status CheckLayoutPath(OS os, bool mobile, std::string_view path) {
  if (path.size() > kMaxPath) return Fail(fmt::format("longer than {} bytes", kMaxPath));
  for (size_t i = 0; i < path.size();) {
    auto [r, n] = ::korvel::detail::DecodeRune(path, i);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
        r == 0xFFFD)
      return Fail("a control character");
    if (r == '"' || r == '\'' || r == '`') return Fail("a quote character");
    i += n;
  }
  // Stands before the branches, so it holds for mobile and Linux paths too.
  if (path.starts_with("\\\\") || path.starts_with("//"))
    return Fail(fmt::format("{}: a UNC or device path", Quote(path)));
  // A mobile path has no root to lie under. It must be relative, and refusing every colon also
  // rules out drive forms such as C:x.
  if (mobile) {
    if (path.starts_with('/') || path.starts_with('\\') || path.find(':') != std::string_view::npos)
      return Fail(fmt::format("{}: a mobile device's paths are relative to the app", Quote(path)));
    return CheckElements(os, path);
  }
  if (os == OS::kWindows) {
    // The length test guards the three index reads. "C:" and "C:key.pem" fail, as the latter is
    // relative to the drive's current directory.
    if (path.size() <= 2 || (path[0] != 'C' && path[0] != 'c') || path[1] != ':' || path[2] != '\\')
      return Fail(fmt::format("{} is not a C:\\ path (the system drive)", Quote(path)));
    // The rest keeps its leading backslash, as the roots expect. A second colon would name a
    // stream, as in key.pem:x.
    std::string_view rest = path.substr(2);
    if (rest.find(':') != std::string_view::npos || rest.find('/') != std::string_view::npos)
      return Fail(fmt::format("{}: a stream or a mixed separator", Quote(path)));
    if (!UnderAnyRoot(rest, kWindowsRoots, true))
      return Fail(fmt::format("{} isn't under a Korvel or v0 Dadaze root", Quote(path)));
    return CheckElements(os, rest);
  }
  if (os == OS::kLinux) {
    if (!path.starts_with('/') || path.find('\\') != std::string_view::npos)
      return Fail(fmt::format("{} is not an absolute path", Quote(path)));
    if (!UnderAnyRoot(path, kLinuxRoots, false))
      return Fail(fmt::format("{} isn't under a Korvel or v0 Dadaze root", Quote(path)));
    return CheckElements(os, path);
  }
  return CheckElements(os, path);
}

// The path as it is compared with a root: without its drive on Windows.
std::string_view RootRelative(OS os, std::string_view path) {
  // The min keeps substr from throwing on a path shorter than two bytes.
  return os == OS::kWindows ? path.substr(std::min<size_t>(2, path.size())) : path;
}

// Points into the AgentPKI it was made from, which has to outlive it.
struct layoutMember {
  std::string_view name;
  const std::string* path;
};

// This order decides which member's error is reported first.
std::array<layoutMember, 3> Members(const AgentPKI& pki) {
  return {layoutMember{"ca", &pki.ca}, layoutMember{"cert", &pki.cert},
          layoutMember{"key", &pki.key}};
}

// "agent.pki.<member>: <why>".
Error PathError(std::string_view member, const Error& cause) {
  // The cause stays wrapped inside, so callers can still test for it.
  return Error::Wrapped(fmt::format("agent.pki.{}: {}", member, cause.text()), cause);
}

// The checks for a mobile or another device; kind names it in messages.
Status checkLayout(const AgentInfo& agent, bool mobile, std::string_view kind) {
  // Checked even when no pki is reported; an empty name passes.
  if (!agent.tun_dev.empty() && !OverlayAdapterName(agent.tun_dev))
    return Fail(fmt::format("agent.tun_dev {}: want an overlay adapter name (korvelN or dadazeN)",
                            Quote(agent.tun_dev)));
  if (!agent.pki) return Ok();
  const AgentPKI& pki = *agent.pki;
  if (pki.cert.empty() || pki.key.empty()) return Fail("agent.pki: cert and key are both required");
  const OS os = ReportedOS(agent.os);
  if (!mobile && os == OS::kOther)
    return Fail(fmt::format("agent.pki: os {}: a {} device reports windows or linux paths",
                            Quote(agent.os), kind));
  const std::string_view tech_root = os == OS::kWindows ? kWindowsTechRoot : kLinuxTechRoot;
  for (const layoutMember& m : Members(pki)) {
    // Only ca can be empty here, since cert and key were required above.
    if (m.path->empty()) continue;
    if (Status st = CheckLayoutPath(os, mobile, *m.path); !st)
      return Fail(PathError(m.name, st.error()));
    // Runs after CheckLayoutPath, which has made sure of the drive and refused ".." elements, so
    // the prefix comparison can be relied on.
    if (!mobile && UnderRoot(RootRelative(os, *m.path), tech_root, os == OS::kWindows))
      return Fail(fmt::format("agent.pki.{}: {} is under the tech root, a tech instance's", m.name,
                              Quote(*m.path)));
  }
  return Ok();
}

}  // namespace

Status CheckLayout(const AgentInfo& agent, DeviceKind kind) {
  return checkLayout(agent, kind == DeviceKind::kMobile, Text(kind));
}

Status CheckLayout(const AgentInfo& agent, std::string_view kind) {
  // A text that doesn't parse as the mobile kind gets the rules for other devices, and messages
  // show it as it was given.
  return checkLayout(agent, ParseEnum<DeviceKind>(kind) == DeviceKind::kMobile, kind);
}

Status CheckTechLayout(const AgentInfo& agent, std::string_view handle) {
  // True when exactly one of the two is present; with neither, the next line accepts the report.
  if (agent.pki.has_value() != !agent.tun_dev.empty())
    return Fail("agent: a tech layout reports both pki and tun_dev (or neither)");
  if (!agent.pki) return Ok();
  if (!TechAdapterName(agent.tun_dev))
    return Fail(fmt::format("agent.tun_dev {}: a tech instance's adapter is kz-<short id>",
                            Quote(agent.tun_dev)));
  // The handle becomes a directory name in org_root, so it is checked before it is joined in: a
  // separator or ".." would move the root.
  if (!HandleDirName(handle))
    return Fail(fmt::format("org handle {} can't name a tech root", Quote(handle)));
  const AgentPKI& pki = *agent.pki;
  if (pki.cert.empty() || pki.key.empty()) return Fail("agent.pki: cert and key are both required");
  const OS os = ReportedOS(agent.os);
  if (os == OS::kOther)
    return Fail(fmt::format("agent.pki: os {}: a tech instance reports windows or linux paths",
                            Quote(agent.os)));
  const bool windows = os == OS::kWindows;
  // For handle acme on Linux this is /var/lib/korvel/tech/acme/. The closing separator keeps files
  // of an org named acme2 out.
  const std::string org_root = std::string(windows ? kWindowsTechRoot : kLinuxTechRoot) +
                               std::string(handle) + (windows ? "\\" : "/");
  for (const layoutMember& m : Members(pki)) {
    if (m.path->empty()) continue;
    if (Status st = CheckLayoutPath(os, false, *m.path); !st)
      return Fail(PathError(m.name, st.error()));
    if (!UnderRoot(RootRelative(os, *m.path), org_root, windows))
      return Fail(fmt::format("agent.pki.{}: {} isn't under this org's tech root ({})", m.name,
                              Quote(*m.path), org_root));
  }
  return Ok();
}

}  // namespace korvel::protocol
