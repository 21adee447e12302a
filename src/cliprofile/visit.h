// Visits: a person of one org (the home) acting in an org on another control
// instance (the client org) with the same computer and device key. A visit's
// profile names the person's profile at home as its home seat and shares
// its key. The visit itself makes a new platform passkey for the client
// org's control, has the home passkey confirm a home proof signed by the
// device key, turns that into a short-lived voucher at the home, and hands
// the voucher, the client org's SSO token and the new passkey to the client
// org's control. A failed visit removes the passkey it made where it can.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cliprofile/init.h"
#include "cliprofile/login.h"
#include "cliprofile/profile.h"
#include "protocol/home_approval.h"
#include "signin/passkey.h"

namespace korvel::cliprofile {

// The home's answer to a voucher request.
struct VisitVoucher {
  std::string voucher;     // the "home-visit" envelope as the home sent it
  std::string home_trust;  // the home's trust document
  int64_t not_after = 0;   // Unix milliseconds
};
BOOST_DESCRIBE_STRUCT(VisitVoucher, (), (voucher, home_trust, not_after))

class VoucherSource {
 public:
  virtual ~VoucherSource() = default;
  virtual Result<VisitVoucher> Voucher(const Context& ctx, std::string_view proof,
                                       const json::RawJson& assertion,
                                       const protocol::HomeIdentity& who) = 0;
};

// Asks the home's control (admin verb "home voucher") through the profile
// at home at path.
class adminVouchers final : public VoucherSource {
 public:
  explicit adminVouchers(std::string path) : path_(std::move(path)) {}
  Result<VisitVoucher> Voucher(const Context& ctx, std::string_view proof,
                               const json::RawJson& assertion,
                               const protocol::HomeIdentity& who) override;

 private:
  std::string path_;
};
std::shared_ptr<VoucherSource> AdminVouchers(std::string path);

struct VisitOptions {
  std::string Kind;                         // "" or "admin"; "tech" is refused
  std::string IDToken;                      // made beforehand for Nonce; empty: the browser
  std::string Nonce;                        // empty: a fresh one
  std::string Name;                         // the person's name for the passkey's label
  std::string DeviceName;                   // this computer as the client org lists it
  AuthenticatorSource Authenticator;        // absent: signInOps().Authenticator
  SSOConstructor NewSSO;                    // absent: signInOps().SSO
  std::shared_ptr<VoucherSource> Vouchers;  // absent: AdminVouchers of the home seat
  // This client has tech registration: the refusal of a tech visit names
  // it; without, the refusal names what this client visits for.
  bool TechRegister = false;
};

using OrgNoticeFn = std::function<void(const std::string& org)>;

// The visit; an answer that is not ok comes back without an error.
Result<adminclient::Response> Visit(const Context& ctx, const std::string& path,
                                    const OrgNoticeFn& at_home, const OrgNoticeFn& new_passkey,
                                    const BrowserFn& browser, const VisitOptions& opts);

// What is known of the passkey a visit made.
struct madePasskey {
  std::shared_ptr<signin::Authenticator> auth;
  std::string rp;
  std::string label;
  Bytes id;
  std::vector<Bytes> keep;  // the pinned passkeys, never removed
  // Removes the passkey where it may; the error to report (none for none).
  std::optional<Error> drop(std::optional<Error> err) const;
};

}  // namespace korvel::cliprofile

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::cliprofile::VisitVoucher);
