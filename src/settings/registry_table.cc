// The rows of the settings registry, in registry order.
#include "settings/registry_table.h"

namespace korvel::settings::detail {
namespace {

// The presets of a posture-moved row, given as relaxed, standard, strict.
std::map<Posture, std::string, std::less<>> ps(std::string relaxed, std::string standard, std::string strict) {
  // The three arguments have the same type, so swapping two still compiles and gives a posture the
  // wrong value; callers must keep the order relaxed, standard, strict. ps("12h", "3h", "0")
  // yields "12h" under relaxed, "3h" under standard and "0" under strict. The map's std::less<>
  // lets a lookup use another type that compares with the key, without building a Posture first.
  return {{"relaxed", std::move(relaxed)},
          {"standard", std::move(standard)},
          {"strict", std::move(strict)}};
}

// Shared by the four alarm rows, so a change of wording here reaches them all. It is a std::string
// built at program start, so BuildRegistry must not run from another file's static initialiser
// before it exists.
const std::string kAlarmNote = "an alarm threshold: the org tunes it to its fleet";

}  // namespace

// Builds a fresh table on each call and hands it to the caller by value. In the security rows,
// Values run from tightest to loosest, and Fallback is the first of them; rows without Values use
// LooserWay for the direction. A security row has either Postures or a PostureNote saying why no
// posture moves it, and its standard preset equals its Default. Keep these rules when adding a
// row, and name the fields in their declared order, which C++ designated initialisers require.
std::vector<Setting> BuildRegistry() {
  std::vector<Setting> r;
  // Room for the 47 rows below (31 security, 10 operational, 1 retired, 5 record), so no push_back
  // has to move rows already built. The number is only a hint: with a 48th row the vector would
  // grow by itself.
  r.reserve(47);

  // ---- security: guard access, approvals and alarms ----
  r.push_back({.Key = "security_posture", .Group = "security", .Kind = "enum",
               .Values = {"strict", "standard", "relaxed"}, .Default = "standard",
               .PostureNote = "the posture itself", .PostureNoteDecision = 573,
               .Fallback = "strict", .Tighten = "admin", .Loosen = "owner",
               .EnforcedBy = {"control", "signer"}, .Command = "posture set",
               .Label = "Security posture",
               .Help = "relaxed, standard or strict; a setting changed on its own makes it Custom",
               .Description = "The org's security posture; every setting the postures move "
                              "follows it unless the org set that one itself.",
               .Decisions = {573}});
  // The Ceiling repeats the loosest of the Values, so a longer window needs both changed, as well
  // as the Help text. Combine takes the shorter of two orgs' windows: with 12h in the acting org
  // and 3h in the person's home org, 3h counts. A "0" in either org therefore means a passkey for
  // every change.
  r.push_back({.Key = "write_window", .Group = "security", .Kind = "enum",
               .Values = {"0", "15m", "1h", "3h", "8h", "12h"}, .Default = "3h",
               .Ceiling = "12h", .Postures = ps("12h", "3h", "0"), .Fallback = "0",
               .Tighten = "admin", .Loosen = "owner", .Combine = "min(acting, home)",
               .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Changes on a recent passkey",
               .Help = "how long the last passkey covers everyday changes: 0 (a passkey for "
                       "every change), 15m, 1h, 3h, 8h, 12h",
               .Description = "How long a person's last passkey covers the org's everyday "
                              "writes (the write window).",
               .Decisions = {571}});
  // "same" is no duration of its own but defers to write_window, which is why it stands last as
  // the loosest and why the row has no Ceiling. Under relaxed a browser gets the 12h of
  // write_window, and under standard its 3h; under strict both rows say "0".
  r.push_back({.Key = "write_window_browser", .Group = "security", .Kind = "enum",
               .Values = {"0", "15m", "same"}, .Default = "same",
               .Postures = ps("same", "same", "0"), .Fallback = "0", .Tighten = "admin",
               .Loosen = "owner", .Combine = "min(acting, home)", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Changes on a recent passkey, in a browser",
               .Help = "same (the org's window); 15m; 0 (a passkey for every change in a "
                       "browser)",
               .Description = "The write window for a browser's key or a console page.",
               .Decisions = {571}});
  // The only row with a WindowClass, which names the two acts it takes in or out of the write
  // window. Combine is "either asks" because ask and ride have no minimum to take: one org set to
  // ask is enough to require the passkey, whatever the other says.
  r.push_back({.Key = "window_device_resume", .Group = "security", .Kind = "enum",
               .Values = {"ask", "ride"}, .Default = "ride",
               .Postures = ps("ride", "ride", "ask"), .Fallback = "ask", .Tighten = "admin",
               .Loosen = "owner", .WindowClass = {"device resume", "device restore"},
               .Combine = "either asks", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Resuming or restoring a device",
               .Help = "ride: resuming or restoring a device rides the write window; ask: "
                       "always a passkey",
               .Description = "Whether resuming or restoring a device rides the write window "
                              "(ride) or always asks a passkey (ask).",
               .Decisions = {571, 576}});
  // The four values widen step by step: nothing, reads, acts short of an Owner's, everything. The
  // strict preset stops at view, while Fallback goes one step further to off, so the two must not
  // be treated as the same value.
  r.push_back({.Key = "browser_access", .Group = "security", .Kind = "enum",
               .Values = {"off", "view", "admin", "full"}, .Default = "full",
               .Postures = ps("full", "full", "view"), .Fallback = "off", .Tighten = "admin",
               .Loosen = "owner", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "The console in a browser",
               .Help = "full; admin (no Owner acts); view (reads only); off",
               .Description = "What the console in a browser may do.",
               .Decisions = {551, 573}});
  // Narrower than browser_access: this row covers only the early build of the console, while that
  // one covers what a browser may do at all. Only the strict preset refuses the early build.
  r.push_back({.Key = "dezu", .Group = "security", .Kind = "enum",
               .Values = {"refuse", "allow"}, .Default = "allow",
               .Postures = ps("allow", "allow", "refuse"), .Fallback = "refuse",
               .Tighten = "admin", .Loosen = "owner", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Early console builds (warp)",
               .Help = "allow or refuse the early build of the web console",
               .Description = "Whether the early (warp) web console may be used in the org.",
               .Decisions = {551, 573}});
  // The middle value, oidc-auto-computers, is in no preset, so an org gets it only by setting this
  // row itself. Moving from standard to strict goes straight from oidc-auto to manual, which stops
  // SSO approval for computers and browsers alike.
  r.push_back({.Key = "admin_device_approval", .Group = "security", .Kind = "enum",
               .Values = {"manual", "oidc-auto-computers", "oidc-auto"}, .Default = "oidc-auto",
               .Postures = ps("oidc-auto", "oidc-auto", "manual"), .Fallback = "manual",
               .Tighten = "admin", .Loosen = "owner", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Approve admin computers by SSO",
               .Help = "oidc-auto: computers and browsers; oidc-auto-computers: computers "
                       "only; manual: an Admin approves each",
               .Description = "Whether a home SSO sign-in approves the person's admin "
                              "computer or browser.",
               .Decisions = {565, 567, 573}});
  // The three presets are equal, so a change of posture leaves this row at suspend. The looser
  // keep comes only from a deliberate change, and Loosen reserves that for an Owner; an Admin may
  // go back to suspend.
  r.push_back({.Key = "api_key_creator_left", .Group = "security", .Kind = "enum",
               .Values = {"suspend", "keep"}, .Default = "suspend",
               .Postures = ps("suspend", "suspend", "suspend"), .Fallback = "suspend",
               .Tighten = "admin", .Loosen = "owner", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "API keys when their creator leaves",
               .Help = "suspend: the keys a person made stop when they leave the org or lose "
                       "Admin; keep: they keep running",
               .Description = "Whether the API keys a person made are suspended when they "
                              "leave the org or lose Admin (floor 14); only an Owner chooses "
                              "keep.",
               .Decisions = {625, 634}});
  // Tighter than admin_device_approval at the same posture: under standard an admin's computer is
  // approved by SSO, but a tech's waits for an Admin. Only relaxed approves both by SSO. There is
  // no computers-only step here, so the two rows' Values are not interchangeable.
  r.push_back({.Key = "tech_device_approval", .Group = "security", .Kind = "enum",
               .Values = {"manual", "oidc-auto"}, .Default = "manual",
               .Postures = ps("oidc-auto", "manual", "manual"), .Fallback = "manual",
               .Tighten = "admin", .Loosen = "owner", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Approve tech computers by SSO",
               .Help = "oidc-auto: a matching SSO rule approves a tech's computer; manual: an "
                       "Admin approves each",
               .Description = "Whether a trusted SSO sign-in approves a technician's computer.",
               .Decisions = {60, 504, 573}});
  // A count has no Values to rank, so LooserWay gives the direction: going from 30 to 3 tightens,
  // going from 30 to 100 loosens up to the Ceiling. Zero is an ordinary number here and the
  // tightest one, with no connects made alone, so the row needs no ZeroMeans.
  r.push_back({.Key = "tech_mints_per_24h", .Group = "security", .Kind = "count",
               .LooserWay = "higher", .Default = "30", .Ceiling = "100",
               .Postures = ps("30", "30", "3"), .Fallback = "0", .Tighten = "admin",
               .Loosen = "admin", .EnforcedBy = {"control", "signer"}, .Command = "org set",
               .Label = "Tech connects per tech per day",
               .Help = "self-serve tech connects per tech in any 24 hours; past it each waits "
                       "for an Admin (0: every one waits)",
               .Description = "Tech connects a technician may make alone in 24 hours.",
               .Decisions = {57, 569, 573}});
  // Default and Ceiling are both 10h, so an org can only shorten this lifetime. It covers the
  // connects a tech makes alone; those an Admin approves are capped by tech_lifetime_max.
  r.push_back({.Key = "tech_selfserve_lifetime", .Group = "security", .Kind = "duration",
               .LooserWay = "higher", .Default = "10h", .Ceiling = "10h",
               .Postures = ps("10h", "10h", "4h"), .Fallback = "4h", .Tighten = "admin",
               .Loosen = "admin", .EnforcedBy = {"control", "signer"}, .Command = "org set",
               .Label = "A tech connect lasts",
               .Help = "how long a self-serve tech connect lasts (at most 10 h)",
               .Description = "The self-serve tech certificate's lifetime.",
               .Decisions = {57, 185, 573, 574}});
  // Kept apart from the self-serve lifetime on purpose of the postures: under strict,
  // tech_selfserve_lifetime drops to 4h while this cap stays at 10h, so an Admin may still approve
  // a longer connect. Lowering one row does not lower the other.
  r.push_back({.Key = "tech_lifetime_max", .Group = "security", .Kind = "duration",
               .LooserWay = "higher", .Default = "10h", .Ceiling = "10h",
               .PostureNote = "the most an Admin may approve; the postures move the self-serve "
                              "lifetime",
               .PostureNoteDecision = 573, .Fallback = "4h", .Tighten = "admin",
               .Loosen = "admin", .CoreDefault = true, .EnforcedBy = {"control", "signer"},
               .Command = "org set", .Label = "An approved tech connect lasts at most",
               .Help = "the longest tech connect an Admin may approve (at most 10 h)",
               .Description = "The longest tech certificate an approval may give.",
               .Decisions = {57, 185, 574}});
  // This governs name lookup only. Turning it off does not cut a tech's reach, so it must not be
  // relied on as an access control. An Admin may change it either way, unlike the enum rows above,
  // where loosening needs an Owner.
  r.push_back({.Key = "tech_names", .Group = "security", .Kind = "enum",
               .Values = {"off", "on"}, .Default = "on", .Postures = ps("on", "on", "off"),
               .Fallback = "off", .Tighten = "admin", .Loosen = "admin",
               .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Tech connects resolve the org's names",
               .Help = "on: a tech connect resolves the org's own device names for its "
                       "session; off: no names (reach is unchanged)",
               .Description = "Whether a technician's tech connect resolves the org's own "
                              "names.",
               .Decisions = {568, 622}});
  // The presets are all on, even under strict, but Fallback is off: the strict preset and the
  // Fallback are separate choices. Turning this off stops new requests only; those already filed
  // still wait for their decision.
  r.push_back({.Key = "request_filing", .Group = "security", .Kind = "enum",
               .Values = {"off", "on"}, .Default = "on", .Postures = ps("on", "on", "on"),
               .Fallback = "off", .Tighten = "admin", .Loosen = "owner",
               .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "People may file requests",
               .Help = "on: Requesters, Techs and Admins file change requests for a Tech or "
                       "an Admin to approve; off: none is filed",
               .Description = "Whether people may file change requests in the org (requests "
                              "already filed stay, for a decision).",
               .Decisions = {568, 624}});
  // Min keeps the cap from reaching 0, so the range is 1 to 50 and this row can't be used to stop
  // filing; request_filing is the switch for that. Fallback is the same 1, the tightest value in
  // range.
  r.push_back({.Key = "request_open_cap", .Group = "security", .Kind = "count",
               .LooserWay = "higher", .Default = "10", .Ceiling = "50", .Min = "1",
               .Postures = ps("10", "10", "5"), .Fallback = "1", .Tighten = "admin",
               .Loosen = "admin", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Requests waiting per person",
               .Help = "how many requests one person may have waiting at once (1 to 50)",
               .Description = "How many pending requests one person may have at once.",
               .Decisions = {568, 569, 624}});
  // Day-long spans are written in hours: 336h is 14 days, 168h is 7, the 720h Ceiling is 30 and
  // the 24h Fallback is one. The "30 days: 720h" in the Help repeats the Ceiling and must change
  // with it.
  r.push_back({.Key = "request_ttl", .Group = "security", .Kind = "duration",
               .LooserWay = "higher", .Default = "336h", .Ceiling = "720h",
               .Postures = ps("336h", "336h", "168h"), .Fallback = "24h", .Tighten = "admin",
               .Loosen = "admin", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "A request waits for a decision",
               .Help = "how long a filed request waits for a decision before it expires (at "
                       "most 30 days: 720h)",
               .Description = "How long a filed request waits for a decision before it "
                              "expires.",
               .Decisions = {568, 624}});
  // The Default is the looser of the two values, and no posture tightens it: an org that goes
  // strict still has secret_service until it sets none itself. This is the only row that also
  // names the client in EnforcedBy, since the token is kept on the person's own computer.
  r.push_back({.Key = "linux_token_store", .Group = "security", .Kind = "enum",
               .Values = {"none", "secret_service"}, .Default = "secret_service",
               .PostureNote = "it ships at \"secret_service\", the looser position chosen by "
                              "decision 640 (its second point); no posture moves it",
               .PostureNoteDecision = 640, .Fallback = "none", .Tighten = "admin",
               .Loosen = "owner", .EnforcedBy = {"control", "client"}, .Command = "org set",
               .Label = "Linux computers keep the SSO sign-in",
               .Help = "secret_service: a Linux computer keeps the SSO refresh token in its "
                       "Secret Service (GNOME Keyring, KWallet); none: it keeps none, and the "
                       "browser opens at each step-up that needs SSO",
               .Description = "Whether a Linux computer keeps the person's SSO refresh token "
                              "in its Secret Service, which the user's other programs in the "
                              "same session can read (looser than DPAPI on Windows).",
               .Decisions = {202, 640}});
  // "true" comes first because Values are ordered by strictness, not by truth: requiring the TPM
  // is the tighter choice. In discoverable the tighter value is "false", so the order there is
  // reversed. Values and presets are strings even for a bool.
  r.push_back({.Key = "join_require_tpm", .Group = "security", .Kind = "bool",
               .Values = {"true", "false"}, .Default = "false",
               .Postures = ps("false", "false", "true"), .Fallback = "true",
               .Tighten = "admin", .Loosen = "owner", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "A join needs a TPM",
               .Help = "true: a computer joins only with a TPM-held key",
               .Description = "Whether a join requires a TPM.", .Decisions = {536, 573}});
  // No posture asks for the TPM link, strict included, so an org that wants it must set tpm
  // itself. Fallback is still tpm, the tighter value. The proof is made at the tech's home org,
  // not in the org that sets this row.
  r.push_back({.Key = "outside_tech_link", .Group = "security", .Kind = "enum",
               .Values = {"tpm", "any"}, .Default = "any", .Postures = ps("any", "any", "any"),
               .Fallback = "tpm", .Tighten = "admin", .Loosen = "owner",
               .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Outside techs' computers need a TPM link",
               .Help = "tpm: an outside tech's computer counts here only when its home linked "
                       "its keys by a TPM proof; any: a same-machine link is enough",
               .Description = "Whether an outside technician's computer must be linked at home "
                              "by a TPM proof.",
               .Decisions = {536, 573, 613, 614}});
  // Default, Ceiling and the loosest value are all 16h, so an org can only shorten a sign-in.
  // Combine takes the shorter of the two orgs: with 16h here and 8h in the person's home org, the
  // session may act for 8h, counted from the sign-in.
  r.push_back({.Key = "session_length", .Group = "security", .Kind = "enum",
               .Values = {"4h", "8h", "12h", "16h"}, .Default = "16h", .Ceiling = "16h",
               .Postures = ps("16h", "16h", "8h"), .Fallback = "4h", .Tighten = "admin",
               .Loosen = "owner", .Combine = "min(acting, home)", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "A sign-in lasts",
               .Help = "how long a sign-in may act in the org: 16h, 12h, 8h or 4h (never more "
                       "than 16 h)",
               .Description = "How long after its sign-in a session may act in the org (the "
                              "shorter of this org's and the person's home org's).",
               .Decisions = {488, 575}});
  // Owner-only in both directions, so not even an Admin may close the intake. It is set by its own
  // verb, `grant intake set`, not by `org set`. The value allowed refers to a list of orgs that
  // this row does not hold.
  r.push_back({.Key = "grant_intake", .Group = "security", .Kind = "enum",
               .Values = {"off", "allowed", "anyone"}, .Default = "allowed",
               .Postures = ps("allowed", "allowed", "allowed"), .Fallback = "off",
               .Tighten = "owner", .Loosen = "owner", .EnforcedBy = {"control"},
               .Command = "grant intake set", .Label = "Who may offer this org a grant",
               .Help = "off; allowed (the listed orgs); anyone",
               .Description = "Who may offer the org a grant.", .Decisions = {296, 573, 593}});
  // The value bounds how long a lost revoke notice can go unseen: at the default, a device its
  // home has revoked may still count here for up to 10 minutes, and at the Ceiling for up to an
  // hour. A shorter value costs more questions to the home org, not more prompts for people.
  r.push_back({.Key = "home_approval_ttl", .Group = "security", .Kind = "enum",
               .Values = {"2m", "5m", "10m", "15m", "30m", "60m"}, .Default = "10m",
               .Ceiling = "60m",
               .PostureNote = "how long another org's answer is trusted, not friction: nobody "
                              "is prompted either way",
               .PostureNoteDecision = 599, .Fallback = "2m", .Tighten = "admin",
               .Loosen = "owner", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "A home org's device approval counts for",
               .Help = "how long a home org's signed answer about an outside person's device "
                       "counts here before it is asked again: 2m, 5m, 10m, 15m, 30m or 60m "
                       "(never more than 60 m)",
               .Description = "How long a home org's signed device approval counts in this org "
                              "before it is asked again; a lost revoke notice is caught within "
                              "it.",
               .Decisions = {207, 504, 574, 599}});
  // Two clocks apply. The value is how long one approval lasts, while the switch itself turns off
  // after 48 hours and takes every local approval with it. With 72h chosen, an approval therefore
  // stops counting when the 48 hours are up, unless its time ran out sooner. The 48 hours appear
  // here only in the texts, not in a field, so a change of that limit must be carried into both
  // Help and Description.
  r.push_back({.Key = "outside_local_approval", .Group = "security", .Kind = "enum",
               .Values = {"off", "1h", "4h", "12h", "24h", "72h", "168h"}, .Default = "off",
               .Ceiling = "168h",
               .PostureNote = "whether this org's own admins may keep an outside person "
                              "working while their home org can't answer: the org's own call",
               .PostureNoteDecision = 599, .Fallback = "off", .Tighten = "admin",
               .Loosen = "owner", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "When a home org can't answer, a local approval lasts",
               .Help = "whether this org's own Owners and Admins may approve an outside "
                       "person's device while the person's home org can't answer, and for how "
                       "long: off (the default), 1h, 4h, 12h, 24h, 72h or 168h (never more "
                       "than 7 days); only an Owner turns it on, it turns itself off 48 hours "
                       "later, and off ends every local approval",
               .Description =
                   "Whether this org's own local Owners and Admins may approve an outside "
                   "person's device while the person's home org can't answer, and how long "
                   "that approval lasts before it must be given again; the home's answer, "
                   "when it comes, governs again. Off by default: only an Owner turns it on "
                   "(with their passkey step-up; the instance operator may only turn it off), "
                   "for 48 hours at most (it turns itself off then). It is read at every use: "
                   "off, or past its 48 hours, a local approval counts for nothing at once, and "
                   "turning it off ends every local approval in the org and cuts their live "
                   "tech tunnels. At the release that brings the switch, an org on the old "
                   "default reads off, and an org with an on value stored gets its 48 hours "
                   "from the job's first run.",
               .Decisions = {207, 574, 599, 610, 611}});
  // Turning this on needs an Owner too, though it is the tighter direction. No posture may move
  // it, because an org without its own SSO provider can't meet it; a strict preset of "true" would
  // hit such orgs. Owners' sign-ins are exempt, as the Help says.
  r.push_back({.Key = "require_sso", .Group = "security", .Kind = "bool",
               .Values = {"true", "false"}, .Default = "false",
               .PostureNote = "needs the org's own SSO provider first",
               .PostureNoteDecision = 573, .Fallback = "true", .Tighten = "owner",
               .Loosen = "owner", .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Require SSO",
               .Help = "every sign-in into the org carries its own SSO (never an Owner's, 460)",
               .Description = "Whether every sign-in into the org needs the org's SSO.",
               .Decisions = {182, 460}});
  // "false" is the tighter value here, so it comes first and is both Default and Fallback. While
  // it is off, joining by link or QR does not work, since those need the trust doc that discovery
  // serves.
  r.push_back({.Key = "discoverable", .Group = "security", .Kind = "bool",
               .Values = {"false", "true"}, .Default = "false",
               .PostureNote = "who can find the org, not friction", .PostureNoteDecision = 573,
               .Fallback = "false", .Tighten = "owner", .Loosen = "owner",
               .EnforcedBy = {"control"}, .Command = "org set", .Label = "Discoverable",
               .Help = "discovery serves the org's trust doc (needed to join by link or QR)",
               .Description = "Whether discovery serves the org's trust doc.",
               .Decisions = {573}});
  // Default and Fallback are the same 24h, and the row gives no Ceiling, so this table sets no
  // upper bound on the lifetime.
  r.push_back({.Key = "partner_ttl", .Group = "security", .Kind = "duration",
               .LooserWay = "higher", .Default = "24h",
               .PostureNote = "a partner certificate's life is set with the partner",
               .PostureNoteDecision = 573, .Fallback = "24h", .Tighten = "admin",
               .Loosen = "admin", .CoreDefault = true, .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Partner certificates last",
               .Help = "a partner CA's certificate lifetime",
               .Description = "How long a partner's certificates live.", .Decisions = {573}});
  // Zero means no limit, so it is the loosest value although it is the smallest number. LooserWay
  // holds only among the non-zero values: 48h is looser than 24h, but going from 0 to 24h
  // tightens. Code that ranks two values must look at ZeroMeans first. Fallback is 24h for the
  // same reason, as 0 would drop the limit.
  r.push_back({.Key = "oidc_max_auth_age", .Group = "security", .Kind = "duration",
               .LooserWay = "higher", .ZeroMeans = "none", .Default = "0",
               .PostureNote = "depends on the org's identity provider",
               .PostureNoteDecision = 573, .Fallback = "24h", .Tighten = "admin",
               .Loosen = "admin", .EnforcedBy = {"control", "signer"}, .Command = "org set",
               .Label = "SSO sign-in no older than",
               .Help = "an SSO token's sign-in must be this recent (unset: no limit)",
               .Description = "How recent an SSO sign-in must be.", .Decisions = {573}});
  // For an alarm, a higher threshold is the looser one, because it stays silent longer. The
  // Fallback of 15m therefore raises the alarm sooner than the 1h Default, and no device may drift
  // for more than the 24h Ceiling before it.
  r.push_back({.Key = "drift_alarm_after", .Group = "security", .Kind = "duration",
               .LooserWay = "higher", .Default = "1h", .Ceiling = "24h",
               .PostureNote = kAlarmNote, .PostureNoteDecision = 573, .Fallback = "15m",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Drift alarm after",
               .Help = "how long a device may drift before the alarm",
               .Description = "How long a device may drift from its config before an alarm.",
               .Decisions = {571, 573}});
  // With the Default, two devices reporting the same event stay quiet and the third raises the
  // alarm. Fallback is 1, so a single device is enough.
  r.push_back({.Key = "event_alarm_devices", .Group = "security", .Kind = "count",
               .LooserWay = "higher", .Default = "3", .Ceiling = "100",
               .PostureNote = kAlarmNote, .PostureNoteDecision = 573, .Fallback = "1",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Event alarm at devices",
               .Help = "how many devices reporting one event raise the alarm",
               .Description = "How many devices reporting the same event raise an alarm.",
               .Decisions = {571, 573}});
  // Min is 1 because zero does not switch this alarm off: a 0 already stored reads as 3, the same
  // as the Default. Contrast identity_checkin_alarm, where 0 is a valid value with a meaning of
  // its own.
  r.push_back({.Key = "identity_replay_alarm", .Group = "security", .Kind = "count",
               .LooserWay = "higher", .Default = "3", .Ceiling = "100", .Min = "1",
               .PostureNote = kAlarmNote, .PostureNoteDecision = 573, .Fallback = "1",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Identity replay alarm at",
               .Help = "replayed identity proofs that raise the alarm (a stored 0 reads as 3 "
                       "today)",
               .Description = "How many replayed identity proofs raise an alarm.",
               .Decisions = {573}});
  // Off by default. ZeroMeans makes 0 the loosest value, so going from 0 to 1000 tightens, and
  // going from 1000 down to 1 tightens further. A plain comparison would rank 0 as the strictest.
  // Fallback is 1, the most sensitive alarm, and not 0, which would silence it.
  r.push_back({.Key = "identity_checkin_alarm", .Group = "security", .Kind = "count",
               .LooserWay = "higher", .ZeroMeans = "off", .Default = "0", .Ceiling = "1000",
               .PostureNote = kAlarmNote, .PostureNoteDecision = 573, .Fallback = "1",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Identity check-in alarm at",
               .Help = "identity check-ins that raise the alarm (0: off)",
               .Description = "How many identity check-ins raise an alarm; 0 is off.",
               .Decisions = {573}});

  // ---- operational: fleet behaviour, stored and read as they are ----
  r.push_back({.Key = "dormant_after", .Group = "operational", .Kind = "duration",
               .LooserWay = "higher", .Default = "1440h", .Ceiling = "8760h",
               .Tighten = "admin", .Loosen = "admin", .Batchable = true, .CoreDefault = true,
               .EnforcedBy = {"control"}, .Command = "org set", .Label = "Dormant after",
               .Help = "unseen this long, a device turns dormant",
               .Description = "How long a device may be unseen before it turns dormant.",
               .Decisions = {573}});
  // Pausing stops only the forgetting of devices that are already dormant; when a device turns
  // dormant is set by dormant_after. As in the other operational rows, there are no presets and no
  // Fallback, so no posture reaches it.
  r.push_back({.Key = "reaper", .Group = "operational", .Kind = "enum",
               .Values = {"paused", "on"}, .Default = "on", .Tighten = "admin",
               .Loosen = "admin", .Batchable = true, .CoreDefault = true,
               .EnforcedBy = {"control"}, .Command = "org set", .Label = "Reaper",
               .Help = "on, or paused",
               .Description = "Whether the reaper forgets long-dormant devices.",
               .Decisions = {573}});
  // Counted from the moment the device turns dormant, not from when it was last seen, so the two
  // spans add up. With the defaults that is 1440h plus 2160h, or 3600h: a device is forgotten
  // after about 150 days unseen. Shortening dormant_after brings the forgetting forward as well.
  r.push_back({.Key = "reaper_forget_after", .Group = "operational", .Kind = "duration",
               .Default = "2160h", .Tighten = "admin", .Loosen = "admin", .Batchable = true,
               .EnforcedBy = {"control"}, .Command = "org set", .Label = "Forget after",
               .Help = "dormant this much longer, a device is forgotten",
               .Description = "How long after turning dormant the reaper forgets a device.",
               .Decisions = {573}});
  // The Kind is a plain count, so the unit lives only in the key and the texts: 900 is 15 minutes.
  // A value such as "15m", used by the duration rows, does not belong here.
  r.push_back({.Key = "checkin_interval_s", .Group = "operational", .Kind = "count",
               .Default = "900", .Tighten = "admin", .Loosen = "admin", .Batchable = true,
               .CoreDefault = true, .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Check-in every (s)", .Help = "seconds between a device's check-ins",
               .Description = "Seconds between device check-ins.", .Decisions = {573}});
  // The jitter is only added, so it never brings a check-in forward; it spreads out devices that
  // would otherwise report together. At the defaults it is a tenth of the interval, 90 against 900
  // seconds. Like the interval, it is a bare number of seconds.
  r.push_back({.Key = "checkin_jitter_s", .Group = "operational", .Kind = "count",
               .Default = "90", .Tighten = "admin", .Loosen = "admin", .Batchable = true,
               .CoreDefault = true, .EnforcedBy = {"control"}, .Command = "org set",
               .Label = "Check-in jitter (s)", .Help = "random seconds added to each check-in",
               .Description = "Random seconds added to each check-in.", .Decisions = {573}});
  // A share of the lifetime, not a time, so it scales with each certificate: at 0.5 one that lives
  // 10 h renews after 5 h, and one that lives 24 h after 12 h. A higher value renews later and
  // leaves less time to retry before expiry.
  r.push_back({.Key = "renew_fraction", .Group = "operational", .Kind = "fraction",
               .Default = "0.5", .Tighten = "admin", .Loosen = "admin", .CoreDefault = true,
               .EnforcedBy = {"control"}, .Command = "org set", .Label = "Renew at",
               .Help = "the share of a certificate's life after which it renews",
               .Description = "When in a certificate's life it renews.", .Decisions = {573}});
  // A custom row carries neither Values nor Default, so this table can't tell a good value from a
  // bad one. The closed list of units is held by protocol.CheckReloadUnits, and a new unit has to
  // be admitted there.
  r.push_back({.Key = "tls_reload_units", .Group = "operational", .Kind = "custom",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "TLS reload units",
               .Help = "systemd services reloaded after a TLS renewal",
               .Description = "Services reloaded after a TLS renewal (a closed list, "
                              "protocol.CheckReloadUnits).",
               .Decisions = {573}});
  // The value is a digest and not a tag, so it names one exact image, and moving to a newer image
  // takes a change of this setting. The table supplies no default digest.
  r.push_back({.Key = "site_node_image", .Group = "operational", .Kind = "custom",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Site node image",
               .Help = "the pinned site node image digest",
               .Description = "The site node image's digest (decision 347).",
               .Decisions = {347}});
  // No Default is given, because the zone's name can't be known from this table. The row covers
  // devices and join codes only; NAT resources take theirs from default_nat_zone.
  r.push_back({.Key = "default_zone", .Group = "operational", .Kind = "custom",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Default zone",
               .Help = "the zone new devices and join codes land in",
               .Description = "The default zone for devices and join codes.",
               .Decisions = {573}});
  // Separate from default_zone, so changing one does not move the other. It decides where new NAT
  // resources land, not where existing ones are.
  r.push_back({.Key = "default_nat_zone", .Group = "operational", .Kind = "custom",
               .Tighten = "admin", .Loosen = "admin", .EnforcedBy = {"control"},
               .Command = "org set", .Label = "Default NAT zone",
               .Help = "the zone new NAT resources land in",
               .Description = "The default zone for NAT resources.", .Decisions = {573}});

  // ---- retired: older orgs hold a row; read nowhere ----
  r.push_back({.Key = "time_window_s", .Group = "retired", .Kind = "count", .Default = "120",
               .Description = "Retired: older orgs hold a row; it was settable and read "
                              "nowhere. org set refuses it.",
               .Decisions = {573}});

  // ---- record: values other verbs record in the org's settings ----
  r.push_back({.Key = "tech_mintable", .Group = "record", .Kind = "list", .Default = "[]",
               .CoreDefault = true, .EnforcedBy = {"control", "signer"}, .Command = "org set",
               .Description = "Legacy: which tags Techs may apply; `org set` writes the tags' "
                              "switches for one release, `group set --techs` replaced it "
                              "(decision 443).",
               .Decisions = {442, 443}});
  // Like the other record rows, this has no Tighten or Loosen role and no Label or Help: it holds
  // what another verb wrote. Command names that verb, `edge relay`, instead of `org set`.
  r.push_back({.Key = "hosted_relay", .Group = "record", .Kind = "bool",
               .Values = {"false", "true"}, .Default = "false", .EnforcedBy = {"control"},
               .Command = "edge relay",
               .Description = "Whether the org uses the hosted relay (`edge relay`).",
               .Decisions = {573}});
  // The operator's record, not a choice of the org. Its Kind is custom and it has no Default, so
  // the form of the windows is not described in this table.
  r.push_back({.Key = "edge_diag", .Group = "record", .Kind = "custom",
               .EnforcedBy = {"control"}, .Command = "edge diag",
               .Description = "Open edge diag windows (the operator's, decision 542).",
               .Decisions = {542}});
  // Has no Command, since it records where devices came from and no verb is named for changing it.
  r.push_back({.Key = "migrated_from", .Group = "record", .Kind = "custom",
               .EnforcedBy = {"control"},
               .Description = "Where a hard-cutover org's devices came from (decision 453).",
               .Decisions = {453}});
  // Also without a Command or a Default: it keeps a value from the import, so an org that was not
  // imported has nothing to show here.
  r.push_back({.Key = "v0_slug", .Group = "record", .Kind = "custom",
               .EnforcedBy = {"control"}, .Description = "The v0 import's slug.",
               .Decisions = {573}});
  // The local vector is moved out or built in place in the caller, so the rows are not copied on
  // return.
  return r;
}

}  // namespace korvel::settings::detail
