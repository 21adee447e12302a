// The admin server's predecessor import verbs over importv0: the export
// read, import, verify and shadow runs, the legacy trust document and the
// cohort hand-off. Holds only the Core pointer: safe from any request
// thread.
#pragma once

#include <memory>

#include "adminapi/importv0.h"

namespace korvel::core {
struct Core;
}

namespace korvel::control {

std::shared_ptr<adminapi::ImportService> NewImportService(core::Core& c);

}  // namespace korvel::control
