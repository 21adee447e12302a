/*
 * Reads, checks and rewrites the JSON file behind a Profile, and works out the passkey relying
 * party from it. Load goes through readFile and parse, which decodes the bytes into a File and
 * moves that into a Profile; encode goes the opposite way. Save checks the relying party, takes
 * the lock, raises Ctr to the file's value where that is higher and only then calls write, which
 * swaps in a finished temporary file. Disk steps that a test may replace go through fileOps, one
 * object shared by the whole process.
 */
#include "cliprofile/profile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpsl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/retry.h"
#include "cliprofile/counter.h"
#include "cliprofile/url.h"
#include "net/http.h"
#include "protocol/keys.h"
#include "signin/token_store.h"

namespace korvel::cliprofile {
namespace profile_impl {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The stored record: the profile's serialised fields in their order, then
// the seed and the session.
struct File {
  std::string api;
  std::string aud;
  std::string org;
  std::string key_name;
  std::string key_store;
  uint64_t ctr = 0;
  std::string rp_id;
  std::string rp_origin;
  std::optional<signin::SSO> sso;
  std::string ident;
  Bytes passkey_id;
  std::string linux_token_store;
  bool another = false;
  std::optional<HomeSeat> home;
  std::optional<Carried> home_statement;
  int64_t clip_ms = 0;
  std::optional<StatementHold> statement_hold;
  Bytes seed;
  std::string session;
  // Left out when empty; api, aud, org and ctr aren't listed, so they are written even when empty
  // or 0.
  static constexpr std::array<std::string_view, 15> kJsonOmitEmpty{
      "key_name", "key_store",      "rp_id",   "rp_origin", "sso",
      "ident",    "passkey_id",     "another", "home",      "home_statement",
      "clip_ms",  "statement_hold", "seed",    "session",   "linux_token_store"};
};
// KeysOf reads the field names from this list, so a field missing here would be dropped by
// FoldKeys as unknown.
BOOST_DESCRIBE_STRUCT(File, (),
                      (api, aud, org, key_name, key_store, ctr, rp_id, rp_origin, sso, ident,
                       passkey_id, linux_token_store, another, home, home_statement, clip_ms,
                       statement_hold, seed, session))

File ToFile(const Profile& p) {
  // Values go in by position, in File's field order: swapping two neighbouring strings would still
  // compile and store each under the other's name. path and Handoff are not stored.
  return File{p.API,       p.Aud,    p.Org,   p.KeyName,   p.KeyStore,        p.Ctr,     p.RPID,
              p.RPOrigin,  p.SSO,    p.Ident, p.PasskeyID, p.LinuxTokenStore, p.Another, p.Home,
              p.Statement, p.ClipMS, p.Hold,  p.seed,      p.session};
}

Profile FromFile(File f) {
  Profile p;
  p.API = std::move(f.api);
  p.Aud = std::move(f.aud);
  p.Org = std::move(f.org);
  p.KeyName = std::move(f.key_name);
  p.KeyStore = std::move(f.key_store);
  p.seed = std::move(f.seed);
  p.Ctr = f.ctr;
  p.session = std::move(f.session);
  p.RPID = std::move(f.rp_id);
  p.RPOrigin = std::move(f.rp_origin);
  p.SSO = std::move(f.sso);
  p.Ident = std::move(f.ident);
  p.PasskeyID = std::move(f.passkey_id);
  p.LinuxTokenStore = std::move(f.linux_token_store);
  p.Another = f.another;
  p.Home = std::move(f.home);
  p.Statement = std::move(f.home_statement);
  p.ClipMS = f.clip_ms;
  p.Hold = std::move(f.statement_hold);
  return p;
}

template <class T>
std::vector<std::string_view> KeysOf() {
  std::vector<std::string_view> keys;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) { keys.emplace_back(d.name); });
  return keys;
}

