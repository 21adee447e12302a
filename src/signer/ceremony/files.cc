#include "signer/ceremony/files.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"

namespace korvel::signer {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

struct CeremonyHeader {
  int64_t v = 0;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(CeremonyHeader, (), (v, type))

}  // namespace

Status checkCeremonyHeader(std::string_view data, std::string_view type) {
  CeremonyHeader h;
  // The strict decode into the record has passed, so this cannot fail on
  // the members read here; a failure still refuses the file.
  if (Status st = json::Unmarshal(data, &h); !st) return Fail(Error::Prefix(type, st.error()));
  if (h.v != 1 || h.type != type)
    return Fail(fmt::format("not a {} (v1) file: type {} v{}", type, Quote(h.type), h.v));
  return Ok();
}

}  // namespace korvel::signer
