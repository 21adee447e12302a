// Five thin verb sets of the domain verbs: tags (group), names and the zone
// (name, zone), address reservations (reservation), the self-serve sign-up
// limits (selfserve) and bug reports (bug). Each run reads its arguments,
// makes the few checks that are the verb's own and calls one core
// operation (or a seam of Server where its subsystem is not built). Stateless;
// safe from any request task.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace korvel::adminapi {

class Server;

// Each set's rows in their table order.
std::vector<Verb> groupVerbs();        // 8
std::vector<Verb> nameVerbs();         // 6
std::vector<Verb> reservationVerbs();  // 4
std::vector<Verb> selfServeVerbs();    // 3
std::vector<Verb> bugVerbs();          // 8

}  // namespace korvel::adminapi
