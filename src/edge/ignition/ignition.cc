/*
 * Builds the document that installs a site node, and checks such a document by building it again.
 * Render refuses bad input through CheckInput, has Files compose each file's text, wraps the texts
 * as data URLs and serialises the result. Check goes the other way: it decodes the files, recovers
 * an Input from them, and compares the document with what Files yields for that Input. Both
 * directions share the same text builders, so a changed byte in a template also changes what Check
 * accepts, and documents rendered before the change then fail. RunCheck puts Check behind a
 * command line.
 */
#include "edge/ignition/ignition.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "base/device_state.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::edge::ignition::Params);

namespace korvel::edge::ignition {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using json::RawJson;

struct contents {
  // Always written, as it isn't in the omit list. Render fills it with "data:," plus the escaped
  // text, and Check refuses other prefixes.
  std::string source;
  std::string compression;
  RawJson verification;
  RawJson httpHeaders;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"compression", "verification",
                                                                  "httpHeaders"};
};
BOOST_DESCRIBE_STRUCT(contents, (), (source, compression, verification, httpHeaders))

struct ignFile {
  std::string path;
  // JSON has no octal, so the number appears in decimal: 0644 is written as 420 and 0600 as 384.
  int64_t mode = 0;
  bool overwrite = false;
  // The word struct is needed because the member's name hides the type's name inside this class.
  // The fields up to here also have to keep their order, since render sets them with designated
  // initialisers.
  struct contents contents;
  RawJson append;
  RawJson user;
  RawJson group;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"append", "user", "group"};
};
BOOST_DESCRIBE_STRUCT(ignFile, (), (path, mode, overwrite, contents, append, user, group))

struct version {
  // A member may share its class's name only while the class declares no constructor, so this
  // record has to stay an aggregate.
  std::string version;
  RawJson config, security, proxy, timeouts;
  static constexpr std::array<std::string_view, 4> kJsonOmitEmpty{"config", "security", "proxy",
                                                                  "timeouts"};
};
BOOST_DESCRIBE_STRUCT(version, (), (version, config, security, proxy, timeouts))

struct storage {
  std::vector<ignFile> files;
  // Render leaves these sections unset. They are held as raw JSON because Check doesn't interpret
  // them; it only asks whether each one is empty and names those that aren't.
  RawJson directories, links, disks, filesystems, raid, luks;
  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "files", "directories", "links", "disks", "filesystems", "raid", "luks"};
};
BOOST_DESCRIBE_STRUCT(storage, (), (files, directories, links, disks, filesystems, raid, luks))

struct doc {
  struct version ignition;
  struct storage storage;
  RawJson passwd, systemd;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"passwd", "systemd"};
};
BOOST_DESCRIBE_STRUCT(doc, (), (ignition, storage, passwd, systemd))

struct file {
  std::string path;
  int mode;
  std::string content;
};

constexpr std::string_view kNodeJson = "/etc/korvel/node.json";
constexpr std::string_view kCodePath = "/etc/korvel/infra-code";
constexpr std::string_view kHostname = "/etc/hostname";
constexpr std::string_view kSysctl = "/etc/sysctl.d/90-korvel-node.conf";
constexpr std::string_view kNodeUnit = "/etc/containers/systemd/korvel-node.container";
constexpr std::string_view kWindowFile = "/etc/zincati/config.d/55-korvel-window.toml";
constexpr std::string_view kNat64Unit = "/etc/containers/systemd/korvel-nat64.container";
constexpr std::string_view kPathUnit = "/etc/systemd/system/korvel-nat64.path";
constexpr std::string_view kSyncUnit = "/etc/systemd/system/korvel-nat64-sync.service";
// Stage one of Check demands these six whatever the parameters say, because stage two reads the
// parameters, code, image and window out of four of them.
constexpr std::string_view kRequired[] = {kNodeJson, kCodePath, kHostname,
                                          kSysctl,   kNodeUnit, kWindowFile};
// The required paths plus the three NAT64 units. Being listed here is only the first hurdle:
// without nat64_image in the parameters, stage two still refuses the NAT64 units, and with it, it
// reports a missing one.
constexpr std::string_view kAllowed[] = {kNodeJson,   kCodePath,  kHostname, kSysctl,  kNodeUnit,
                                         kWindowFile, kNat64Unit, kPathUnit, kSyncUnit};
