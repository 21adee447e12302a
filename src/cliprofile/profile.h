// One person's sign-in on this computer for one control instance and one
// org, kept as one JSON file: where control is, which controller and org,
// which device key signs, that key's request counter, the last session, the
// passkey relying party, the org's single sign-on and, away from home, the
// home seat and the carried home statement. Files are only ever replaced
// whole (a private temporary file renamed over the target), and every
// rewrite of a profile's file holds its counter lock (counter.h), so the
// stored counter never goes back. A Profile value has no lock of its own:
// a caller sharing one between tasks serialises their use.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/client.h"
#include "base/encoding.h"
#include "base/error.h"
#include "protocol/replay.h"
#include "signin/sso.h"

namespace korvel::cliprofile {

// Every refusal of a profile's passkey relying party wraps it.
inline const Error kErrRelyingParty = NewError("cliprofile: passkey relying party");

// The longest carried home trust document, in characters of base64url.
inline constexpr size_t kMaxCarriedTrust = 8192;

// A visit's link to the person's profile at their home org.
struct HomeSeat {
  std::string path;
  std::string api;
  std::string aud;
  std::string org;
  bool operator==(const HomeSeat&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeSeat, (), (path, api, aud, org))

// The home statement kept for carrying on a visit's requests.
struct Carried {
  std::string env;        // the statement as the home returned it
  int64_t iat = 0;        // Unix milliseconds
  int64_t not_after = 0;  // Unix milliseconds
  std::string trust;      // the home's trust document, unpadded base64url
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"trust"};
  bool operator==(const Carried&) const = default;
};
BOOST_DESCRIBE_STRUCT(Carried, (), (env, iat, not_after, trust))

// A pause after a refused or failed home-statement renewal.
struct StatementHold {
  int64_t until = 0;  // Unix milliseconds
  std::string code;
  std::string msg;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"code", "msg"};
  bool operator==(const StatementHold&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatementHold, (), (until, code, msg))

class StatementHandoff;

struct RelyingParty {
  std::string id;      // normalised: lower case, no trailing dot
  std::string origin;  // as written, or "https://" + id
  std::string name;    // "Korvel"
};

struct Profile {
  std::string API;       // control's admin API base URL
  std::string Aud;       // the controller id
  std::string Org;       // empty until a sign-up of a new org fills it
  std::string KeyName;   // the device key's name in its store; empty: software key
  std::string KeyStore;  // "" the TPM key store, "browser" the console's browser shell
  Bytes seed;            // the 32-byte Ed25519 seed of a software key
  uint64_t Ctr = 0;      // the last request counter used or reserved
  std::string session;   // the session token of the last sign-in
  std::string RPID;      // empty: the host of API
  std::string RPOrigin;  // empty: "https://" + the rp id
  std::optional<signin::SSO> SSO;
  std::string Ident;            // the person's login hint
  Bytes PasskeyID;              // the pinned passkey's credential id
  std::string LinuxTokenStore;  // kept and written back as the home announced it
  bool Another = false;         // a second person's sign-in on this account
  std::optional<HomeSeat> Home;
  std::optional<Carried> Statement;
  int64_t ClipMS = 0;  // the shortest home clip seen
  std::optional<StatementHold> Hold;
  std::string path;  // the file this was loaded from or last saved to
  // Where a new home statement goes (handoff.h); never stored in the file.
  std::shared_ptr<StatementHandoff> Handoff;

  // Stores the profile at path under its counter lock, never lowering the
  // counter already in that file for the same key.
  Status Save(const std::string& path);
  // The durable replacement of the file at path; the caller holds the lock.
  Status write(const std::string& path);
  // Raises Ctr to the file's when the file at path holds the same key with a
  // higher counter. "profile %s: its saved counter can't be read, so it was
  // left as it was: %w" when the file exists but can't be read.
  Status ctrAtLeastFile(const std::string& path);
  // Takes the client's last counter and session, then saves to path.
  Status Keep(const std::string& path, const adminclient::Client& client);
  // An admin-API client set up from the profile: its key (the named key,
  // opened without creating it, or the software key), its counter, audience,
  // org, session and the process's client version. HTTP, Now, SSOToken,
  // Carry, SeeClip and CarryTrust are left for the caller.
  Result<adminclient::Client> Client() const;
  // The passkey relying party; every error wraps kErrRelyingParty.
  Result<RelyingParty> RP() const;
  // RP's id alone, by the same rule (the origin is not looked at): RPID
  // normalised, or the API's host when empty, refused unless it is that
  // host or a parent of it below a public suffix.
  Result<std::string> RelyingPartyID() const;
  // Makes a fresh software key (the seed) and returns its key id. Not saved.
  std::string NewSoftwareKey();
  // The request counter a client made from this profile uses: starting at
  // Ctr, and with a file, reserving each value in it first.
  std::shared_ptr<protocol::DeviceCounter> counter() const;
  // The credential ids a passkey prompt is restricted to: the pinned passkey,
  // or no list when none is pinned. The site tag only names the caller.
  std::optional<std::vector<Bytes>> allow(std::string_view site) const;
  // The error to report when an assertion restricted to the pinned passkey
  // failed (pinnedAdvice of labels.h for this profile's org).
  Error pinned(const Error& err) const;
};

// Reads and parses the profile file at path.
Result<Profile> Load(const std::string& path);
// Decodes and checks a profile's bytes; the result's path is path.
Result<Profile> parse(const std::string& path, std::string_view bytes);
// The serialised stored record: two-space indent, no final newline.
std::string encode(const Profile& p);

// path + ".sso": the protected SSO refresh token beside a profile.
std::string RefreshFile(const std::string& path);

// The outer-form check of a carried trust document: at most 8192 bytes of
// strict unpadded base64url (empty passes).
Status checkTrust(std::string_view trust);

// A read and a rename that retry, up to 16 attempts, while the file is busy.
Result<std::string> readFile(const std::string& path);
Status replaceFile(const std::string& from, const std::string& to);
// Whether an error is the platform's "file busy" (never here).
bool renameBusyOS(const Error& err);
// Makes a rename in the folder durable (an fsync of the folder).
Status syncDirOS(const std::string& dir);

// The file system steps of the profile code.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual Status rename(const std::string& from, const std::string& to) const = 0;
  virtual Result<std::string> read(const std::string& path) const = 0;
  virtual Status sync_file(int fd, const std::string& name) const = 0;
  virtual Status sync_dir(const std::string& dir) const = 0;
  // Whether err is the platform's "file busy", which is tried again.
  virtual bool busy(const Error& err) const = 0;
};

// The system's steps; a test's steps derive from it to change one.
class SystemFileOps : public FileOps {
 public:
  Status rename(const std::string& from, const std::string& to) const override;
  Result<std::string> read(const std::string& path) const override;
  Status sync_file(int fd, const std::string& name) const override;
  Status sync_dir(const std::string& dir) const override { return syncDirOS(dir); }
  bool busy(const Error& err) const override { return renameBusyOS(err); }
};

// The steps in use, SystemFileOps unless a test put in its own (and puts
// the default back: fileOps() = std::make_shared<SystemFileOps>()).
std::shared_ptr<const FileOps>& fileOps();

}  // namespace korvel::cliprofile
