// The query files of the net group joined into one mixin of Queries: core
// (sites, network policy, device lifecycle, housekeeping), orgs, devices,
// groups, instance, names (DNS, zones, TLS), pki (CAs, certificates,
// blocklist), reservations, signer and registry. Holds nothing but the
// executor; thread-safety is the executor's.
#pragma once

#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/groups.h"
#include "store/db/instance.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/db/query_base.h"
#include "store/db/registry.h"
#include "store/db/reservations.h"
#include "store/db/signer.h"

namespace korvel::store::db {

class NetQuerySet : public CoreQueries,
                    public OrgsQueries,
                    public DevicesQueries,
                    public GroupsQueries,
                    public InstanceQueries,
                    public NamesQueries,
                    public PkiQueries,
                    public ReservationsQueries,
                    public SignerQueries,
                    public RegistryQueries {};

}  // namespace korvel::store::db
