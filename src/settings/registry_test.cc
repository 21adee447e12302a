/*
 * Pins the settings registry from two sides: its contents row by row, and the behaviour of a row's
 * methods. Each row is flattened to a line of text and compared with a documented copy, then a
 * second pass checks rules between a row's own fields and across rows. The remaining tests mostly
 * fetch real rows by key and drive their methods with small case tables. Changing a row's values,
 * minimum, ceiling or zero meaning can therefore break a behaviour case as well as its documented
 * line.
 */
#include "settings/registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "settings/postures.h"

namespace korvel::settings {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Every row as documented for people, one line each in registry order:
// key|group|kind|values|default|ceiling|min|zero means|looser way|fallback|
// tighten|loosen|batchable|core default|presets relaxed/standard/strict|
// posture note|note decision|label|help|description|command|enforced by|
// decisions|combine|window class.
const char* const kDocumented[] = {
    "security_posture|security|enum|strict,standard,relaxed|standard|||||strict|admin|owner|no|no||"
    "the posture itself|573|Security posture|relaxed, standard or strict; a setting changed on its "
    "own makes it Custom|The org's security posture; every setting the postures move follows it "
    "unless the org set that one itself.|posture set|control,signer|573||",
    "write_window|security|enum|0,15m,1h,3h,8h,12h|3h|12h||||0|admin|owner|no|no|12h/3h/"
    "0||0|Changes on a recent passkey|how long the last passkey covers everyday changes: 0 (a "
    "passkey for every change), 15m, 1h, 3h, 8h, 12h|How long a person's last passkey covers the "
    "org's everyday writes (the write window).|org set|control|571|min(acting, home)|",
    "write_window_browser|security|enum|0,15m,same|same|||||0|admin|owner|no|no|same/same/"
    "0||0|Changes on a recent passkey, in a browser|same (the org's window); 15m; 0 (a passkey for "
    "every change in a browser)|The write window for a browser's key or a console page.|org "
    "set|control|571|min(acting, home)|",
    "window_device_resume|security|enum|ask,ride|ride|||||ask|admin|owner|no|no|ride/ride/"
    "ask||0|Resuming or restoring a device|ride: resuming or restoring a device rides the write "
    "window; ask: always a passkey|Whether resuming or restoring a device rides the write window "
    "(ride) or always asks a passkey (ask).|org set|control|571,576|either asks|device "
    "resume,device restore",
    "browser_access|security|enum|off,view,admin,full|full|||||off|admin|owner|no|no|full/full/"
    "view||0|The console in a browser|full; admin (no Owner acts); view (reads only); off|What the "
    "console in a browser may do.|org set|control|551,573||",
    "dezu|security|enum|refuse,allow|allow|||||refuse|admin|owner|no|no|allow/allow/"
    "refuse||0|Early console builds (warp)|allow or refuse the early build of the web "
    "console|Whether the early (warp) web console may be used in the org.|org "
    "set|control|551,573||",
    "admin_device_approval|security|enum|manual,oidc-auto-computers,oidc-auto|oidc-auto|||||manual|"
    "admin|owner|no|no|oidc-auto/oidc-auto/manual||0|Approve admin computers by SSO|oidc-auto: "
    "computers and browsers; oidc-auto-computers: computers only; manual: an Admin approves "
    "each|Whether a home SSO sign-in approves the person's admin computer or browser.|org "
    "set|control|565,567,573||",
    "api_key_creator_left|security|enum|suspend,keep|suspend|||||suspend|admin|owner|no|no|suspend/"
    "suspend/suspend||0|API keys when their creator leaves|suspend: the keys a person made stop "
    "when they leave the org or lose Admin; keep: they keep running|Whether the API keys a person "
    "made are suspended when they leave the org or lose Admin (floor 14); only an Owner chooses "
    "keep.|org set|control|625,634||",
    "tech_device_approval|security|enum|manual,oidc-auto|manual|||||manual|admin|owner|no|no|oidc-"
    "auto/manual/manual||0|Approve tech computers by SSO|oidc-auto: a matching SSO rule approves a "
    "tech's computer; manual: an Admin approves each|Whether a trusted SSO sign-in approves a "
    "technician's computer.|org set|control|60,504,573||",
    "tech_mints_per_24h|security|count||30|100|||higher|0|admin|admin|no|no|30/30/3||0|Tech "
    "connects per tech per day|self-serve tech connects per tech in any 24 hours; past it each "
    "waits for an Admin (0: every one waits)|Tech connects a technician may make alone in 24 "
    "hours.|org set|control,signer|57,569,573||",
    "tech_selfserve_lifetime|security|duration||10h|10h|||higher|4h|admin|admin|no|no|10h/10h/"
    "4h||0|A tech connect lasts|how long a self-serve tech connect lasts (at most 10 h)|The "
    "self-serve tech certificate's lifetime.|org set|control,signer|57,185,573,574||",
    "tech_lifetime_max|security|duration||10h|10h|||higher|4h|admin|admin|no|yes||the most an "
    "Admin may approve; the postures move the self-serve lifetime|573|An approved tech connect "
    "lasts at most|the longest tech connect an Admin may approve (at most 10 h)|The longest tech "
    "certificate an approval may give.|org set|control,signer|57,185,574||",
    "tech_names|security|enum|off,on|on|||||off|admin|admin|no|no|on/on/off||0|Tech connects "
    "resolve the org's names|on: a tech connect resolves the org's own device names for its "
    "session; off: no names (reach is unchanged)|Whether a technician's tech connect resolves the "
    "org's own names.|org set|control|568,622||",
    "request_filing|security|enum|off,on|on|||||off|admin|owner|no|no|on/on/on||0|People may file "
    "requests|on: Requesters, Techs and Admins file change requests for a Tech or an Admin to "
    "approve; off: none is filed|Whether people may file change requests in the org (requests "
    "already filed stay, for a decision).|org set|control|568,624||",
    "request_open_cap|security|count||10|50|1||higher|1|admin|admin|no|no|10/10/5||0|Requests "
    "waiting per person|how many requests one person may have waiting at once (1 to 50)|How many "
    "pending requests one person may have at once.|org set|control|568,569,624||",
    "request_ttl|security|duration||336h|720h|||higher|24h|admin|admin|no|no|336h/336h/168h||0|A "
    "request waits for a decision|how long a filed request waits for a decision before it expires "
    "(at most 30 days: 720h)|How long a filed request waits for a decision before it expires.|org "
    "set|control|568,624||",
    "linux_token_store|security|enum|none,secret_service|secret_service|||||none|admin|owner|no|no|"
    "|it ships at \"secret_service\", the looser position chosen by decision 640 (its second "
    "point); no posture moves it|640|Linux computers keep the SSO sign-in|secret_service: a Linux "
    "computer keeps the SSO refresh token in its Secret Service (GNOME Keyring, KWallet); none: it "
    "keeps none, and the browser opens at each step-up that needs SSO|Whether a Linux computer "
    "keeps the person's SSO refresh token in its Secret Service, which the user's other programs "
    "in the same session can read (looser than DPAPI on Windows).|org set|control,client|202,640||",
    "join_require_tpm|security|bool|true,false|false|||||true|admin|owner|no|no|false/false/"
    "true||0|A join needs a TPM|true: a computer joins only with a TPM-held key|Whether a join "
    "requires a TPM.|org set|control|536,573||",
    "outside_tech_link|security|enum|tpm,any|any|||||tpm|admin|owner|no|no|any/any/any||0|Outside "
    "techs' computers need a TPM link|tpm: an outside tech's computer counts here only when its "
    "home linked its keys by a TPM proof; any: a same-machine link is enough|Whether an outside "
    "technician's computer must be linked at home by a TPM proof.|org "
    "set|control|536,573,613,614||",
    "session_length|security|enum|4h,8h,12h,16h|16h|16h||||4h|admin|owner|no|no|16h/16h/8h||0|A "
    "sign-in lasts|how long a sign-in may act in the org: 16h, 12h, 8h or 4h (never more than 16 "
    "h)|How long after its sign-in a session may act in the org (the shorter of this org's and the "
    "person's home org's).|org set|control|488,575|min(acting, home)|",
    "grant_intake|security|enum|off,allowed,anyone|allowed|||||off|owner|owner|no|no|allowed/"
    "allowed/allowed||0|Who may offer this org a grant|off; allowed (the listed orgs); anyone|Who "
    "may offer the org a grant.|grant intake set|control|296,573,593||",
    "home_approval_ttl|security|enum|2m,5m,10m,15m,30m,60m|10m|60m||||2m|admin|owner|no|no||how "
    "long another org's answer is trusted, not friction: nobody is prompted either way|599|A home "
    "org's device approval counts for|how long a home org's signed answer about an outside "
    "person's device counts here before it is asked again: 2m, 5m, 10m, 15m, 30m or 60m (never "
    "more than 60 m)|How long a home org's signed device approval counts in this org before it is "
    "asked again; a lost revoke notice is caught within it.|org set|control|207,504,574,599||",
    "outside_local_approval|security|enum|off,1h,4h,12h,24h,72h,168h|off|168h||||off|admin|owner|"
    "no|no||whether this org's own admins may keep an outside person working while their home org "
    "can't answer: the org's own call|599|When a home org can't answer, a local approval "
    "lasts|whether this org's own Owners and Admins may approve an outside person's device while "
    "the person's home org can't answer, and for how long: off (the default), 1h, 4h, 12h, 24h, "
    "72h or 168h (never more than 7 days); only an Owner turns it on, it turns itself off 48 hours "
    "later, and off ends every local approval|Whether this org's own local Owners and Admins may "
    "approve an outside person's device while the person's home org can't answer, and how long "
    "that approval lasts before it must be given again; the home's answer, when it comes, governs "
    "again. Off by default: only an Owner turns it on (with their passkey step-up; the instance "
    "operator may only turn it off), for 48 hours at most (it turns itself off then). It is read "
    "at every use: off, or past its 48 hours, a local approval counts for nothing at once, and "
    "turning it off ends every local approval in the org and cuts their live tech tunnels. At the "
    "release that brings the switch, an org on the old default reads off, and an org with an on "
    "value stored gets its 48 hours from the job's first run.|org "
    "set|control|207,574,599,610,611||",
    "require_sso|security|bool|true,false|false|||||true|owner|owner|no|no||needs the org's own "
    "SSO provider first|573|Require SSO|every sign-in into the org carries its own SSO (never an "
    "Owner's, 460)|Whether every sign-in into the org needs the org's SSO.|org "
    "set|control|182,460||",
    "discoverable|security|bool|false,true|false|||||false|owner|owner|no|no||who can find the "
    "org, not friction|573|Discoverable|discovery serves the org's trust doc (needed to join by "
    "link or QR)|Whether discovery serves the org's trust doc.|org set|control|573||",
    "partner_ttl|security|duration||24h||||higher|24h|admin|admin|no|yes||a partner certificate's "
    "life is set with the partner|573|Partner certificates last|a partner CA's certificate "
    "lifetime|How long a partner's certificates live.|org set|control|573||",
    "oidc_max_auth_age|security|duration||0|||none|higher|24h|admin|admin|no|no||depends on the "
    "org's identity provider|573|SSO sign-in no older than|an SSO token's sign-in must be this "
    "recent (unset: no limit)|How recent an SSO sign-in must be.|org set|control,signer|573||",
    "drift_alarm_after|security|duration||1h|24h|||higher|15m|admin|admin|no|no||an alarm "
    "threshold: the org tunes it to its fleet|573|Drift alarm after|how long a device may drift "
    "before the alarm|How long a device may drift from its config before an alarm.|org "
    "set|control|571,573||",
    "event_alarm_devices|security|count||3|100|||higher|1|admin|admin|no|no||an alarm threshold: "
    "the org tunes it to its fleet|573|Event alarm at devices|how many devices reporting one event "
    "raise the alarm|How many devices reporting the same event raise an alarm.|org "
    "set|control|571,573||",
    "identity_replay_alarm|security|count||3|100|1||higher|1|admin|admin|no|no||an alarm "
    "threshold: the org tunes it to its fleet|573|Identity replay alarm at|replayed identity "
    "proofs that raise the alarm (a stored 0 reads as 3 today)|How many replayed identity proofs "
    "raise an alarm.|org set|control|573||",
    "identity_checkin_alarm|security|count||0|1000||off|higher|1|admin|admin|no|no||an alarm "
    "threshold: the org tunes it to its fleet|573|Identity check-in alarm at|identity check-ins "
    "that raise the alarm (0: off)|How many identity check-ins raise an alarm; 0 is off.|org "
    "set|control|573||",
    "dormant_after|operational|duration||1440h|8760h|||higher||admin|admin|yes|yes|||0|Dormant "
    "after|unseen this long, a device turns dormant|How long a device may be unseen before it "
    "turns dormant.|org set|control|573||",
    "reaper|operational|enum|paused,on|on||||||admin|admin|yes|yes|||0|Reaper|on, or "
    "paused|Whether the reaper forgets long-dormant devices.|org set|control|573||",
    "reaper_forget_after|operational|duration||2160h||||||admin|admin|yes|no|||0|Forget "
    "after|dormant this much longer, a device is forgotten|How long after turning dormant the "
    "reaper forgets a device.|org set|control|573||",
    "checkin_interval_s|operational|count||900||||||admin|admin|yes|yes|||0|Check-in every "
    "(s)|seconds between a device's check-ins|Seconds between device check-ins.|org "
    "set|control|573||",
    "checkin_jitter_s|operational|count||90||||||admin|admin|yes|yes|||0|Check-in jitter "
    "(s)|random seconds added to each check-in|Random seconds added to each check-in.|org "
    "set|control|573||",
    "renew_fraction|operational|fraction||0.5||||||admin|admin|no|yes|||0|Renew at|the share of a "
    "certificate's life after which it renews|When in a certificate's life it renews.|org "
    "set|control|573||",
    "tls_reload_units|operational|custom||||||||admin|admin|no|no|||0|TLS reload units|systemd "
    "services reloaded after a TLS renewal|Services reloaded after a TLS renewal (a closed list, "
    "protocol.CheckReloadUnits).|org set|control|573||",
    "site_node_image|operational|custom||||||||admin|admin|no|no|||0|Site node image|the pinned "
    "site node image digest|The site node image's digest (decision 347).|org set|control|347||",
    "default_zone|operational|custom||||||||admin|admin|no|no|||0|Default zone|the zone new "
    "devices and join codes land in|The default zone for devices and join codes.|org "
    "set|control|573||",
    "default_nat_zone|operational|custom||||||||admin|admin|no|no|||0|Default NAT zone|the zone "
    "new NAT resources land in|The default zone for NAT resources.|org set|control|573||",
    "time_window_s|retired|count||120||||||||no|no|||0|||Retired: older orgs hold a row; it was "
    "settable and read nowhere. org set refuses it.|||573||",
    "tech_mintable|record|list||[]||||||||no|yes|||0|||Legacy: which tags Techs may apply; `org "
    "set` writes the tags' switches for one release, `group set --techs` replaced it (decision "
    "443).|org set|control,signer|442,443||",
    "hosted_relay|record|bool|false,true|false||||||||no|no|||0|||Whether the org uses the hosted "
    "relay (`edge relay`).|edge relay|control|573||",
    "edge_diag|record|custom||||||||||no|no|||0|||Open edge diag windows (the operator's, decision "
    "542).|edge diag|control|542||",
    "migrated_from|record|custom||||||||||no|no|||0|||Where a hard-cutover org's devices came from "
    "(decision 453).||control|453||",
    "v0_slug|record|custom||||||||||no|no|||0|||The v0 import's slug.||control|573||",
};

// Joins with a bare comma and no escaping; an empty list gives an empty string, which is how a row
// without values gets a blank field.
std::string Join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

// Flattens a row into the 25 fields of kDocumented, in that order. Nothing is escaped, so the text
// can be compared whole but not reliably split back into fields. A new field of Setting stays out
// of the comparison until it is added here and to the table.
std::string Line(const Setting& s) {
  std::string presets;
  // Rows outside the postures keep a blank field here. For the others all three names must be
  // present, since at() throws on a missing one; write_window gives 12h/3h/0.
  if (!s.Postures.empty())
    presets =
        s.Postures.at("relaxed") + "/" + s.Postures.at("standard") + "/" + s.Postures.at("strict");
  // Kind is optional and prints blank when unset, as in the empty row that Lookup() returns for an
  // unknown key. PostureNoteDecision is a number and prints even without a note, which is why such
  // lines still show 0 in the seventeenth field.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}",
                     s.Key, s.Group, s.Kind ? Text(*s.Kind) : "", Join(s.Values), s.Default,
                     s.Ceiling, s.Min, s.ZeroMeans, s.LooserWay, s.Fallback, s.Tighten, s.Loosen,
                     s.Batchable ? "yes" : "no", s.CoreDefault ? "yes" : "no", presets,
                     s.PostureNote, s.PostureNoteDecision, s.Label, s.Help, s.Description,
                     s.Command, Join(s.EnforcedBy), fmt::join(s.Decisions, ","), s.Combine,
                     Join(s.WindowClass));
}

