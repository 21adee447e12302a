/*
 * Turns a fingerprint reported at check-in into certificate state. ConfirmCert reads the device's
 * certificates once, picks the staged one whose PEM hashes to the report, makes it live and
 * supersedes the rest, then walks the list it read earlier and uses tagsLost to decide which older
 * ones to blocklist. The audit line and the bump come last, and just when something was blocked.
 * Everything runs in the caller's transaction.
 */
#include "core/fleet/certblock.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "core/netpolicy/names.h"
#include "core/service/audit.h"
#include "protocol/documents.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace certblock_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

constexpr std::string_view kTagsRemoved = "tags-removed";

// The field names become the JSON keys of the audit detail, so renaming one changes what is
// stored.
struct blockedDetail {
  std::vector<std::string> fps;
  std::string live;
};
BOOST_DESCRIBE_STRUCT(blockedDetail, (), (fps, live))

}  // namespace certblock_detail

namespace cbd = certblock_detail;

std::string ContentFPOfPEM(std::string_view pem) { return protocol::ContentFP(pem); }

std::vector<std::string> tagsLost(const std::vector<std::string>& old_tags,
                                  const std::vector<std::string>& new_tags) {
  std::vector<std::string> out;
  // The loop runs over dedupe's own result, so moving strings out leaves old_tags untouched.
  for (std::string& t : dedupe(old_tags))
    if (std::find(new_tags.begin(), new_tags.end(), t) == new_tags.end())
      out.push_back(std::move(t));
  return out;
}

Result<std::vector<std::string>> ConfirmCert(const Context& ctx, store::Tx& tx,
                                             const DeviceID& device_id,
                                             std::string_view reported_fp, const CertFPFunc& fp_of,
                                             Time now) {
  const std::string& org = tx.OrgText();
  std::vector<db::IssuedCert> certs =
      KORVEL_TRY(db::ListDeviceCerts(ctx, tx, {.org_id = tx.Org(), .id = device_id}));

  // Points into certs, which must not grow or be reassigned while this is in use.
  const db::IssuedCert* live = nullptr;
  for (const db::IssuedCert& c : certs) {
    if (c.state == CertState::kStaged && fp_of(c.pem) == reported_fp) {
      live = &c;
      break;
    }
  }
  // A repeated check-in ends here: its certificate is already live, no longer staged, so nothing
  // is written.
  if (!live) return std::vector<std::string>{};

  KORVEL_TRY(db::SetCertState(ctx, tx, {.org_id = tx.Org(), .fp = live->fp, .state = "live"}));
  KORVEL_TRY(db::SupersedeOtherCerts(
      ctx, tx, {.org_id = tx.Org(), .device_id = std::string(device_id), .fp = live->fp}));

  // The states as read: a certificate superseded just now still counts as
  // the staged or live one it was.
  std::vector<std::string> blocked;
  for (const db::IssuedCert& c : certs) {
    if (&c == live) continue;
    if (c.state != CertState::kStaged && c.state != CertState::kLive) continue;
    // An expired certificate needs no block; not_after equal to now counts as expired.
    if (c.not_after <= now) continue;
    // Old {db, web, db} against new {web, new} loses {db}; the added tag is irrelevant.
    std::vector<std::string> lost = tagsLost(c.groups, live->groups);
    if (lost.empty()) continue;
    KORVEL_TRY(db::InsertBlocklist(ctx, tx,
                                   {.org_id = tx.Org(),
                                    .fp = c.fp,
                                    .reason = std::string(cbd::kTagsRemoved),
                                    .cert_not_after = c.not_after}));
    blocked.push_back(c.fp);
    Logf("certs: org {} device {}: superseded cert {} blocklisted ({}): its successor drops {}",
         org, device_id, c.fp.substr(0, 12), cbd::kTagsRemoved, FormatList(lost));
  }
  if (blocked.empty()) return blocked;
  Audit(ctx, tx, "system:checkin", "cert.block_tags_removed", device_id,
        cbd::blockedDetail{.fps = blocked, .live = live->fp});
  KORVEL_TRY(Bump(ctx, tx));
  return blocked;
}

}  // namespace korvel::core
