// Owner approval prompts. An org's anchor signs only bodies an Owner
// approved with their passkey; before the passkey signs an approval's
// challenge, the approval is found pending for this profile's org and
// unexpired, every body it covers is shown in words, and the bodies shown
// must hash to exactly the approval's hashes. Nothing that can't be shown
// is ever signed. Pure functions over the listing, apart from the prover.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/wire.h"
#include "auth/approval.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::approvalprompt {

// An anchor-use approval's subject.
struct View {
  std::string purpose;
  auth::OwnerApproval approval;
  json::RawJson detail;
};
BOOST_DESCRIBE_STRUCT(View, (), (purpose, approval, detail))

// One thing the anchor signs: its name and its exact bytes.
struct Body {
  std::string What;
  Bytes Data;
};

// Gives the approval list's JSON (the result of "approval list").
using ListFn = std::function<Result<std::string>(const Context&)>;

// The passkey assertion over the approval's challenge, after every check;
// an empty prover refuses before any call.
Result<json::RawJson> Assert(const Context& ctx, const ListFn& list, std::string_view org,
                             std::string_view id, const adminclient::Prover& prover, Time now);
// The view of the pending anchor-use approval id of org.
Result<View> Pending(std::string_view list_json, std::string_view org, std::string_view id,
                     Time now);
// The bodies the view covers, in order.
Result<std::vector<Body>> Bodies(const View& v);
// The words the Owner confirms, after the hash check.
Result<std::string> Words(const View& v);
// The view's JSON bytes: a JSON string of standard base64 decoded, anything
// else as it stands.
std::string SubjectJSON(std::string_view subject);
// A body's fields as shown: long texts cut, members sorted, numbers short.
std::string bodyFields(std::span<const uint8_t> bytes);

}  // namespace korvel::approvalprompt

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Unmarshal, korvel::approvalprompt::View);
KORVEL_JSON_EXTERN(Marshal, korvel::approvalprompt::View);
