-- A NAT /64 is unique across the instance, not only within one org: of two
-- orgs drawing the same prefix at once, one wins. Callers insert with
-- ON CONFLICT (prefix) DO NOTHING.
CREATE UNIQUE INDEX nat_allocations_prefix ON nat_allocations (prefix);
