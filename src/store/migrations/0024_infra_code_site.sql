-- A gateway's infra code names the site the gateway enrols into.
ALTER TABLE join_codes
  ADD COLUMN bound_site text,
  ADD CONSTRAINT join_codes_bound_site_fkey FOREIGN KEY (org_id, bound_site) REFERENCES sites (org_id, id),
  ADD CONSTRAINT join_codes_bound_site_gateway
    CHECK (bound_site IS NULL OR (kind = 'infra' AND bound_kind = 'gateway'));