// Member names are matched without regard to case (an exact match first);
// of several members naming one field the last wins; unknown ones go.
boost::json::object FoldKeys(const boost::json::object& in,
                             const std::vector<std::string_view>& keys) {
  boost::json::object out;
  for (const auto& kv : in) {
    std::string_view k(kv.key().data(), kv.key().size());
    auto it = std::find(keys.begin(), keys.end(), k);
    if (it == keys.end())
      it = std::find_if(keys.begin(), keys.end(),
                        [&](std::string_view c) { return net::EqualFold(c, k); });
    if (it == keys.end()) continue;
    // With org and then ORG in the input, both map to org and the second value stays.
    out.insert_or_assign(boost::json::string_view(it->data(), it->size()), kv.value());
  }
  return out;
}

Status Decode(std::string_view bytes, File* f) {
  Result<boost::json::value> v = json::Parse(bytes);
  if (!v) return Fail(v.error());
  if (v->is_object()) {
    boost::json::object top = FoldKeys(v->as_object(), KeysOf<File>());
    const std::pair<std::string_view, std::vector<std::string_view>> nested[] = {
        {"sso", KeysOf<signin::SSO>()},
        {"home", KeysOf<HomeSeat>()},
        {"home_statement", KeysOf<Carried>()},
        {"statement_hold", KeysOf<StatementHold>()}};
    for (const auto& [key, keys] : nested) {
      auto it = top.find(boost::json::string_view(key.data(), key.size()));
      if (it != top.end() && it->value().is_object())
        it->value() = FoldKeys(it->value().as_object(), keys);
    }
    *v = std::move(top);
  }
  return json::FromValue(*v, f);
}

// Runs attempt up to 16 times while it fails busy, sleeping 1 ms, doubling,
// at most 200 ms, between attempts.
template <class F>
auto WhileBusy(F attempt) -> decltype(attempt()) {
  Retry retry(Context::Background(),
              {.first = std::chrono::milliseconds(1), .max = std::chrono::milliseconds(200)}, 16);
  for (;;) {
    auto r = attempt();
    // A success, an error other than busy or the end of the tries returns the latest result.
    // SystemFileOps never reports busy, so with it the first result is final.
    if (r || !fileOps()->busy(r.error()) || !retry.Next().value_or(false)) return r;
  }
}

// a.json gives ".", /a.json gives "/" and /x/a.json gives "/x".
std::string Dir(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The part of a host name the public-suffix list makes registrable, or
// empty when there is none (the name is a public suffix itself).
std::string RegistrableDomain(const std::string& host) {
  // Loaded once per process and kept until exit; the list built into libpsl stands in when
  // psl_latest gives none.
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  if (psl == nullptr) return "";
  const char* d = psl_registrable_domain(psl, host.c_str());
  return d ? std::string(d) : "";
}

std::string NormalHost(std::string h) {
  if (h.ends_with('.')) h.pop_back();
  return LowerASCII(h);
}

Error RPErr(std::string_view detail) { return Error::Wrap(kErrRelyingParty, detail); }

}  // namespace profile_impl

using namespace profile_impl;

Status SystemFileOps::rename(const std::string& from, const std::string& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(SysFail("rename", from, errno, to));
  return Ok();
}

Result<std::string> SystemFileOps::read(const std::string& path) const { return ReadFile(path); }

Status SystemFileOps::sync_file(int fd, const std::string& name) const {
  if (::fsync(fd) != 0) return Fail(SysFail("sync", name, errno));
  return Ok();
}

std::shared_ptr<const FileOps>& fileOps() {
  static std::shared_ptr<const FileOps> ops = std::make_shared<SystemFileOps>();
  return ops;
}

bool renameBusyOS(const Error&) { return false; }

Status syncDirOS(const std::string& dir) { return SyncDir(dir); }

Result<std::string> readFile(const std::string& path) {
  return WhileBusy([&] { return fileOps()->read(path); });
}

Status replaceFile(const std::string& from, const std::string& to) {
  return WhileBusy([&] { return fileOps()->rename(from, to); });
}

std::string RefreshFile(const std::string& path) { return path + ".sso"; }

