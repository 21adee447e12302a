// Where profile files live and which one a command uses when the person
// names none; and the seat checks that stop a second sign-in for the same
// controller from being made by accident while still allowing a second
// person on the same account. Discovery skips unreadable folders and files
// and files that don't load, silently.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cliprofile/profile.h"

namespace korvel::cliprofile {

inline const Error kErrNoSignIn = NewError("no Korvel sign-in on this computer yet");

// The request of a profile init; the seat checks read API, Aud, Org and Key.
struct InitOptions {
  std::string API;
  std::string Aud;
  std::string Org;
  std::string Key = "tpm";  // "tpm", "software" or "browser"
  std::string RPID;
  std::string RPOrigin;
  std::string SSOIssuer;
  std::string SSOClientID;
  std::string SSOScope;
  bool Another = false;
  bool FromJoin = false;
  std::string Home;
};

// "this computer already has your sign-in for %s (%s): use it ..."
struct ExistingError {
  std::string Path;
  std::string Org;
  std::string Text() const;
  Error AsError() const;  // the text, with this record as payload
};

// "this computer already has your Korvel sign-in on this controller ..."
struct OtherOrgSeatError {
  std::string Path;
  std::string SeatOrg;
  std::string Org;
  std::string Text() const;
  Error AsError() const;
};

// $XDG_CONFIG_HOME (else ~/.config) + "/Korvel/console"; not created here.
Result<std::string> DefaultDir();
// ~/.korvel, or empty when the home folder is unknown. Only ever read.
std::string legacyDir();
// The default folder + "/" + name + ".json", the folder created (0700).
Result<std::string> DefaultPath(std::string_view name);
// Whether a name may be a default file's: "^[A-Za-z0-9][A-Za-z0-9._-]*$",
// not ending in ".", not a reserved device name.
bool allowedName(std::string_view name);
bool deviceName(std::string_view name);

struct found {
  std::string path;
  std::filesystem::file_time_type at;
};
// Non-empty regular *.json files (any case) of the default folder, then of
// the earlier folder, each in name order.
std::vector<found> candidates();

struct FindResult {
  std::string path;
  int count = 0;
};
// The profile to use for org (either may be empty) and how many sign-ins the
// choice was made among.
Result<FindResult> FindOrg(const std::string& path, const std::string& org);

// The org comparison: trimmed, one trailing "." dropped, lower case.
bool sameOrg(std::string_view a, std::string_view b);
bool sameAPI(std::string_view a, std::string_view b);
bool sameController(const Profile& p, const InitOptions& r);
bool sameSeat(const Profile& p, const InitOptions& r);
bool otherOrgTest(const Profile& p, const InitOptions& r);
bool anotherSeat(const std::string& path, const Profile& p);
bool samePath(const std::string& a, const std::string& b);

struct SeatResult {
  std::string path;
  std::string org;
};
SeatResult newestSeat(const std::string& env_profile, const std::string& target,
                      const std::function<bool(const Profile&, const InitOptions&)>& test,
                      const InitOptions& r);
std::string existingSeat(const std::string& env_profile, const std::string& target,
                         const InitOptions& r);
SeatResult otherOrgSeat(const std::string& env_profile, const std::string& target,
                        const InitOptions& r);

}  // namespace korvel::cliprofile
