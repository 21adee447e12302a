-- A recreated edge node's site must be one of its org's sites; the import
-- writes the sites first.

-- Plan rows written before this named no checked site: keep those that
-- match a site, clear the rest. Owner repairs bypass the org scope for the
-- length of this transaction only.
ALTER TABLE edge_plan NO FORCE ROW LEVEL SECURITY;
ALTER TABLE sites NO FORCE ROW LEVEL SECURITY;
UPDATE edge_plan p SET site_id = s.id
  FROM sites s
 WHERE s.org_id = p.org_id AND s.slug = p.site_id AND p.site_id IS DISTINCT FROM s.id
   AND NOT EXISTS (SELECT 1 FROM sites x WHERE x.org_id = p.org_id AND x.id = p.site_id);
UPDATE edge_plan p SET site_id = NULL
 WHERE p.site_id IS NOT NULL
   AND NOT EXISTS (SELECT 1 FROM sites s WHERE s.org_id = p.org_id AND s.id = p.site_id);
ALTER TABLE edge_plan FORCE ROW LEVEL SECURITY;
ALTER TABLE sites FORCE ROW LEVEL SECURITY;

ALTER TABLE edge_plan ADD CONSTRAINT edge_plan_site_fkey
  FOREIGN KEY (org_id, site_id) REFERENCES sites (org_id, id);
