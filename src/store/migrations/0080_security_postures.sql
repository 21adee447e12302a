-- Security postures: an org's security settings now read through their
-- posture, so stored rows that merely repeat the posture's value go, and
-- rows the settings reader could not read are made readable (enums and
-- switches to their default) or removed (durations and counts, which then
-- fall back to the posture).

ALTER TABLE org_settings NO FORCE ROW LEVEL SECURITY;

DELETE FROM org_settings
 WHERE (key = 'tech_device_approval' AND value = '"manual"')
    OR (key = 'admin_device_approval' AND value = '"oidc-auto"')
    OR (key = 'tech_selfserve_lifetime' AND value = '"10h"')
    OR (key = 'tech_mints_per_24h' AND value = '30');

UPDATE org_settings SET value = '"full"'
 WHERE key = 'browser_access' AND value NOT IN ('"off"', '"view"', '"admin"', '"full"');
UPDATE org_settings SET value = '"allow"'
 WHERE key = 'dezu' AND value NOT IN ('"refuse"', '"allow"');
UPDATE org_settings SET value = 'false'
 WHERE key IN ('join_require_tpm', 'require_sso') AND jsonb_typeof(value) <> 'boolean';
UPDATE org_settings SET value = '"allowed"'
 WHERE key = 'grant_intake' AND value NOT IN ('"off"', '"allowed"', '"anyone"');

-- A stored 0 never raised the replay alarm usefully: it reads as 3.
UPDATE org_settings SET value = '3' WHERE key = 'identity_replay_alarm' AND value = '0';

-- Counts: a whole number, not negative and not below the key's minimum.
DELETE FROM org_settings
 WHERE key IN ('tech_mints_per_24h', 'request_open_cap', 'event_alarm_devices', 'identity_replay_alarm',
               'identity_checkin_alarm')
   AND NOT CASE WHEN jsonb_typeof(value) = 'number'
                THEN value::text::numeric = trunc(value::text::numeric)
                     AND value::text::numeric >= CASE WHEN key IN ('request_open_cap', 'identity_replay_alarm')
                                                      THEN 1 ELSE 0 END
                ELSE false END;

-- Durations: a string in duration notation with a positive value, or "0"
-- where zero has a meaning of its own.
DELETE FROM org_settings
 WHERE key IN ('tech_selfserve_lifetime', 'tech_lifetime_max', 'request_ttl', 'partner_ttl', 'oidc_max_auth_age',
               'drift_alarm_after')
   AND NOT CASE WHEN jsonb_typeof(value) = 'string'
                THEN (value #>> '{}' ~ '^(([0-9]+(\.[0-9]*)?|\.[0-9]+)(ns|us|µs|ms|s|m|h))+$'
                      AND value #>> '{}' ~ '[1-9]')
                     OR (key = 'oidc_max_auth_age' AND value #>> '{}' = '0')
                ELSE false END;

ALTER TABLE org_settings FORCE ROW LEVEL SECURITY;
