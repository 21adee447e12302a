-- Tech mints get an id and a state, the addresses and host key in the
-- certificate, the capabilities the agent declared and the tunnel layout the
-- tech client reported, so its check-ins render the same.

ALTER TABLE tech_mints
  ADD COLUMN id text,
  ADD COLUMN state text NOT NULL DEFAULT 'live' CONSTRAINT tech_mints_state_check
    CHECK (state IN ('live', 'superseded', 'revoked')),
  ADD COLUMN host_pub bytea,
  ADD COLUMN v6_addr inet,
  ADD COLUMN v4_addr inet,
  ADD COLUMN caps text[] NOT NULL DEFAULT '{}',
  ADD COLUMN agent jsonb;
CREATE UNIQUE INDEX tech_mints_id ON tech_mints (org_id, id);
