/*
 * Decides which profile file a command works with and whether this computer already holds a
 * sign-in for a controller. candidates() lists the profile files of two folders, and both FindOrg
 * and newestSeat load them from there, pass over those of a second person and keep the newest.
 * newestSeat also applies the caller's test and asks the key store whether the key still exists.
 * Lists and environment values are read afresh on each call, so results follow changes on disk.
 * DefaultPath is the one place that creates folders.
 */
#include "cliprofile/location.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "base/file.h"
#include "base/gotext.h"
#include "cliprofile/url.h"
#include "devkey/keystore.h"
#include "net/http.h"

namespace korvel::cliprofile {
namespace location_impl {

namespace fs = std::filesystem;

// A variable that is unset and one that is empty look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The last "." suffix of a file name ("" when none), as a path's extension.
std::string_view Ext(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p with mode 0700 for each folder it makes.
Status MakeDirs(const std::string& dir) {
  // Makes each prefix in turn: for "/a/b" the parts are "", "/a" and "/a/b", and the empty one is
  // skipped. At the last part slash is dir.size(), which pushes i past the end and stops the loop.
  std::string part;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    part = dir.substr(0, slash);
    i = slash + 1;
    if (part.empty()) continue;
    // An existing folder is accepted and keeps the mode it has.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(SysFail("mkdir", part, errno));
  }
  // mkdir also answers EEXIST for a plain file of that name, so the end result is checked here and
  // reported as ENOTDIR. stat follows links, so a link to a folder passes.
  struct stat st {};
  int errnum = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errnum == 0) return Ok();
  return Fail(SysFail("mkdir", dir, errnum));
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\n\v\f\r");
  return std::string(s.substr(b, e - b + 1));
}

std::string OrgKey(std::string_view org) {
  std::string o = TrimSpace(org);
  // One dot goes, after the blanks: " ORG_X. " becomes "org_x", but "org_a.." keeps a dot and
  // stays different from "org_a".
  if (o.ends_with('.')) o.pop_back();
  return LowerASCII(o);
}

// Requests for "tpm" and "software" both expect an empty KeyStore. The seat tests tell them apart
// by also asking for a KeyName.
bool KeyStoreFits(const Profile& p, const InitOptions& r) {
  return p.KeyStore == (r.Key == "browser" ? "browser" : "");
}

std::string StripSlash(std::string s) {
  if (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace location_impl

using namespace location_impl;

std::string ExistingError::Text() const {
  return fmt::format(
      "this computer already has your sign-in for {} ({}): use it (--profile {}, then korvel "
      "login), never a copy",
      Org, Path, Path);
}
Error ExistingError::AsError() const { return Error::Typed(Text(), *this); }

std::string OtherOrgSeatError::Text() const {
  return fmt::format(
      "this computer already has your Korvel sign-in on this controller ({}, for {}), and one "
      "sign-in reaches every org where you hold a role: use it with --profile {} and --org {}, so "
      "no second key waits for an approval (someone else signing in on this Windows account: "
      "--another with their own --profile)",
      Path, SeatOrg, Path, Org);
}
Error OtherOrgSeatError::AsError() const { return Error::Typed(Text(), *this); }

Result<std::string> DefaultDir() {
  std::string base = Env("XDG_CONFIG_HOME");
  if (!base.empty()) {
    // A relative value is an error and doesn't fall back to $HOME.
    if (base[0] != '/') return Fail("path in $XDG_CONFIG_HOME is relative");
  } else {
    std::string home = Env("HOME");
    if (home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = home + "/.config";
  }
  return base + "/Korvel/console";
}

std::string legacyDir() {
  std::string home = Env("HOME");
  return home.empty() ? "" : home + "/.korvel";
}

bool deviceName(std::string_view name) {
  // Windows reserves these names with an extension too, so everything from the first dot on is
  // ignored and "con.json" counts as CON.
  std::string stem = std::string(name.substr(0, name.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // The length of 4 and the digit range leave COM0 and COM10 allowed.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool allowedName(std::string_view name) {
  // The pattern has no slash and no leading dot, so a name can't point to another folder.
  static const std::regex kName("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return std::regex_match(name.begin(), name.end(), kName) && !name.ends_with('.') &&
         !deviceName(name);
}

Result<std::string> DefaultPath(std::string_view name) {
  if (!allowedName(name))
    return Fail(fmt::format("--profile is required here: {} can't name a file in the default place",
                            Quote(name)));
  Result<std::string> dir = DefaultDir();
  if (!dir)
    return Fail(
        fmt::format("--profile is required here: no config folder ({})", dir.error().text()));
  // The folder is made even for a caller that then only reads, as FindOrg does.
  KORVEL_TRY(MakeDirs(*dir));
  return *dir + "/" + std::string(name) + ".json";
}

std::vector<found> candidates() {
  // The default folder comes first, and that order settles ties in both searches.
  std::vector<std::string> dirs;
  if (Result<std::string> d = DefaultDir()) dirs.push_back(*d);
  if (std::string l = legacyDir(); !l.empty()) dirs.push_back(l);
  std::vector<found> out;
  for (const std::string& dir : dirs) {
    // With error codes in place of exceptions, a folder that can't be opened is skipped, and a
    // listing that breaks off keeps the names read so far.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting by bytes makes ties come out the same on each run,
    // with "P.JSON" before "b.json".
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (LowerASCII(Ext(n)) != ".json") continue;
      std::string path = dir + "/" + n;
      struct stat st {};
      // lstat doesn't follow links, so a linked profile is left out of the list.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      std::error_code tec;
      fs::file_time_type at = fs::last_write_time(path, tec);
      if (tec) continue;
      out.push_back(found{path, at});
    }
  }
  return out;
}

Result<FindResult> FindOrg(const std::string& path, const std::string& org) {
  // A path the caller names is returned without checking that it exists or loads.
  if (!path.empty()) return FindResult{path, 1};
  if (!org.empty()) {
    // A loadable file named after the org wins whatever the times of the others. An org that can't
    // name a file makes DefaultPath fail, and the scan goes on.
    if (Result<std::string> def = DefaultPath(org); def && Load(*def)) return FindResult{*def, 1};
  }
  // These point into list, which must stay unchanged until the result is built.
  const found* newest = nullptr;
  const found* newest_match = nullptr;
  int all = 0, matches = 0;
  std::vector<found> list = candidates();
  for (const found& f : list) {
    Result<Profile> p = Load(f.path);
    if (!p || anotherSeat(f.path, *p)) continue;
    ++all;
    // The comparison is strict, so of two equal times the first found stays.
    if (newest == nullptr || f.at > newest->at) newest = &f;
    if (!org.empty() && sameOrg(p->Org, org)) {
      ++matches;
      if (newest_match == nullptr || f.at > newest_match->at) newest_match = &f;
    }
  }
  if (newest_match != nullptr) return FindResult{newest_match->path, matches};
  // No file matches the org, so the newest of any org is used, and the count covers them all.
  if (newest != nullptr) return FindResult{newest->path, all};
  Result<std::string> dir = DefaultDir();
  return Fail(Error::Wrap(
      kErrNoSignIn,
      fmt::format("korvel join <invite link>, or profile init (it saves to {}), or set {}",
                  dir ? *dir : "", "KORVEL_PROFILE")));
}

bool sameOrg(std::string_view a, std::string_view b) { return OrgKey(a) == OrgKey(b); }

bool sameAPI(std::string_view a, std::string_view b) {
  // Host case and one trailing slash don't matter, while the case of the path does. If either
  // address can't be split, the raw strings must be equal.
  std::optional<URLParts> ua = SplitURL(a), ub = SplitURL(b);
  if (!ua || !ub) return a == b;
  return ua->scheme == ub->scheme && net::EqualFold(ua->host_port, ub->host_port) &&
         StripSlash(ua->path) == StripSlash(ub->path);
}

bool sameController(const Profile& p, const InitOptions& r) {
  return sameAPI(p.API, r.API) && p.Aud == r.Aud && sameOrg(p.Org, r.Org);
}

bool sameSeat(const Profile& p, const InitOptions& r) {
  // The check for an empty r.Org is needed because two empty orgs would compare as equal.
  return !p.KeyName.empty() && KeyStoreFits(p, r) && !r.Org.empty() && sameController(p, r);
}

bool otherOrgTest(const Profile& p, const InitOptions& r) {
  // API and Aud already agree at this point, so !sameController can only mean that the org
  // differs.
  return !p.KeyName.empty() && KeyStoreFits(p, r) && !r.Org.empty() && !p.Org.empty() &&
         sameAPI(p.API, r.API) && p.Aud == r.Aud && !sameController(p, r);
}

bool anotherSeat(const std::string& path, const Profile& p) {
  if (p.Another) return true;
  std::string base = BaseName(path);
  std::string stem = base.substr(0, base.size() - Ext(base).size());
  static const std::regex kNumbered("_[0-9]+$");
  static const std::regex kOrgID("^org_[0-9A-Za-z]+$");
  // A stem ending in "_" and digits marks a second person's file, as in "alice_2". "org_12" has
  // the same shape but is an org id, so it is exempt.
  return std::regex_search(stem, kNumbered) && !std::regex_match(stem, kOrgID);
}

bool samePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ea, eb;
  fs::path pa = fs::absolute(a, ea), pb = fs::absolute(b, eb);
  if (ea || eb) return a == b;
  // The comparison works on the text of the paths: "/a/b/../P.json" equals "/A/p.JSON". Links
  // aren't resolved and the files need not exist.
  return net::EqualFold(pa.lexically_normal().string(), pb.lexically_normal().string());
}

SeatResult newestSeat(const std::string& env_profile, const std::string& target,
                      const std::function<bool(const Profile&, const InitOptions&)>& test,
                      const InitOptions& r) {
  std::vector<found> list = candidates();
  // The file from the environment joins at the end, so a listed file wins a tie. If it was listed
  // already, the repeat has the same time and replaces nothing. Unlike in candidates(), stat lets
  // a link through here.
  if (!env_profile.empty()) {
    struct stat st {};
    std::error_code ec;
    if (::stat(env_profile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fs::file_time_type at = fs::last_write_time(env_profile, ec);
      if (!ec) list.push_back(found{env_profile, at});
    }
  }
  SeatResult kept;
  fs::file_time_type kept_at{};
  for (const found& f : list) {
    // The file about to be written must not count as an earlier sign-in.
    if (samePath(f.path, target)) continue;
    // Files that can't beat the kept one are skipped before they are loaded.
    if (!kept.path.empty() && !(f.at > kept_at)) continue;
    Result<Profile> p = Load(f.path);
    if (!p) continue;
    if (!test(*p, r) || anotherSeat(f.path, *p)) continue;
    // The key store is asked last, after the other tests have passed. A newer file whose key is
    // gone is passed over, so an older one with a working key can still win.
    if (!devkey::KeyCheck(p->KeyStore, p->KeyName)) continue;
    kept = SeatResult{f.path, p->Org};
    kept_at = f.at;
  }
  return kept;
}

std::string existingSeat(const std::string& env_profile, const std::string& target,
                         const InitOptions& r) {
  return newestSeat(env_profile, target, sameSeat, r).path;
}

SeatResult otherOrgSeat(const std::string& env_profile, const std::string& target,
                        const InitOptions& r) {
  return newestSeat(env_profile, target, otherOrgTest, r);
}

}  // namespace korvel::cliprofile
