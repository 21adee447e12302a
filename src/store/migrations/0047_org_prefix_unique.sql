-- An org's /48 is never reused: unique across every org, tombstones
-- included. Callers recognise the clash by the index name.
CREATE UNIQUE INDEX orgs_v6_prefix ON orgs (v6_prefix);
