-- Firewall zones: an org's members sit in named zones whose settings decide
-- which of the base rules apply to them. "default" and "tech" are reserved
-- strings, never zone names.

CREATE TABLE net_zones (
  org_id         text        NOT NULL REFERENCES orgs (id),
  name           text        NOT NULL CHECK (name ~ '^[a-z][a-z0-9-]{0,30}$' AND name NOT IN ('tech', 'default')),
  takes_profiles boolean     NOT NULL,
  ping           boolean     NOT NULL,
  techs_only     boolean     NOT NULL,
  shareable      boolean     NOT NULL DEFAULT false,
  colour         text        NOT NULL CHECK (colour ~ '^[a-z][A-Za-z0-9.-]{0,63}$'),
  created_at     timestamptz NOT NULL DEFAULT now(),
  updated_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (org_id, name),
  CHECK (NOT techs_only OR (NOT takes_profiles AND NOT ping))
);
CREATE TRIGGER net_zones_updated_at BEFORE UPDATE ON net_zones FOR EACH ROW EXECUTE FUNCTION set_updated_at();
ALTER TABLE net_zones ENABLE ROW LEVEL SECURITY;
ALTER TABLE net_zones FORCE ROW LEVEL SECURITY;
CREATE POLICY org_scope ON net_zones USING (org_id = app_org()) WITH CHECK (org_id = app_org());

GRANT SELECT, INSERT, UPDATE, DELETE ON net_zones TO korvel_control;
GRANT SELECT ON net_zones TO korvel_ro;

-- Gives one org its zones, with the caller's rights inside the caller's org
-- scope. Idempotent: an org that has a zone is left alone. v0_names says
-- whether the org is a predecessor import; null asks v0_orgs.
CREATE FUNCTION net_zones_backfill(o text, v0_names boolean DEFAULT NULL) RETURNS void
  LANGUAGE plpgsql SET search_path = public
  AS $$
DECLARE
  imported boolean;
  res      text;
  landing  text[];
  legacy   text[];
  str      text;
  zname    text;
  counter  int := 0;