// The position is the day number that span multiplies by 1440, so Monday has to stay first and the
// order can't change.
constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Minutes in a week: 7 * 1440.
constexpr int64_t kWeek = 10080;

// Has no [Install] section, so nothing enables it by itself; the node unit pulls it in with
// Wants=korvel-nat64.path when NAT64 is on. A change to the generation file then starts the sync
// service.
const char kPathUnitText[] =
    "[Unit]\n"
    "Description=Korvel NAT64: follow the node's translator config\n"
    "\n"
    "[Path]\n"
    "PathChanged=/var/lib/korvel-nat64/generation\n"
    "Unit=korvel-nat64-sync.service\n";

// The -s test is true only for a file that exists and isn't empty, so removing or emptying
// tayga.conf stops the translator, and any other content restarts it with the new config.
const char kSyncUnitText[] =
    "[Unit]\n"
    "Description=Korvel NAT64: (re)start or stop the translator\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/bin/sh -c 'if [ -s /var/lib/korvel-nat64/tayga.conf ]; then systemctl restart "
    "korvel-nat64.service; else systemctl stop korvel-nat64.service; fi'\n";

// Needs the whole string to match, so a trailing newline or other extra text makes it fail.
bool Match(std::string_view s, const std::regex& re) {
  return std::regex_match(s.begin(), s.end(), re);
}

