#include "core/bundle/importing.h"

#include <boost/json.hpp>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "core/core.h"
#include "core/org/create.h"
#include "core/ports/edge_plane.h"
#include "core/service/errors.h"

namespace korvel::core {

Status siteNodePinOnImport(Core& c, const Context& ctx, std::string_view value) {
  std::string digest(value);
  if (Result<boost::json::value> v = json::Parse(value); v && v->is_string())
    digest = std::string(v->get_string());
  Status st = c.Edge->CheckSiteNodePin(ctx, digest);
  // An unbuilt check is refused as it is; the check's own refusal is the import's.
  if (!st && !Is(st.error(), kErrNotBuilt)) return Fail(Error::Prefix("import", st.error()));
  if (!st) return st;
  return Ok();
}

Error releaseAfterFailedInsert(Core& c, const Context& ctx, std::string_view stored_id,
                               std::string_view handle, const Error& failed) {
  // The row was written under the bundle's own text, of an org id's form
  // or not (the rows' store then refuses it): it goes back under that text.
  Status rel = releaseHandleAsStored(c, ctx, stored_id);
  if (rel) return failed;
  LogRecord("ERROR", "core: a failed org import didn't give its handle back",
            {{"org", std::string(stored_id)},
             {"handle", std::string(handle)},
             {"error", rel.error().text()}});
  return Error::Join({failed, rel.error()});
}

}  // namespace korvel::core
