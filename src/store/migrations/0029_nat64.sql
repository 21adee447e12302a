-- IPv6 NAT: an org's NAT /64s lie outside its /48; each site takes a /96 of
-- the org's first /64 at its first IPv6 NAT resource, and an IPv6 mapping's
-- address is that /96 followed by the LAN IPv4 address.

CREATE TABLE nat_allocations (
  org_id         text        NOT NULL REFERENCES orgs (id),
  prefix         cidr        NOT NULL CHECK (family(prefix) = 6 AND masklen(prefix) = 64),
  statement_hash bytea       CHECK (statement_hash IS NULL OR length(statement_hash) = 32),
  created_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, prefix)
);
ALTER TABLE nat_allocations ENABLE ROW LEVEL SECURITY;
ALTER TABLE nat_allocations FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON nat_allocations USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT ON nat_allocations TO korvel_control;
GRANT SELECT ON nat_allocations TO korvel_signer, korvel_ro;

-- The index and the /96 are written once and never changed.
ALTER TABLE sites
  ADD COLUMN nat64_index  bigint CHECK (nat64_index BETWEEN 0 AND 4294967295),
  ADD COLUMN nat64_prefix cidr   CHECK (nat64_prefix IS NULL OR (family(nat64_prefix) = 6 AND masklen(nat64_prefix) = 96)),
  ADD CONSTRAINT sites_nat64_both CHECK ((nat64_index IS NULL) = (nat64_prefix IS NULL));
CREATE UNIQUE INDEX sites_nat64_index ON sites (org_id, nat64_index) WHERE nat64_index IS NOT NULL;
CREATE UNIQUE INDEX sites_nat64_prefix ON sites (org_id, nat64_prefix) WHERE nat64_prefix IS NOT NULL;

ALTER TABLE nat_mappings
  ADD COLUMN family text NOT NULL DEFAULT 'v6' CHECK (family IN ('v6', 'v4')),
  ADD COLUMN https  jsonb;

-- Existing mappings: the family is read from the NAT address; "nat64-reserved"
-- prefixes inside an org's own /48 were a mistake and go.
ALTER TABLE nat_mappings NO FORCE ROW LEVEL SECURITY;
ALTER TABLE prefixes NO FORCE ROW LEVEL SECURITY;
ALTER TABLE orgs NO FORCE ROW LEVEL SECURITY;
UPDATE nat_mappings SET family = CASE family(nat_ip) WHEN 6 THEN 'v6' ELSE 'v4' END
 WHERE family IS DISTINCT FROM CASE family(nat_ip) WHEN 6 THEN 'v6' ELSE 'v4' END;
DELETE FROM prefixes p USING orgs o
 WHERE o.id = p.org_id AND p.purpose = 'nat64-reserved' AND p.prefix <<= o.v6_prefix;
ALTER TABLE nat_mappings FORCE ROW LEVEL SECURITY;
ALTER TABLE prefixes FORCE ROW LEVEL SECURITY;
ALTER TABLE orgs FORCE ROW LEVEL SECURITY;

ALTER TABLE nat_mappings
  ADD CONSTRAINT nat_mappings_https_check CHECK (https IS NULL OR family = 'v6'),
  ADD CONSTRAINT nat_mappings_family_addr
    CHECK (family(nat_ip) = CASE family WHEN 'v6' THEN 6 ELSE 4 END AND family(lan_ip) = 4);
-- One IPv6 mapping per LAN address in a site; IPv4 duplicates are refused by
-- the operation that adds a mapping.
CREATE UNIQUE INDEX nat_mappings_site_lan_v6 ON nat_mappings (org_id, site_id, lan_ip) WHERE family = 'v6';
