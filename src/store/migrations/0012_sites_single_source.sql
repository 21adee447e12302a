-- sites becomes the one place a site and its name live: devices and NAT
-- mappings refer to it by id through foreign keys, egress rows by id inside
-- their anchor lists, guarded by triggers since an array can't carry a key.

-- Repair rows that named a site by its slug: they take the site's id.
-- References that match no site are cleared (devices) or dropped (anchors).
ALTER TABLE sites NO FORCE ROW LEVEL SECURITY;
ALTER TABLE devices NO FORCE ROW LEVEL SECURITY;
ALTER TABLE nat_mappings NO FORCE ROW LEVEL SECURITY;
ALTER TABLE egress_rows NO FORCE ROW LEVEL SECURITY;

UPDATE devices d SET site_id = s.id
  FROM sites s
 WHERE s.org_id = d.org_id AND s.slug = d.site_id
   AND NOT EXISTS (SELECT 1 FROM sites x WHERE x.org_id = d.org_id AND x.id = d.site_id);
UPDATE devices d SET site_id = NULL
 WHERE d.site_id IS NOT NULL
   AND NOT EXISTS (SELECT 1 FROM sites s WHERE s.org_id = d.org_id AND s.id = d.site_id);

UPDATE nat_mappings m SET site_id = s.id
  FROM sites s
 WHERE s.org_id = m.org_id AND s.slug = m.site_id
   AND NOT EXISTS (SELECT 1 FROM sites x WHERE x.org_id = m.org_id AND x.id = m.site_id);

UPDATE egress_rows e SET anchor_sites = fixed.ids
  FROM (SELECT r.org_id, r.name,
               coalesce(array_agg(s.id ORDER BY a.n) FILTER (WHERE s.id IS NOT NULL), '{}') AS ids
          FROM egress_rows r
          CROSS JOIN LATERAL unnest(r.anchor_sites) WITH ORDINALITY AS a(site, n)
          LEFT JOIN LATERAL (SELECT x.id FROM sites x
                              WHERE x.org_id = r.org_id AND (x.id = a.site OR x.slug = a.site)
                              ORDER BY (x.id = a.site) DESC LIMIT 1) s ON true
         GROUP BY r.org_id, r.name) fixed
 WHERE e.org_id = fixed.org_id AND e.name = fixed.name AND e.anchor_sites IS DISTINCT FROM fixed.ids;

ALTER TABLE sites FORCE ROW LEVEL SECURITY;
ALTER TABLE devices FORCE ROW LEVEL SECURITY;
ALTER TABLE nat_mappings FORCE ROW LEVEL SECURITY;
ALTER TABLE egress_rows FORCE ROW LEVEL SECURITY;

ALTER TABLE devices ADD CONSTRAINT devices_site_fkey
  FOREIGN KEY (org_id, site_id) REFERENCES sites (org_id, id);
ALTER TABLE nat_mappings ADD FOREIGN KEY (org_id, site_id) REFERENCES sites (org_id, id);

-- Both run with the caller's rights and row security, so they look only at
-- the rows of the org in scope.
CREATE FUNCTION egress_anchor_sites_check() RETURNS trigger
  LANGUAGE plpgsql SET search_path = public
  AS $$
DECLARE
  anchor text;
BEGIN
  FOREACH anchor IN ARRAY NEW.anchor_sites LOOP
    IF NOT EXISTS (SELECT 1 FROM sites s WHERE s.org_id = NEW.org_id AND s.id = anchor) THEN
      RAISE EXCEPTION 'egress row %: anchor site % is not a site of org %', NEW.name, anchor, NEW.org_id
        USING ERRCODE = 'foreign_key_violation';
    END IF;
  END LOOP;
  RETURN NEW;
END
$$;

CREATE FUNCTION sites_anchor_guard() RETURNS trigger
  LANGUAGE plpgsql SET search_path = public
  AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM egress_rows e WHERE e.org_id = OLD.org_id AND OLD.id = ANY (e.anchor_sites)) THEN
    RAISE EXCEPTION 'site % anchors an egress row: move or remove the row first', OLD.id
      USING ERRCODE = 'foreign_key_violation';
  END IF;
  RETURN OLD;
END
$$;

CREATE TRIGGER egress_anchor_sites_check BEFORE INSERT OR UPDATE OF anchor_sites ON egress_rows
  FOR EACH ROW EXECUTE FUNCTION egress_anchor_sites_check();
CREATE TRIGGER sites_anchor_guard BEFORE DELETE ON sites
  FOR EACH ROW EXECUTE FUNCTION sites_anchor_guard();
