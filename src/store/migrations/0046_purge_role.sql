-- The late purge of deleted orgs runs as korvel_purge, a role no server
-- holds. It reads and deletes only rows of orgs whose status is 'deleted':
-- its direct rights are narrow grants filtered by restrictive policies, and
-- what it may not touch directly it reaches through the functions below.

-- What each late purge phase did (phase name to {at, counts}), so a phase
-- never runs twice.
ALTER TABLE org_deletions ADD COLUMN late_purges jsonb NOT NULL DEFAULT '{}';

-- A purged org's NAT /64s are burnt and never drawn again. No org data.
CREATE TABLE nat_prefixes_burnt (
  prefix   cidr        NOT NULL PRIMARY KEY CHECK (family(prefix) = 6 AND masklen(prefix) = 64),
  burnt_at timestamptz NOT NULL DEFAULT now()
);
GRANT SELECT ON nat_prefixes_burnt TO korvel_control, korvel_ro;

-- Both run as the owner, so they work for any deleter (the purge role has no
-- right on the burnt table) and nobody can call them directly.
CREATE FUNCTION nat_prefix_burn() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
BEGIN
  INSERT INTO nat_prefixes_burnt (prefix) VALUES (OLD.prefix) ON CONFLICT (prefix) DO NOTHING;
  RETURN OLD;
END
$$;

CREATE FUNCTION nat_prefix_unburnt() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM nat_prefixes_burnt WHERE prefix = NEW.prefix) THEN
    RAISE EXCEPTION 'NAT /64 % belonged to a purged org and is never reused (decision 386)', NEW.prefix;
  END IF;
  RETURN NEW;
END
$$;
REVOKE EXECUTE ON FUNCTION nat_prefix_burn() FROM PUBLIC;
REVOKE EXECUTE ON FUNCTION nat_prefix_unburnt() FROM PUBLIC;

CREATE TRIGGER nat_allocations_burn AFTER DELETE ON nat_allocations
  FOR EACH ROW EXECUTE FUNCTION nat_prefix_burn();
CREATE TRIGGER nat_allocations_unburnt BEFORE INSERT ON nat_allocations
  FOR EACH ROW EXECUTE FUNCTION nat_prefix_unburnt();

-- Tables the purge deletes from directly. Each keeps its org_scope policy,
-- so the purge scopes itself to the org, and the restrictive pair admits
-- only rows of a deleted org.
DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['reap_plans', 'nat_allocations', 'v0_feed', 'bridge_tech_mints', 'issued_certs_archive']
  LOOP
    EXECUTE format('GRANT SELECT (org_id), DELETE ON %I TO korvel_purge', t);
    EXECUTE format('CREATE POLICY purge_deleted_only ON %I AS RESTRICTIVE FOR DELETE TO korvel_purge '
                   'USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = %I.org_id AND o.status = ''deleted''))', t, t);
    EXECUTE format('CREATE POLICY purge_deleted_only_read ON %I AS RESTRICTIVE FOR SELECT TO korvel_purge '
                   'USING (EXISTS (SELECT 1 FROM orgs o WHERE o.id = %I.org_id AND o.status = ''deleted''))', t, t);
  END LOOP;
END
$$;

-- Deleted orgs can be listed without a scope; a live one is never seen.
GRANT SELECT (id, status) ON orgs TO korvel_purge;
CREATE POLICY purge_list_deleted ON orgs FOR SELECT TO korvel_purge USING (status = 'deleted');

GRANT SELECT (id, org_id, state, zone, purged_at, late_purges), UPDATE (late_purges) ON org_deletions TO korvel_purge;
-- The daily retention trim walks every org id.
GRANT SELECT (org_id) ON org_handles TO korvel_purge;

-- The three functions below rely on the caller having scoped the
-- transaction to the org: they read orgs and org_deletions under row
-- security, so a caller scoped elsewhere is refused.

CREATE FUNCTION purge_admin_idempotency(p_org text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
DECLARE
  n bigint;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM orgs WHERE id = p_org AND status = 'deleted') THEN
    RAISE EXCEPTION 'org % is not deleted', p_org;
  END IF;
  -- The key is actor|org|args-hash|client-key.
  DELETE FROM admin_idempotency WHERE split_part(key, '|', 2) = p_org;
  GET DIAGNOSTICS n = ROW_COUNT;
  RETURN n;
END
$$;

CREATE FUNCTION purge_dns_writes(p_org text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
DECLARE
  z text;
  n bigint;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM orgs WHERE id = p_org AND status = 'deleted') THEN
    RAISE EXCEPTION 'org % is not deleted', p_org;
  END IF;
  SELECT d.zone INTO z FROM org_deletions d
   WHERE d.org_id = p_org AND d.state = 'deleted'
   ORDER BY d.started_at DESC LIMIT 1;
  IF z IS NULL OR z = '' THEN
    RETURN 0;
  END IF;
  DELETE FROM dns_writes WHERE zone = z;
  GET DIAGNOSTICS n = ROW_COUNT;
  RETURN n;
END
$$;

-- Writes exactly the values the users lock trigger lets through for a
-- removed person of a deleted home org. People named by the org's
-- acceptance records keep their names: those records must stay readable.
CREATE FUNCTION purge_scrub_people(p_org text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
  AS $$
DECLARE
  n bigint;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM orgs WHERE id = p_org AND status = 'deleted') THEN
    RAISE EXCEPTION 'org % is not deleted', p_org;
  END IF;
  UPDATE users u
     SET display_name = 'removed person', email = NULL, ident = 'removed:' || u.id
   WHERE u.home_org = p_org
     AND u.removed_at IS NOT NULL
     AND u.ident IS DISTINCT FROM 'removed:' || u.id
     AND NOT EXISTS (SELECT 1 FROM acceptances a WHERE a.org_id = p_org AND a.person_id = u.id);
  GET DIAGNOSTICS n = ROW_COUNT;
  RETURN n;
END
$$;

REVOKE EXECUTE ON FUNCTION purge_admin_idempotency(text), purge_dns_writes(text), purge_scrub_people(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION purge_admin_idempotency(text), purge_dns_writes(text), purge_scrub_people(text) TO korvel_purge;
