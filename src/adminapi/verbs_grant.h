// The grant verb set: how an org's Admins and Owners share tags with
// partner orgs through the grants engine, decide who may offer them shares
// and look at the partner CAs admitted here, with the Owner's registry
// registration and zone DS and the instance operator's home-approval and
// registry verbs. The runs are thin: each calls one operation of the grants
// engine, the core service or the registry server. Stateless; safe from any
// request task.
#pragma once

#include <vector>

#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/error.h"
#include "grants/doc.h"

namespace korvel::adminapi {

// The set's 22 rows in table order.
std::vector<Verb> grantVerbs();

// The offer's ports: a non-empty JSON array of {port, proto} records as it
// stands; else the list's elements trimmed and split at their first "/"
// (protocol "tcp" without one; empty elements kept for the engine to
// refuse); none at all: "--ports: e.g. 443/tcp,3389/tcp".
Result<std::vector<grants::Port>> parsePorts(const adminclient::Args& a);

}  // namespace korvel::adminapi