Status checkTrust(std::string_view trust) {
  if (trust.size() > kMaxCarriedTrust)
    return Fail(fmt::format("your home's trust doc is over {} bytes", kMaxCarriedTrust));
  if (!trust.empty() && !B64UrlDecode(trust)) return Fail("your home's trust doc isn't base64url");
  return Ok();
}

std::string encode(const Profile& p) { return json::Indent(json::Marshal(ToFile(p)), "  "); }

Result<Profile> parse(const std::string& path, std::string_view bytes) {
  File f;
  if (Status st = Decode(bytes, &f); !st)
    return Fail(fmt::format("profile {}: {}", path, st.error().text()));
  Profile p = FromFile(std::move(f));
  p.path = path;
  // A profile needs a named key or a 32-byte seed, and both API and Aud. Org may be empty, as it
  // is before the sign-up of a new org.
  if (!(!p.KeyName.empty() || p.seed.size() == 32) || p.API.empty() || p.Aud.empty())
    return Fail(fmt::format("profile {} is incomplete", path));
  if (!p.KeyName.empty()) {
    if (Result<RelyingParty> rp = p.RP(); !rp)
      return Fail(
          Error::Wrapped(fmt::format("profile {}: {}", path, rp.error().text()), rp.error()));
  }
  // A malformed trust document is dropped and the rest of the statement kept, so it doesn't stop
  // the profile from loading.
  if (p.Statement && !p.Statement->trust.empty() && !checkTrust(p.Statement->trust))
    p.Statement->trust.clear();
  return p;
}

Result<Profile> Load(const std::string& path) {
  std::string bytes = KORVEL_TRY(readFile(path));
  return parse(path, bytes);
}

// With API host admin.eu.example.com and RPID example.com, the host ends in .example.com and its
// registrable domain is example.com, so the id passes. RPID com is a parent of the host too, but
// it lies above the registrable domain and is refused.
Result<std::string> Profile::RelyingPartyID() const {
  std::optional<URLParts> api = SplitURL(API);
  if (!api || api->hostname.empty())
    return Fail(RPErr(fmt::format("the profile's API {} has no host", Quote(API))));
  std::string host = NormalHost(api->hostname);
  std::string id = RPID.empty() ? host : NormalHost(RPID);
  if (IPAddr::Parse(id))
    return Fail(RPErr(fmt::format("{} is an IP address, and a passkey needs a domain", Quote(id))));
  // The added dot makes this a match on whole labels: ample.com is no parent of example.com.
  if (id != host && !host.ends_with("." + id))
    return Fail(RPErr(fmt::format("{} is neither the controller's host ({}) nor a parent of it",
                                  Quote(id), host)));
  // localhost has no registrable domain, so the check below would refuse it.
  if (id != "localhost") {
    std::string reg = RegistrableDomain(host);
    if (reg.empty() || (id != reg && !id.ends_with("." + reg)))
      return Fail(
          RPErr(fmt::format("{} is at or above a public suffix (the registrable domain is {})",
                            Quote(id), Quote(reg))));
  }
  return id;
}

Result<RelyingParty> Profile::RP() const {
  std::string id = KORVEL_TRY(RelyingPartyID());
  std::string origin = RPOrigin.empty() ? "https://" + id : RPOrigin;
  std::optional<URLParts> o = SplitURL(origin);
  if (!o || o->scheme != "https" || !o->has_authority || o->has_user || o->has_port ||
      !o->path.empty() || o->has_query || o->has_fragment || origin.ends_with('#') ||
      origin.ends_with('?'))
    return Fail(RPErr(fmt::format(
        "origin {} must be exactly https://<host> (no user, port, path, query or fragment)",
        Quote(origin))));
  std::string ohost = LowerASCII(o->hostname);
  // The origin's host may lie below the id but not above it: login.example.com goes with the id
  // example.com, not the reverse.
  if (ohost != id && !ohost.ends_with("." + id))
    return Fail(
        RPErr(fmt::format("origin {} isn't on the rpId {} or a name under it", Quote(origin), id)));
  return RelyingParty{id, origin, "Korvel"};
}

