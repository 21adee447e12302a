-- A site's IPv4 NAT slice is also held as a prefix "site:<id>", so the org's
-- prefix exclusion guards it against every other allocation.

ALTER TABLE prefixes DROP CONSTRAINT prefixes_purpose_check;
ALTER TABLE prefixes ADD CONSTRAINT prefixes_purpose_check
  CHECK (purpose ~ '^(infra|servers|devices|tech|nat64-reserved|site:.+)$');

-- Existing slices become prefixes, except one that overlaps a prefix the org
-- holds already (that slice is left as it is, unguarded, for an operator).
ALTER TABLE sites NO FORCE ROW LEVEL SECURITY;
ALTER TABLE prefixes NO FORCE ROW LEVEL SECURITY;
DO $$
DECLARE
  s record;
BEGIN
  FOR s IN SELECT org_id, id, nat_slice FROM sites WHERE nat_slice IS NOT NULL ORDER BY org_id, id LOOP
    INSERT INTO prefixes (org_id, prefix, purpose)
    SELECT s.org_id, s.nat_slice, 'site:' || s.id
     WHERE NOT EXISTS (SELECT 1 FROM prefixes p WHERE p.org_id = s.org_id AND p.prefix && s.nat_slice);
  END LOOP;
END
$$;
ALTER TABLE sites FORCE ROW LEVEL SECURITY;
ALTER TABLE prefixes FORCE ROW LEVEL SECURITY;
