-- An org's declared list of group tags. A tag is listed when it has a row
-- here; built-in tags are never rows. The tags already in use are seeded
-- from every place that names one.

CREATE TABLE groups (
  org_id          text        NOT NULL REFERENCES orgs (id),
  name            text        NOT NULL CHECK (name <> ''),
  description     text        NOT NULL DEFAULT '',
  techs_may_apply boolean     NOT NULL DEFAULT false,
  legacy          boolean     NOT NULL DEFAULT false,
  seeded_from     text[]      NOT NULL DEFAULT '{}',
  created_by      text        NOT NULL,
  created_at      timestamptz NOT NULL DEFAULT now(),
  updated_at      timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name),
  CHECK (legacy OR name ~ '^[a-z][a-z0-9-]{0,31}$')
);
CREATE TRIGGER groups_updated_at BEFORE UPDATE ON groups FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE groups ENABLE ROW LEVEL SECURITY;
ALTER TABLE groups FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON groups USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON groups TO korvel_control;
GRANT SELECT ON groups TO korvel_ro;

-- Both run with the caller's rights, so row security limits them to the org
-- in scope.
CREATE FUNCTION groups_seed_sources(o text) RETURNS TABLE (name text, source text)
  LANGUAGE plpgsql STABLE SET search_path = public
  AS $$
BEGIN
  RETURN QUERY
  SELECT u.name, u.source FROM (
    SELECT unnest(d.groups) AS name, 'devices'::text AS source
      FROM devices d WHERE d.org_id = o
    UNION ALL
    SELECT unnest(j.groups), 'join_codes'
      FROM join_codes j
     WHERE j.org_id = o AND NOT j.revoked AND j.used < j.cap AND j.expires_at > now()
    UNION ALL
    SELECT unnest(r.from_groups), 'rules_from'
      FROM firewall_rules r WHERE r.org_id = o
    UNION ALL
    SELECT jsonb_array_elements_text(
             CASE WHEN jsonb_typeof(r.to_selector->'groups') = 'array' THEN r.to_selector->'groups' ELSE '[]' END),
           'rules_to'
      FROM firewall_rules r WHERE r.org_id = o
    UNION ALL
    SELECT jsonb_array_elements_text(
             CASE WHEN jsonb_typeof(g.resources->'groups') = 'array' THEN g.resources->'groups' ELSE '[]' END),
           'grants_served'
      FROM grants g
     WHERE g.org_id = o AND g.my_role = 'grantor' AND g.state IN ('offered', 'accepted', 'active')
    UNION ALL
    SELECT unnest(g.grantee_groups), 'grants_received'
      FROM grants g
     WHERE g.org_id = o AND g.my_role = 'grantee' AND g.state IN ('offered', 'accepted', 'active')
    UNION ALL
    SELECT jsonb_array_elements_text(
             CASE WHEN jsonb_typeof(e.device_scope->'groups') = 'array' THEN e.device_scope->'groups' ELSE '[]' END),
           'egress'
      FROM egress_rows e WHERE e.org_id = o AND e.status <> 'retired'
    UNION ALL
    SELECT unnest(c.groups), 'issued_certs'
      FROM issued_certs c WHERE c.org_id = o AND c.state IN ('staged', 'live')
    UNION ALL
    SELECT jsonb_array_elements_text(
             CASE WHEN jsonb_typeof(a.row->'groups') = 'array' THEN a.row->'groups' ELSE '[]' END),
           'devices_archive'
      FROM devices_archive a WHERE a.org_id = o
    UNION ALL
    -- An org that never set tech_mintable lets Techs apply "users".
    SELECT jsonb_array_elements_text(coalesce(
             (SELECT CASE WHEN jsonb_typeof(s.value) = 'array' THEN s.value ELSE '["users"]' END
                FROM org_settings s WHERE s.org_id = o AND s.key = 'tech_mintable'),
             '["users"]')),
           'tech_mintable'
  ) u
  WHERE u.name IS NOT NULL AND u.name <> ''
    AND u.name NOT IN ('tech', 'lighthouse', 'fedlighthouse', 'relay', 'gateway', 'splash', 'korvel-probe')
    AND u.name NOT LIKE 'korvel:%';
END
$$;

CREATE FUNCTION groups_seed(o text) RETURNS void
  LANGUAGE plpgsql SET search_path = public
  AS $$
DECLARE
  counts jsonb;
  src    text;
BEGIN
  SELECT coalesce(jsonb_object_agg(c.source, c.n), '{}') INTO counts
    FROM (SELECT s.source, count(DISTINCT s.name) AS n FROM groups_seed_sources(o) s GROUP BY s.source) c;
  FOREACH src IN ARRAY ARRAY['devices', 'join_codes', 'rules_from', 'rules_to', 'grants_served',
                             'grants_received', 'egress', 'issued_certs', 'devices_archive', 'tech_mintable']
  LOOP
    RAISE NOTICE '0056 groups_seed %: % tag(s) from %', o, coalesce((counts->>src)::bigint, 0), src;
  END LOOP;
  INSERT INTO groups (org_id, name, techs_may_apply, legacy, seeded_from, created_by)
  SELECT o, s.name,
         bool_or(s.source = 'tech_mintable'),
         s.name !~ '^[a-z][a-z0-9-]{0,31}$',
         array_agg(DISTINCT s.source ORDER BY s.source),
         'migration 0056'
    FROM groups_seed_sources(o) s
   GROUP BY s.name
  ON CONFLICT (org_id, name) DO NOTHING;
END
$$;

REVOKE EXECUTE ON FUNCTION groups_seed_sources(text), groups_seed(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION groups_seed_sources(text), groups_seed(text) TO korvel_control;

-- Seed every org that is not being or has not been purged.
DO $$
DECLARE
  o text;
BEGIN
  FOR o IN SELECT org_id FROM org_handles ORDER BY org_id LOOP
    PERFORM set_config('app.org_id', o, true);
    IF EXISTS (SELECT 1 FROM orgs WHERE id = o)
       AND NOT EXISTS (SELECT 1 FROM org_deletions d WHERE d.org_id = o AND d.state IN ('purging', 'deleted')) THEN
      PERFORM groups_seed(o);
    END IF;
  END LOOP;
  PERFORM set_config('app.org_id', '', true);
END
$$;