std::string Profile::NewSoftwareKey() {
  Bytes s = RandomBytes(32);
  std::array<uint8_t, 32> fixed{};
  std::copy(s.begin(), s.end(), fixed.begin());
  protocol::Ed25519PrivateKey key = protocol::Ed25519KeyFromSeed(fixed);
  // The key is 64 bytes: the first 32 are the seed, the only part kept, and the last 32 the public
  // key that the key id is made from.
  seed.assign(key.begin(), key.begin() + 32);
  return protocol::Kid(protocol::kAlgEd25519, std::span<const uint8_t>(key).subspan(32));
}

Status Profile::write(const std::string& p) {
  const std::string data = encode(*this);
  const std::string dir = Dir(p);
  // The temporary file lies beside the target, so the rename stays within one file system and
  // replaces the target in one step.
  const std::string prefix = p + ".tmp-";
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = prefix + HexEncode(RandomBytes(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysFail("open", tmp, errno));
  auto drop = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // Done before the data goes in, since that holds the seed and the session token.
  if (Status st = signin::RestrictToUser(tmp); !st) return drop(st.error());
  if (Status st = WriteAll(fd, tmp, data); !st) return drop(st.error());
  // Synced before the rename; otherwise a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (Status st = fileOps()->sync_file(fd, tmp); !st) return drop(st.error());
  int rc = ::close(fd);
  // Cleared even when close failed: Linux has released the number by then, and drop must not close
  // one that another thread may have been given.
  fd = -1;
  if (rc != 0) return drop(SysFail("close", tmp, errno));
  if (Status st = replaceFile(tmp, p); !st) return drop(st.error());
  // The file is already replaced here, so an error from sync_dir means that the rename may not
  // survive a crash, not that the old content is still in place.
  path = p;
  return fileOps()->sync_dir(dir);
}

Status Profile::Save(const std::string& p) {
  if (!KeyName.empty()) KORVEL_TRY(RP());
  // Held until return, so that no other holder can raise the file's counter between the comparison
  // and the write.
  CtrLock lock = KORVEL_TRY(lockProfile(p));
  KORVEL_TRY(ctrAtLeastFile(p));
  return write(p);
}

Status Profile::ctrAtLeastFile(const std::string& p) {
  Result<std::string> bytes = readFile(p);
  if (!bytes) {
    // No file means no counter to respect. Any other read error stops the save, because the file
    // might hold a higher counter than Ctr.
    if (IsNotExist(bytes.error())) return Ok();
    return Fail(Error::Wrapped(
        fmt::format("profile {}: its saved counter can't be read, so it was left as it was: {}", p,
                    bytes.error().text()),
        bytes.error()));
  }
  Result<Profile> on_disk = parse(p, *bytes);
  if (!on_disk) return Ok();
  // With Ctr at 40 and 57 in the file, Ctr becomes 57; if the file has another key name or seed it
  // stays at 40, as a counter belongs to one key.
  if (on_disk->KeyName == KeyName && on_disk->seed == seed && on_disk->Ctr > Ctr)
    Ctr = on_disk->Ctr;
  return Ok();
}

std::shared_ptr<protocol::DeviceCounter> Profile::counter() const {
  if (path.empty()) return protocol::NewDeviceCounter(Ctr);
  // The callback holds its own copies of the path, key name and seed, so it doesn't need this
  // Profile to stay alive, and later changes to the Profile don't reach it.
  return protocol::NewSharedDeviceCounter(
      Ctr, [p = path, name = KeyName, s = seed](uint64_t last) -> Result<uint64_t> {
        return reserveCtr(p, name, s, last, 1);
      });
}

std::optional<std::vector<Bytes>> Profile::allow(std::string_view) const {
  if (PasskeyID.empty()) return std::nullopt;
  return std::vector<Bytes>{PasskeyID};
}

}  // namespace korvel::cliprofile
