-- The DNS publish API's records, per-caller generations and write log, and
-- the delegation worker's queue of org zones. All instance-wide: the zone is
-- checked against the caller's registry statements on every write.

CREATE TABLE dns_records (
  zone          text        NOT NULL,
  label         text        NOT NULL,
  type          text        NOT NULL CHECK (type IN ('AAAA', 'A', 'TXT')),
  value         text        NOT NULL,
  owner         text        NOT NULL,
  tag           text        NOT NULL,
  published_gen bigint      NOT NULL DEFAULT 0,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (zone, label, type, value, owner, tag)
);
CREATE INDEX dns_records_rrset ON dns_records (zone, label, type);

CREATE TABLE dns_gens (
  zone          text        NOT NULL,
  label         text        NOT NULL,
  type          text        NOT NULL,
  owner         text        NOT NULL,
  published_gen bigint      NOT NULL,
  created_at    timestamptz NOT NULL DEFAULT now(),
  updated_at    timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (zone, label, type, owner)
);

CREATE TABLE dns_writes (
  id         bigserial   NOT NULL PRIMARY KEY,
  zone       text        NOT NULL,
  caller     text        NOT NULL,
  action     text        NOT NULL,
  detail     jsonb       NOT NULL DEFAULT '{}',
  ts         timestamptz NOT NULL DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX dns_writes_zone_ts ON dns_writes (zone, ts);

CREATE TABLE dns_delegations (
  zone         text        NOT NULL PRIMARY KEY,
  handle       text        NOT NULL,
  state        text        NOT NULL,
  attempts     int         NOT NULL DEFAULT 0,
  last_error   text        NOT NULL DEFAULT '',
  delegated_at timestamptz,
  created_at   timestamptz NOT NULL DEFAULT now(),
  updated_at   timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT dns_delegations_state_check CHECK (state IN ('pending', 'delegated'))
);

CREATE TRIGGER dns_records_updated_at BEFORE UPDATE ON dns_records FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER dns_gens_updated_at BEFORE UPDATE ON dns_gens FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER dns_writes_updated_at BEFORE UPDATE ON dns_writes FOR EACH ROW EXECUTE FUNCTION set_updated_at();
CREATE TRIGGER dns_delegations_updated_at BEFORE UPDATE ON dns_delegations FOR EACH ROW EXECUTE FUNCTION set_updated_at();

-- The addresses last published for a name.
ALTER TABLE names ADD COLUMN published_value text;

GRANT SELECT, INSERT, UPDATE, DELETE ON dns_records, dns_gens TO korvel_control;
GRANT SELECT, INSERT ON dns_writes TO korvel_control;
GRANT SELECT, INSERT, UPDATE ON dns_delegations TO korvel_control;
GRANT USAGE ON SEQUENCE dns_writes_id_seq TO korvel_control, korvel_signer;
GRANT SELECT ON dns_records, dns_gens, dns_writes, dns_delegations TO korvel_ro;