// An edit to a row, even to its help text, has to be made in kDocumented too and at the same
// position: rows are paired by index, so swapping two rows fails both lines although their
// contents are unchanged.
TEST(Registry, RowsAsDocumented) {
  const std::vector<Setting>& rows = Registry();
  // The fixed number catches a row dropped from the registry and the table together, which the
  // size comparison below would let through.
  ASSERT_EQ(rows.size(), 47u);
  // Has to stop the test on a mismatch: the loop runs to rows.size() and would index past the end
  // of kDocumented if the registry were longer.
  ASSERT_EQ(std::size(kDocumented), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(Line(rows[i]), kDocumented[i]) << i;
}

// One pass tests each row by itself and gathers group sizes, preset rows and the batchable and
// core-default keys. The totals are compared after the loop, so the expected numbers and lists
// there have to change along with the registry.
TEST(Registry, Invariants) {
  std::set<std::string> keys;
  std::map<std::string, int> groups;
  std::vector<std::string> batchable, core;
  int with_presets = 0;
  for (const Setting& s : Registry()) {
    // insert() returns false in its second member for a key already in the set. Lookup() takes
    // nothing but the key, so it could not tell two such rows apart.
    EXPECT_TRUE(keys.insert(s.Key).second) << "duplicate " << s.Key;
    ++groups[s.Group];
    // Only these two kinds carry a closed list of values. In security rows the list runs from the
    // strictest value to the loosest, as in off,view,admin,full for browser_access. That is why a
    // bool has no fixed order: join_require_tpm lists true,false but discoverable lists
    // false,true.
    if (s.Kind == SettingKind::kEnum || s.Kind == SettingKind::kBool) {
      auto member = [&](const std::string& v) {
        return std::find(s.Values.begin(), s.Values.end(), v) != s.Values.end();
      };
      EXPECT_TRUE(member(s.Default)) << s.Key;
      if (!s.Ceiling.empty()) {
        EXPECT_TRUE(member(s.Ceiling)) << s.Key;
      }
      for (const auto& [p, v] : s.Postures) {
        EXPECT_TRUE(member(v)) << s.Key << " " << p;
      }
      // The fallback has to be the first, strictest value: for session_length that is 4h out of
      // 4h,8h,12h,16h, although the default is 16h. Count and duration rows have no list to
      // compare with, so their fallbacks, such as 0 for tech_mints_per_24h, are pinned only by
      // kDocumented.
      if (!s.Fallback.empty()) {
        EXPECT_EQ(s.Fallback, s.Values.front()) << s.Key;
      }
    }
    if (s.Group == "security") {
      EXPECT_FALSE(s.Fallback.empty()) << s.Key;
    }
    if (s.InPostures()) {
      ++with_presets;
      EXPECT_EQ(s.Postures.size(), 3u) << s.Key;
      // The standard preset and the default are separate fields and have to change together:
      // tech_mints_per_24h has presets 30/30/3 and default 30.
      EXPECT_EQ(s.Default, s.Postures.at("standard")) << s.Key;
    }
    // A security row that no posture moves has to say why. Of the 31 security rows 18 have
    // presets, so 13 need a note, partner_ttl and require_sso among them.
    if (s.Group == "security" && !s.InPostures()) {
      EXPECT_FALSE(s.PostureNote.empty()) << s.Key;
    }
    // Collected in registry order and later compared as a vector, so the order of these rows
    // counts as well as their membership.
    if (s.Batchable) batchable.push_back(s.Key);
    if (s.CoreDefault) core.push_back(s.Key + "=" + s.Default);
    // Every default, stored in its own JSON form, shows as itself.
    if (!s.Default.empty() && s.Kind != SettingKind::kCustom) {
      // Raw() puts the default into stored form and Parse() must give the same text back, so a
      // default has to be written the way Parse() shows it. A duration default of 120m would fail,
      // because it comes back as 2h.
      Result<std::string> shown = s.Parse(Raw(s.Default, s));
      // Ends the whole test at the first unreadable default, because the next line dereferences
      // the result. The message calls error() only when the check has failed.
      ASSERT_TRUE(shown) << s.Key << ": " << shown.error().text();
      EXPECT_EQ(*shown, s.Default) << s.Key;
    }
  }
  // The four sizes add up to the 47 rows. Comparing whole maps also catches a misspelt group name,
  // which would show up as an extra entry.
  EXPECT_EQ(groups, (std::map<std::string, int>{
                        {"security", 31}, {"operational", 10}, {"retired", 1}, {"record", 5}}));
  EXPECT_EQ(with_presets, 18);
  EXPECT_EQ(batchable, (std::vector<std::string>{"dormant_after", "reaper", "reaper_forget_after",
                                                 "checkin_interval_s", "checkin_jitter_s"}));
  // The list crosses groups: two security rows, five operational ones and one record. Values are
  // pinned with the keys, so changing a core default fails here even when its flag stays.
  EXPECT_EQ(core, (std::vector<std::string>{"tech_lifetime_max=10h", "partner_ttl=24h",
                                            "dormant_after=1440h", "reaper=on",
                                            "checkin_interval_s=900", "checkin_jitter_s=90",
                                            "renew_fraction=0.5", "tech_mintable=[]"}));
}

// Lookup() returns the row together with a found flag, and an unknown key yields an empty row, not
// an exception or a null. Later tests rely on this shape when they take .first directly.
TEST(Registry, Lookup) {
  auto [row, ok] = Lookup("write_window");
  EXPECT_TRUE(ok);
  EXPECT_EQ(row.Key, "write_window");

  auto [none, found] = Lookup("no_such_setting");
  EXPECT_FALSE(found);
  EXPECT_EQ(Line(none), "||||||||||||no|no|||0||||||||");
  // An empty row hands the stored text back and compares nothing.
  EXPECT_EQ(none.Parse("[1, 2]").value(), "[1, 2]");
  EXPECT_EQ(none.Show("1", false), "");
  EXPECT_FALSE(none.Looser("2", "1"));
  EXPECT_FALSE(none.PastCeiling("2"));
}

// Feeds Parse() the text as it is stored, in JSON, and expects either the shown form or a refusal
// worded for the row's kind. Rows are told apart by their limits: request_open_cap has a minimum
// of 1, while oidc_max_auth_age gives zero a meaning.
TEST(Setting, Parse) {
  // Exactly one of shown and error is set; a null shown sends the case down the refusal branch of
  // the loop.
  struct Case {
    const char* key;
    const char* stored;
    const char* shown;  // null when refused
    // Compared as the complete text, so an enum's message must list its values in row order, and a
    // count's message must carry the row's minimum, or 0 when none is set.
    const char* error;
  };
  // Parse() leaves the ceiling alone: 150 is accepted for tech_mints_per_24h, whose ceiling is
  // 100, and PastCeiling() is what reports it. A count may be spelt 3.0 or 3e2 as long as its
  // value is whole, and 18446744073709551615, the largest unsigned 64-bit number, has to keep its
  // last digit, which a double would lose. 9999999999999h is far past what signed 64-bit
  // nanoseconds hold, about 2.56 million hours. Zero is refused for partner_ttl but accepted for
  // oidc_max_auth_age, where it means none.
  const Case cases[] = {
      // enum
      {"write_window", R"("12h")", "12h", nullptr},
      {"write_window", R"("24h")", nullptr, "one of 0, 15m, 1h, 3h, 8h, 12h"},
      {"write_window", "3", nullptr, "one of 0, 15m, 1h, 3h, 8h, 12h"},
      {"write_window", "null", nullptr, "one of 0, 15m, 1h, 3h, 8h, 12h"},
      {"write_window", "\"3h", nullptr, "one of 0, 15m, 1h, 3h, 8h, 12h"},
      {"browser_access", R"("Full")", nullptr, "one of off, view, admin, full"},
      // bool
      {"join_require_tpm", "true", "true", nullptr},
      {"join_require_tpm", " false ", "false", nullptr},
      {"join_require_tpm", R"("true")", nullptr, "true or false"},
      {"join_require_tpm", "null", nullptr, "true or false"},
      {"join_require_tpm", "", nullptr, "true or false"},
      // count
      {"tech_mints_per_24h", "150", "150", nullptr},
      {"tech_mints_per_24h", "0", "0", nullptr},
      {"tech_mints_per_24h", "3.0", "3", nullptr},
      {"tech_mints_per_24h", "3e2", "300", nullptr},
      {"tech_mints_per_24h", "2.5", nullptr, "a whole number, 0 or more"},
      {"tech_mints_per_24h", "-1", nullptr, "a whole number, 0 or more"},
      {"tech_mints_per_24h", R"("5")", nullptr, "a whole number, 0 or more"},
      {"tech_mints_per_24h", "1e400", nullptr, "a whole number, 0 or more"},
      {"tech_mints_per_24h", "18446744073709551615", "18446744073709551615", nullptr},
      {"request_open_cap", "0", nullptr, "a whole number, 1 or more"},
      {"request_open_cap", "1", "1", nullptr},
      {"identity_replay_alarm", "0", nullptr, "a whole number, 1 or more"},
      {"identity_checkin_alarm", "0", "0", nullptr},
      // duration
      {"oidc_max_auth_age", R"("0")", "0", nullptr},
      {"oidc_max_auth_age", R"("0s")", "0", nullptr},
      {"partner_ttl", R"("0s")", nullptr, "a positive duration in quotes, e.g. \"720h\""},
      {"partner_ttl", "24", nullptr, "a positive duration in quotes, e.g. \"720h\""},
      {"partner_ttl", R"("")", nullptr, "a positive duration in quotes, e.g. \"720h\""},
      {"partner_ttl", R"("-1h")", nullptr, "a positive duration in quotes, e.g. \"720h\""},
      {"partner_ttl", R"("1 day")", nullptr, "a positive duration in quotes, e.g. \"720h\""},
      {"request_ttl", R"("1h30m")", "90m", nullptr},
      {"request_ttl", R"("120m")", "2h", nullptr},
      {"request_ttl", R"("1.5h")", "90m", nullptr},
      {"request_ttl", R"("90s")", "1m30s", nullptr},
      {"request_ttl", R"("36h")", "36h", nullptr},
      {"request_ttl", R"("9999999999999h")", nullptr,
       "a positive duration in quotes, e.g. \"720h\""},
      {"request_ttl", "\"1h\xff\"", nullptr, "a positive duration in quotes, e.g. \"720h\""},
      // fraction
      {"renew_fraction", "0.5", "0.5", nullptr},
      {"renew_fraction", "0.25e0", "0.25", nullptr},
      {"renew_fraction", "0.1", "0.1", nullptr},
      {"renew_fraction", "0", nullptr, "a number between 0 and 1"},
      {"renew_fraction", "1", nullptr, "a number between 0 and 1"},
      {"renew_fraction", R"("0.5")", nullptr, "a number between 0 and 1"},
      {"renew_fraction", "NaN", nullptr, "a number between 0 and 1"},
      {"renew_fraction", "0.5 0.5", nullptr, "a number between 0 and 1"},
      // list
      {"tech_mintable", "[]", "[]", nullptr},
      {"tech_mintable", R"([ "users", "a<b" ])", R"(["users","a\u003cb"])", nullptr},
      {"tech_mintable", R"(["a",""])", nullptr, "a JSON list of names"},
      {"tech_mintable", R"(["a",1])", nullptr, "a JSON list of names"},
      {"tech_mintable", R"("a")", nullptr, "a JSON list of names"},
      // custom
      {"tls_reload_units", R"( ["nginx"] )", R"( ["nginx"] )", nullptr},
      {"default_zone", "not json", "not json", nullptr},
  };
  for (const Case& c : cases) {
    auto [row, ok] = Lookup(c.key);
    // Checked before Parse(), because an unknown key gives an empty row that hands text back
    // unread; a mistyped key would then fail with a misleading message.
    ASSERT_TRUE(ok) << c.key;
    Result<std::string> got = row.Parse(c.stored);
    if (c.shown) {
      ASSERT_TRUE(got) << c.key << " " << c.stored << ": " << got.error().text();
      // Parse() normalises what it accepts, so shown can differ from stored: 120m becomes 2h, and
      // a list loses its spaces and has its angle bracket escaped. A custom value comes back byte
      // for byte, even when it isn't JSON.
      EXPECT_EQ(*got, c.shown) << c.key << " " << c.stored;
    } else {
      ASSERT_FALSE(got) << c.key << " " << c.stored << " gave " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.key << " " << c.stored;
    }
  }
}

// The second argument tells whether a value is stored. Without one Show() gives the row's default,
// blank if it has none; with one it gives what Parse() makes of the text.
TEST(Setting, Show) {
  EXPECT_EQ(Lookup("write_window_browser").first.Show("", false), "same");
  EXPECT_EQ(Lookup("tls_reload_units").first.Show("", false), "");
  // 24h is not among the row's values. A stored value that Parse() refuses shows as unreadable
  // instead of quietly turning into the default, 3h.
  EXPECT_EQ(Lookup("write_window").first.Show(R"("24h")", true), "unreadable");
  EXPECT_EQ(Lookup("write_window").first.Show(R"("8h")", true), "8h");
}

// Looser(a, b) asks whether a is strictly looser than b, so equal values answer false both ways
// round. The arguments are in shown form, without the JSON quotes Parse() needs. False can also
// mean that the two can't be compared, so it doesn't prove that a is stricter or equal.
TEST(Setting, LooserAndCeiling) {
  struct Case {
    const char* key;
    const char* a;
    const char* b;
    bool looser;
  };
  // For an enum the place in Values decides: full is last and view second in off,view,admin,full,
  // and a value outside the list gives false on either side. Numbers are compared by amount and
  // not as text, so 600m and 10h are equal and +31 counts as 31. A number also needs a LooserWay
  // in its row: checkin_interval_s has none, so 1000 against 900 is false.
  const Case looser[] = {
      {"browser_access", "full", "view", true},
      {"browser_access", "view", "full", false},
      {"browser_access", "full", "full", false},
      {"browser_access", "everything", "view", false},
      {"browser_access", "view", "everything", false},
      {"tech_lifetime_max", "10h", "4h", true},
      {"tech_lifetime_max", "4h", "10h", false},
      {"tech_lifetime_max", "600m", "10h", false},
      {"tech_lifetime_max", "10h", "600m", false},
      {"tech_lifetime_max", "long", "4h", false},
      {"tech_mints_per_24h", "31", "30", true},
      {"tech_mints_per_24h", "+31", "30", true},
      {"tech_mints_per_24h", "many", "30", false},
      // Zero means "off": looser than any limit, and nothing is looser than it.
      {"identity_checkin_alarm", "0", "5", true},
      {"identity_checkin_alarm", "5", "0", false},
      {"identity_checkin_alarm", "0", "0", false},
      {"oidc_max_auth_age", "0", "24h", true},
      {"oidc_max_auth_age", "48h", "0", false},
      // No looser direction: never looser.
      {"checkin_interval_s", "1000", "900", false},
      {"reaper_forget_after", "4000h", "2160h", false},
      {"renew_fraction", "0.9", "0.5", false},
      {"tech_mintable", "[\"a\"]", "[]", false},
  };
  // Keys in this table have to exist: the found flag is dropped, and an empty row answers false,
  // so a mistyped key would satisfy a case that expects false.
  for (const Case& c : looser)
    EXPECT_EQ(Lookup(c.key).first.Looser(c.a, c.b), c.looser) << c.key << " " << c.a << " " << c.b;

  struct Ceil {
    const char* key;
    const char* v;
    bool past;
  };
  // Reaching the ceiling is allowed and only exceeding it counts: for tech_mints_per_24h 100 is
  // within the limit and 150 is past it, while 600m equals the 10h of tech_selfserve_lifetime.
  // Zero for identity_checkin_alarm is not past its ceiling of 1000 even though Looser() ranks it
  // above any limit, so PastCeiling() can't be replaced by a plain Looser(v, Ceiling).
  const Ceil ceilings[] = {
      {"write_window", "12h", false},
      {"tech_mints_per_24h", "150", true},
      {"tech_mints_per_24h", "100", false},
      {"tech_selfserve_lifetime", "11h", true},
      {"tech_selfserve_lifetime", "600m", false},
      {"request_ttl", "721h", true},
      {"dormant_after", "8761h", true},
      {"dormant_after", "8760h", false},
      {"identity_checkin_alarm", "0", false},
      {"identity_checkin_alarm", "1001", true},
      {"partner_ttl", "100000h", false},  // no ceiling
      {"oidc_max_auth_age", "0", false},
  };
  for (const Ceil& c : ceilings)
    EXPECT_EQ(Lookup(c.key).first.PastCeiling(c.v), c.past) << c.key << " " << c.v;
}

// number() turns shown text into a double on a scale set by the row's kind, and gives nullopt for
// text that kind can't read.
TEST(Setting, Number) {
  // Durations are counted in nanoseconds: 1h is 3600 seconds, times 1e9 gives 3.6e12, which a
  // double holds exactly.
  EXPECT_EQ(Lookup("request_ttl").first.number("1h"), 3.6e12);
  EXPECT_EQ(Lookup("request_ttl").first.number("1"), std::nullopt);
  // A fractional count passes here although Parse() refuses one such as 2.5, so getting a number
  // back doesn't prove that the text is a valid value for the row.
  EXPECT_EQ(Lookup("tech_mints_per_24h").first.number("1.5"), 1.5);
  EXPECT_EQ(Lookup("tech_mints_per_24h").first.number("1h"), std::nullopt);
  // Empty text is nullopt and not 0, which matters because 0 is a valid count for this row.
  EXPECT_EQ(Lookup("tech_mints_per_24h").first.number(""), std::nullopt);
}

// A duration that is a whole number of hours prints in hours, otherwise a whole number of minutes
// prints in minutes, and the rest get a mixed or fractional form such as 1m30s. Days are not used,
// so 36 hours stays 36h.
TEST(FormatDuration, Forms) {
  EXPECT_EQ(FormatDuration(minutes(90)), "90m");
  EXPECT_EQ(FormatDuration(hours(36)), "36h");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  // Zero is a whole number of hours and so prints 0h, while Parse() shows a zero oidc_max_auth_age
  // as 0; the two spellings don't match when compared as text.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(0)), "0h");
  EXPECT_EQ(FormatDuration(minutes(120)), "2h");
}

}  // namespace
}  // namespace korvel::settings