BEGIN
  IF EXISTS (SELECT 1 FROM net_zones WHERE org_id = o) THEN
    RETURN;
  END IF;

  imported := coalesce(v0_names, EXISTS (SELECT 1 FROM v0_orgs WHERE org_id = o));
  res := CASE WHEN imported THEN 'resource' ELSE 'resource-internal' END;

  -- Base rules still exactly as org creation wrote them become zone-governed;
  -- an edited one stays as it is.
  UPDATE firewall_rules SET source = 'zone:ping'
   WHERE org_id = o AND id = 'default-icmp' AND direction = 'inbound' AND from_ca = 'own'
     AND to_zone IS NULL AND to_selector IS NULL
     AND ports = 'any' AND proto = 'icmp' AND from_groups = '{}' AND source = 'admin';
  UPDATE firewall_rules SET source = 'zone:profiles'
   WHERE org_id = o AND id = 'default-profiles' AND direction = 'inbound' AND from_ca = 'own'
     AND to_zone IS NULL AND to_selector IS NULL
     AND ports = 'profiles' AND proto = 'any' AND from_groups = '{}' AND source = 'admin';
  UPDATE firewall_rules SET source = 'zone:tech'
   WHERE org_id = o AND id = 'default-tech' AND direction = 'inbound' AND from_ca = 'own'
     AND to_zone IS NULL AND to_selector IS NULL
     AND ports = 'any' AND proto = 'any' AND from_groups = '{tech}' AND source = 'default-tech-policy';

  IF imported THEN
    INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour) VALUES
      (o, 'user',          false, true,  false, false, 'zone.user'),
      (o, 'user-resource', true,  true,  false, false, 'zone.userResource'),
      (o, 'resource',      true,  true,  false, false, 'zone.resource'),
      (o, 'infra',         false, false, true,  false, 'zone.infra');
    landing := ARRAY['user'];
  ELSE
    INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour) VALUES
      (o, 'user',              false, true,  false, false, 'zone.user'),
      (o, 'resource-internal', true,  true,  false, false, 'zone.resourceInternal'),
      (o, 'resource-external', true,  true,  false, true,  'zone.resourceExternal'),
      (o, 'infra',             false, false, true,  false, 'zone.infra');
    landing := ARRAY['user', res];
  END IF;
  INSERT INTO org_settings (org_id, key, value) VALUES
    (o, 'default_zone', to_jsonb('user'::text)),
    (o, 'default_nat_zone', to_jsonb(res))
  ON CONFLICT (org_id, key) DO NOTHING;

  -- A rule aimed at "default" gets a copy per zone its members land in; the
  -- rule itself stays for edge devices still in "default".
  FOREACH zname IN ARRAY landing LOOP
    INSERT INTO firewall_rules (org_id, id, direction, ports, proto, from_ca, from_groups, to_zone, to_selector, source)
    SELECT org_id, id || '.' || zname, direction, ports, proto, from_ca, from_groups, zname, to_selector, source
      FROM firewall_rules
     WHERE org_id = o AND to_zone = 'default'
    ON CONFLICT (org_id, id) DO NOTHING;
  END LOOP;

  UPDATE devices SET zone = CASE WHEN NOT imported AND cardinality(profiles) > 0 THEN res ELSE 'user' END
   WHERE org_id = o AND zone = 'default' AND kind IN ('endpoint', 'mobile');
  UPDATE join_codes SET zone = CASE WHEN NOT imported AND cardinality(profiles) > 0 THEN res ELSE 'user' END
   WHERE org_id = o AND zone = 'default' AND kind <> 'infra';
  UPDATE nat_mappings SET zone = res WHERE org_id = o AND zone = 'default';

  -- Every other zone string in use becomes a zone that narrows nothing.
  SELECT coalesce(array_agg(u.s ORDER BY u.s), '{}') INTO legacy
    FROM (SELECT zone AS s FROM devices WHERE org_id = o AND kind IN ('endpoint', 'mobile')
          UNION SELECT zone FROM join_codes WHERE org_id = o AND kind <> 'infra'
          UNION SELECT zone FROM nat_mappings WHERE org_id = o
          UNION SELECT to_zone FROM firewall_rules WHERE org_id = o AND to_zone IS NOT NULL) u
   WHERE u.s NOT IN ('default', 'tech')
     AND NOT EXISTS (SELECT 1 FROM net_zones z WHERE z.org_id = o AND z.name = u.s);
  FOREACH str IN ARRAY legacy LOOP
    IF str ~ '^[a-z][a-z0-9-]{0,30}$' THEN
      zname := str;
    ELSE
      zname := regexp_replace(lower(str), '[^a-z0-9-]+', '-', 'g');
      zname := regexp_replace(zname, '^[^a-z]+', '');
      zname := regexp_replace(left(zname, 31), '-+$', '');
      IF zname !~ '^[a-z][a-z0-9-]{0,30}$' OR zname IN ('tech', 'default')
         OR EXISTS (SELECT 1 FROM net_zones WHERE org_id = o AND name = zname) THEN
        LOOP
          counter := counter + 1;
          zname := 'legacy-' || counter;
          EXIT WHEN NOT EXISTS (SELECT 1 FROM net_zones WHERE org_id = o AND name = zname);
        END LOOP;
      END IF;
    END IF;
    INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour)
    VALUES (o, zname, true, true, false, false, 'zone.resourceInternal')
    ON CONFLICT (org_id, name) DO NOTHING;
    IF zname <> str THEN
      UPDATE devices SET zone = zname WHERE org_id = o AND zone = str;
      UPDATE join_codes SET zone = zname WHERE org_id = o AND zone = str AND kind <> 'infra';
      UPDATE nat_mappings SET zone = zname WHERE org_id = o AND zone = str;
      UPDATE firewall_rules SET to_zone = zname WHERE org_id = o AND to_zone = str;
    END IF;
  END LOOP;

  -- Zone settings follow the rules that exist.
  IF NOT EXISTS (SELECT 1 FROM firewall_rules WHERE org_id = o AND source = 'zone:ping') THEN
    UPDATE net_zones SET ping = false WHERE org_id = o;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM firewall_rules WHERE org_id = o AND ports = 'profiles') THEN
    UPDATE net_zones SET takes_profiles = false WHERE org_id = o;
  END IF;

  -- A shipped profile in use that the org doesn't define gets an empty org
  -- profile, so the catalog's ports don't start to open.
  INSERT INTO profiles (org_id, name, ports)
  SELECT o, u.p, '[]'::jsonb
    FROM (SELECT unnest(profiles) AS p FROM devices WHERE org_id = o
          UNION SELECT unnest(profiles) FROM join_codes WHERE org_id = o
          UNION SELECT unnest(profiles) FROM nat_mappings WHERE org_id = o) u
   WHERE EXISTS (SELECT 1 FROM profiles c WHERE c.org_id IS NULL AND c.name = u.p)
     AND NOT EXISTS (SELECT 1 FROM profiles x WHERE x.org_id = o AND x.name = u.p);

  UPDATE generations SET gen = greatest(gen + 1, (extract(epoch from clock_timestamp()) * 1000000)::bigint)
   WHERE org_id = o;
END
$$;
REVOKE EXECUTE ON FUNCTION net_zones_backfill(text, boolean) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION net_zones_backfill(text, boolean) TO korvel_control;

-- Every existing org gets its zones, each inside its own scope.
DO $$
DECLARE
  o text;
BEGIN
  FOR o IN SELECT org_id FROM org_handles ORDER BY org_id LOOP
    PERFORM set_config('app.org_id', o, true);
    IF EXISTS (SELECT 1 FROM orgs WHERE id = o) THEN
      PERFORM net_zones_backfill(o);
    END IF;
  END LOOP;
  PERFORM set_config('app.org_id', '', true);
END
$$;