// Spells out the ASCII ranges, so the result doesn't depend on the locale. The percent sign has to
// stay out of the kept set, or Unescape could no longer tell an escape from plain text.
bool KeepByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("$&+-.:=@_~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Escape(std::string_view s) {
  std::string out;
  // The unsigned type matters for bytes above 0x7F: 0xC3 becomes %C3, where a signed char could be
  // formatted as a negative number. A newline becomes %0A and a slash %2F.
  for (unsigned char c : s) {
    if (KeepByte(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns -1 for a character that isn't a hex digit; Unescape tests for that before it does
// arithmetic with the value.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Escape, and also takes lower-case hex digits and unescaped bytes that Escape would have
// encoded. A plus sign stays a plus sign and doesn't turn into a space.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist. In "%4" the index i + 2 equals the size plus one, so the size test
    // ends the condition before s[i + 1] or s[i + 2] is read out of range.
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail("invalid URL escape " + Quote(bad));
    }
    // For %2F this is 2 * 16 + 15 = 47, the slash. The loop's own increment steps over the percent
    // sign and the line below over the two digits.
    out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
    i += 2;
  }
  return out;
}

// The IPv6 line appears under the same condition as the node unit's mount of the IPv6 forwarding
// switch, so the node can turn on what starts as 0 here.
std::string Sysctl(bool nat64) {
  std::string s =
      "# Korvel: forwarding starts off; the node turns it on once its config and nft doc are "
      "applied.\n"
      "net.ipv4.ip_forward = 0\n";
  if (nat64)
    s += "# NAT64: IPv6 forwarding too, on only while the translator's config is applied.\n"
         "net.ipv6.conf.all.forwarding = 0\n";
  return s;
}

// FindWindow reads the last three lines back with a regular expression, so their spacing, quotes
// and order must change in both places together. The values go in without TOML escaping, which
// relies on Window::Valid having run first.
std::string WindowFile(const Window& w) {
  return fmt::format(
      "# Korvel: this node's own update window (never its pair partner's).\n"
      "[updates]\n"
      "strategy = \"periodic\"\n"
      "\n"
      "[[updates.periodic.window]]\n"
      "days = [ \"{}\" ]\n"
      "start_time = \"{}\"\n"
      "length_minutes = {}\n",
      w.Day, w.Start, w.LengthMinutes);
}

// There is no [Install] section here either: the sync service starts and stops this unit. The
// state folder is mounted read-only, and with the shared label z because the node's container
// mounts the same folder to write it.
std::string Nat64Unit(std::string_view image) {
  return fmt::format(
      "[Unit]\n"
      "Description=Korvel NAT64 translator (Tayga)\n"
      "ConditionPathExists=/var/lib/korvel-nat64/tayga.conf\n"
      "\n"
      "[Container]\n"
      "Image={}\n"
      "Network=host\n"
      "Volume=/var/lib/korvel-nat64:/etc/tayga:ro,z\n"
      "DropCapability=all\n"
      "AddCapability=NET_ADMIN\n"
      "AddDevice=/dev/net/tun\n"
      "\n"
      "[Service]\n"
      "Restart=on-failure\n",
      image);
}

// Used by Render on the caller's input and by Check on the input it recovers, so both apply the
// same rules. The builders paste name, image and window values into text unescaped and depend on
// these patterns having passed.
Status CheckInput(const Input& in) {
  const Params& p = in.params;
  static const std::regex kIface("^[A-Za-z0-9_.-]{1,15}$");
  // One to 63 characters, with no hyphen at either end: one character, then optionally up to 61
  // more and a closing letter or digit.
  static const std::regex kName("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  // Requires at least one slash-separated path part and a full digest of 64 lower-case hex digits,
  // so a bare tag is refused.
  static const std::regex kImage("^[a-z0-9.-]+(:[0-9]+)?(/[a-z0-9._-]+)+@sha256:[0-9a-f]{64}$");
  Result<DeviceKind> kind = ParseDeviceKind(p.kind);
  if (!kind || (*kind != DeviceKind::kGateway && *kind != DeviceKind::kRelay))
    return Fail(fmt::format("ignition: kind {} (gateway or relay)", Quote(p.kind)));
  bool gw = *kind == DeviceKind::kGateway;
  if (gw && p.site.empty()) return Fail("ignition: a gateway names its site");
  if (!gw && !p.site.empty()) return Fail("ignition: a site relay takes no site");
  if (gw && !Match(p.lan_iface, kIface))
    return Fail(fmt::format("ignition: a gateway's site names its LAN NIC (lan_iface {})",
                            Quote(p.lan_iface)));
  if (!gw && !p.lan_iface.empty()) return Fail("ignition: a site relay takes no LAN NIC");
  if (!Match(p.name, kName))
    return Fail(fmt::format("ignition: name {} isn't a hostname label", Quote(p.name)));
  if (p.control_url.empty() || p.org.empty() || p.anchor.empty() || p.controller_id.empty())
    return Fail("ignition: params incomplete");
  // The code must be a single line, because Files adds one newline and Check takes exactly one off
  // again.
  if (IsBlank(in.Code) || in.Code.find_first_of("\r\n") != std::string::npos)
    return Fail("ignition: no infra code");
  if (!Match(in.Image, kImage))
    return Fail(fmt::format("ignition: image {} must be pinned by digest (repo@sha256:...)",
                            Quote(in.Image)));
  if (!p.nat64_image.empty()) {
    if (!gw) return Fail("ignition: only a gateway runs the NAT64 translator");
    if (!Match(p.nat64_image, kImage))
      return Fail(
          fmt::format("ignition: the NAT64 image {} must be pinned by digest (repo@sha256:...)",
                      Quote(p.nat64_image)));
  }
  auto u = boost::urls::parse_uri(p.control_url);
  bool url_ok = false;
  if (u) {
    // An IPv6 host comes back in brackets, so they are stripped before the comparison: "[::1]"
    // becomes "::1".
    std::string host = u->host();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    // Plain http is accepted only for the three loopback spellings; https is accepted for any
    // host.
    url_ok =
        u->scheme() == "https" ||
        (u->scheme() == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1"));
  }
  if (!url_ok)
    return Fail(fmt::format("ignition: control_url {} must be https", Quote(p.control_url)));
  return in.window.Valid();
}

std::vector<file> Files(const Input& in) {
  Params p = in.params;
  // Overwrites whatever image the caller put in the parameters. In Check, in.Image comes from the
  // node unit, so a node.json that names a different image no longer matches the rebuilt file and
  // is refused.
  p.image = in.Image;
  bool nat64 = !p.nat64_image.empty();
  std::vector<file> out = {
      {std::string(kNodeJson), 0644, json::Marshal(p) + "\n"},
      {std::string(kCodePath), 0600, in.Code + "\n"},
      {std::string(kHostname), 0644, p.name + "\n"},
      {std::string(kSysctl), 0644, Sysctl(nat64)},
      {std::string(kNodeUnit), 0644, quadlet(p.kind, in.Image, nat64)},
      {std::string(kWindowFile), 0644, WindowFile(in.window)},
  };
  if (nat64) {
    out.push_back({std::string(kNat64Unit), 0644, Nat64Unit(p.nat64_image)});
    out.push_back({std::string(kPathUnit), 0644, kPathUnitText});
    out.push_back({std::string(kSyncUnit), 0644, kSyncUnitText});
  }
  return out;
}

std::vector<ignFile> render(const std::vector<file>& files) {
  std::vector<ignFile> out;
  for (const file& f : files)
    out.push_back(ignFile{.path = f.path,
                          .mode = f.mode,
                          .overwrite = true,
                          .contents = {.source = "data:," + Escape(f.content)}});
  return out;
}

bool Contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Compares the raw text with these exact spellings, so a section that is present but empty counts
// as absent.
bool EmptyRaw(const RawJson& r) {
  return r.text.empty() || r.text == "null" || r.text == "{}" || r.text == "[]";
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "; " : "") + v[i];
  return out;
}

// The window lines of a window file (lines 6 to 8), anywhere in it.
std::optional<Window> FindWindow(std::string_view text) {
  static const std::regex re(
      "days = \\[ \"([A-Za-z]{3})\" \\]\nstart_time = \"([0-9]{2}:[0-9]{2})\"\nlength_minutes = "
      "([0-9]{1,3})\n");
  // The match refers into text by iterator, so the groups are copied out with str() before
  // returning.
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
  // The pattern allows at most three digits, so stoll can neither fail nor overflow. Range checks
  // such as 30 to 240 are left to Window::Valid, which CheckInput calls later.
  return Window{.Day = m[1].str(), .Start = m[2].str(), .LengthMinutes = std::stoll(m[3].str())};
}

}  // namespace

Status Window::Valid() const {
  static const std::regex kStart("^([01][0-9]|2[0-3]):[0-5][0-9]$");
  bool ok =
      Contains(kDays, Day) && Match(Start, kStart) && LengthMinutes >= 30 && LengthMinutes <= 240;
  if (!ok)
    return Fail(
        fmt::format("ignition: window {{Day:{} Start:{} LengthMinutes:{}}} (a day Mon..Sun, HH:MM, "
                    "30-240 minutes)",
                    Day, Start, LengthMinutes));
  return Ok();
}

std::pair<int64_t, int64_t> Window::span() const {
  // An unknown day would give index 7, a start past the end of the week, which is why the window
  // has to be valid first.
  int64_t day = std::find(std::begin(kDays), std::end(kDays), Day) - std::begin(kDays);
  int h = 0, m = 0;
  std::sscanf(Start.c_str(), "%d:%d", &h, &m);
  // Sunday 23:30 gives 6 * 1440 + 23 * 60 + 30 = 10050. With a length of 60 the end is 10110,
  // beyond the week's 10080; it isn't wrapped, and Overlaps allows for that.
  int64_t start = day * 1440 + h * 60 + m;
  return {start, start + LengthMinutes};
}

bool Window::Overlaps(const Window& o) const {
  auto [as, ae] = span();
  auto [bs, be] = o.span();
  // Shifting the other window by a week either way catches overlaps across Sunday midnight. Sunday
  // 23:30 for 60 minutes is 10050 to 10110, and Monday 00:00 for 30 minutes, shifted by 10080, is
  // 10080 to 10110, so they overlap. The strict comparisons let windows that merely touch pass.
  for (int64_t s : {-kWeek, int64_t{0}, kWeek})
    if (as < be + s && bs + s < ae) return true;
  return false;
}

// Each path given to the program as a flag has to match the container side of a Volume line below.
// The nat64 flag adds its arguments, mounts and folder creation together, as each is of use only
// with the others.
std::string quadlet(std::string_view kind, std::string_view image, bool nat64) {
  bool gw = ParseDeviceKind(kind) == DeviceKind::kGateway;
  std::string s = fmt::format(
      "[Unit]\nDescription=Korvel site node ({})\nWants=network-online.target\n"
      "After=network-online.target\n",
      kind);
  if (nat64) s += "Wants=korvel-nat64.path\n";
  s += "\n[Container]\n";
  s += fmt::format("Image={}\n", image);
  s += "Exec=edge --mode node --params /etc/korvel/node.json --enrol-code-file "
       "/etc/korvel/infra-code "
       "--state-dir /var/lib/korvel-node --ip-forward-path /run/korvel/ip_forward";
  if (nat64) s += " --nat64-dir /var/lib/korvel-nat64 --ip6-forward-path /run/korvel/ip6_forward";
  s += "\nNetwork=host\n"
       "Volume=/var/lib/korvel-node:/var/lib/korvel-node:Z\n"
       "Volume=/etc/korvel:/etc/korvel:ro,Z\n"
       "Volume=/proc/sys/net/ipv4/ip_forward:/run/korvel/ip_forward:rw\n";
  if (nat64)
    s += "Volume=/var/lib/korvel-nat64:/var/lib/korvel-nat64:z\n"
         "Volume=/proc/sys/net/ipv6/conf/all/forwarding:/run/korvel/ip6_forward:rw\n";
  s += "DropCapability=all\n";
  // All capabilities were dropped just above, so a gateway gets back the one it needs along with
  // the tunnel device; a relay runs with none.
  if (gw) s += "AddCapability=NET_ADMIN\nAddDevice=/dev/net/tun\n";
  // Creates the state folder on the host before the container starts, since the bind mount needs
  // its source to exist.
  s += "\n[Service]\nExecStartPre=/usr/bin/mkdir -p /var/lib/korvel-node\n";
  if (nat64) s += "ExecStartPre=/usr/bin/mkdir -p /var/lib/korvel-nat64\n";
  s += "Restart=always\n\n[Install]\nWantedBy=multi-user.target\n";
  return s;
}

Result<std::string> Render(const Input& in) {
  KORVEL_TRY(CheckInput(in));
  doc d;
  // Check compares against this same literal, so the two must change together.
  d.ignition.version = "3.4.0";
  d.storage.files = render(Files(in));
  return json::Indent(json::Marshal(d), "  ");
}

Status Check(std::string_view text) {
  size_t end = json::FirstValueEnd(text);
  doc d;
  if (Status st = json::UnmarshalStrict(text.substr(0, end), &d); !st)
    return Fail(Error::Prefix("ignition: not a site node's Ignition", st.error()));
  // The node's boot tool reads the whole file: bytes after the document
  // would make it refuse what this check passed.
  if (!IsBlank(text.substr(end)))
    return Fail("ignition: not a site node's Ignition: data after the JSON document");
  // The parsed tree, for the members whose mere presence counts (user, group).
  Result<boost::json::value> tree = json::Parse(text.substr(0, end));
  if (!tree) return Fail(Error::Prefix("ignition: not a site node's Ignition", tree.error()));

  std::vector<std::string> problems;
  if (d.ignition.version != "3.4.0")
    problems.push_back(fmt::format("version {}", Quote(d.ignition.version)));
  const std::pair<const RawJson*, std::string_view> sections[] = {
      {&d.ignition.config, "ignition.config (remote merge/replace)"},
      {&d.ignition.security, "ignition.security"},
      {&d.ignition.proxy, "ignition.proxy"},
      {&d.ignition.timeouts, "ignition.timeouts"},
      {&d.passwd, "passwd (logins, SSH keys)"},
      {&d.systemd, "systemd units"},
      {&d.storage.directories, "storage.directories"},
      {&d.storage.links, "storage.links"},
      {&d.storage.disks, "storage.disks"},
      {&d.storage.filesystems, "storage.filesystems"},
      {&d.storage.raid, "storage.raid"},
      {&d.storage.luks, "storage.luks"}};
  for (const auto& [raw, label] : sections)
    if (!EmptyRaw(*raw)) problems.push_back(fmt::format("{} isn't allowed", label));
  // Decoded text by path. A file refused below never gets here, so a required file with, say, a
  // remote source is reported twice: once for its source and once as missing.
  std::map<std::string, std::string> content;
  std::set<std::string> seen;
  for (const ignFile& f : d.storage.files) {
    if (!Contains(kAllowed, f.path)) {
      problems.push_back(fmt::format("file {} isn't on the allowlist", f.path));
      continue;
    }
    if (!seen.insert(f.path).second) {
      problems.push_back(fmt::format("file {} twice", f.path));
      continue;
    }
    if (!f.contents.source.starts_with("data:,")) {
      problems.push_back(
          fmt::format("file {}: contents must be inline (data:,), never fetched", f.path));
      continue;
    }
    Result<std::string> c = Unescape(std::string_view(f.contents.source).substr(6));
    if (!c) {
      problems.push_back(fmt::format("file {}: {}", f.path, c.error().text()));
      continue;
    }
    content[f.path] = *c;
  }
  for (std::string_view r : kRequired)
    if (!content.contains(std::string(r))) problems.push_back(fmt::format("{} is missing", r));
  // Stage two reads the required files out of content, so it may start only when all of them were
  // found and decoded.
  if (!problems.empty()) return Fail("ignition: " + Join(problems));

  Input in;
  if (Status st = json::UnmarshalStrict(content[std::string(kNodeJson)], &in.params); !st)
    return Fail(Error::Prefix("ignition: params", st.error()));
  in.Code = content[std::string(kCodePath)];
  // Takes off only the newline that Files adds. A second one stays in the code and makes
  // CheckInput refuse it.
  if (in.Code.ends_with('\n')) in.Code.pop_back();
  std::string_view unit = content[std::string(kNodeUnit)];
  // Takes the first line that starts with Image=. If there is none, in.Image stays empty and
  // CheckInput fails on the image pattern.
  for (size_t pos = 0; pos <= unit.size();) {
    size_t nl = unit.find('\n', pos);
    std::string_view line =
        unit.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with("Image=")) {
      in.Image = std::string(line.substr(6));
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::optional<Window> w = FindWindow(content[std::string(kWindowFile)]);
  if (!w) return Fail("ignition: the Zincati window isn't the node's");
  in.window = *w;
  std::vector<file> fresh;
  KORVEL_TRY(CheckInput(in));
  fresh = Files(in);
  // Holds pointers into fresh, which therefore must not grow or be reassigned while this map is in
  // use.
  std::map<std::string, const file*> by_path;
  for (const file& f : fresh) by_path[f.path] = &f;
  for (const ignFile& f : d.storage.files)
    if (!by_path.contains(f.path))
      problems.push_back(fmt::format("file {} isn't one Render writes for these params", f.path));
  const boost::json::array* tree_files = nullptr;
  if (const auto* st = tree->as_object().if_contains("storage"); st && st->is_object())
    if (const auto* fs = st->as_object().if_contains("files"); fs && fs->is_array())
      tree_files = &fs->as_array();
  for (const file& want : fresh) {
    const ignFile* got = nullptr;
    const boost::json::object* node = nullptr;
    // The same index serves the decoded list and the parsed tree, as both come from the same text
    // in the same order. Stage one has refused duplicate paths, so the first match is the only
    // one.
    for (size_t i = 0; i < d.storage.files.size(); ++i)
      if (d.storage.files[i].path == want.path) {
        got = &d.storage.files[i];
        if (tree_files && i < tree_files->size() && (*tree_files)[i].is_object())
          node = &(*tree_files)[i].as_object();
        break;
      }
    if (!got) {
      problems.push_back(fmt::format("{} is missing", want.path));
      continue;
    }
    // The chain reports at most one problem per file, content first, then mode and overwrite, then
    // the extra members. Comparing decoded content means that a different but equivalent escaping
    // still matches.
    if (content[want.path] != want.content) {
      problems.push_back(fmt::format("file {} isn't what Render writes", want.path));
    } else if (got->mode != want.mode || !got->overwrite) {
      problems.push_back(fmt::format("file {}: mode {:o}, overwrite {} (want {:o}, true)",
                                     want.path, got->mode, got->overwrite, want.mode));
    } else if ((!got->append.text.empty() && got->append.text != "null") ||
               (node && (node->contains("user") || node->contains("group"))) ||
               !got->contents.compression.empty() || !got->contents.verification.text.empty() ||
               !got->contents.httpHeaders.text.empty()) {
      problems.push_back(
          fmt::format("file {}: append, owner, compression, headers or verification", want.path));
    }
  }
  if (!problems.empty()) return Fail("ignition: " + Join(problems));
  return Ok();
}

int RunCheck(const std::string& path, std::FILE* out, std::FILE* err) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  // Reading through rdbuf leaves the state of in as the open left it, so the test below still
  // tells whether the file opened. An empty file yields an empty string, which goes to Check like
  // any other text.
  if (in) buf << in.rdbuf();
  Status st =
      in ? Check(buf.str()) : Status(Fail(fmt::format("open {}: {}", path, std::strerror(errno))));
  if (!st) {
    std::fprintf(err, "korvel edge ignition-check: %s\n", st.error().text().c_str());
    return 2;
  }
  std::fprintf(
      out, "ok: only the allowlisted files, the infra code inline, the image pinned by digest\n");
  return 0;
}

}  // namespace korvel::edge::ignition
