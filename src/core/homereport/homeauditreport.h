// The home-approval audit's report (also the admin verb's JSON answer) and
// its summary: counts and a small fixed vocabulary of classes that say at a
// glance why a run isn't clean. Pure records and functions with no store,
// so the operator's client folds a decoded report exactly as the server
// does; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace korvel::core {

// One device of one person in one org.
struct HomeAuditPair {
  std::string org;   // where the person works
  std::string home;  // the person's home org
  std::string user;
  std::string kid;
  std::string kind;     // "admin" or "tech"
  std::string db;       // the home rows' word, or "signed only"
  std::string signed_;  // the signed answer's status; "none" without a verified answer
  std::string reason;   // why the pair is listed
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"signed_", "reason"};
};
BOOST_DESCRIBE_STRUCT(HomeAuditPair, (), (org, home, user, kid, kind, db, signed_, reason))

// What the home's signed policy binds for one (org, home).
struct HomeAuditBind {
  std::string org;
  std::string home;
  std::map<std::string, std::string> settings;  // setting -> shown value
  std::vector<std::string> differs;
  std::vector<std::string> looser;  // the differences where the signed value is looser
  std::string policy;               // "signed" or "tightest"
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"differs", "looser"};
};
BOOST_DESCRIBE_STRUCT(HomeAuditBind, (), (org, home, settings, differs, looser, policy))

struct HomeAuditReport {
  std::string build;
  bool clean = false;
  bool recorded = false;
  int64_t pairs = 0;
  int64_t agree = 0;
  std::vector<HomeAuditPair> differences;
  std::vector<HomeAuditPair> not_asked;
  std::vector<HomeAuditPair> signed_only;
  std::vector<std::string> unaskable;  // "<home id>: <reason>"
  std::vector<HomeAuditBind> binds;
  std::map<std::string, int64_t> sources;  // target source -> rows counted
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"unaskable"};
};
BOOST_DESCRIBE_STRUCT(HomeAuditReport, (),
                      (build, clean, recorded, pairs, agree, differences, not_asked, signed_only,
                       unaskable, binds, sources))

// The class of an error text: the first row of a fixed table whose phrases
// occur in the lower-cased text, else "another error (in the control log)".
std::string auditErrClass(std::string_view err);
// The class of a pair's reason; empty for an empty reason.
std::string auditReasonClass(std::string_view reason);

// The report folded into counts and classes, keys sorted. Works on a
// decoded report whose empty lists and maps were left out.
std::map<std::string, boost::json::value> Summary(const HomeAuditReport& r);

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::core::HomeAuditReport);
KORVEL_JSON_EXTERN(Marshal, korvel::core::HomeAuditReport);
KORVEL_JSON_EXTERN(Marshal, korvel::core::HomeAuditBind);
KORVEL_JSON_EXTERN(Marshal, korvel::core::HomeAuditPair);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::core::HomeAuditPair>);
