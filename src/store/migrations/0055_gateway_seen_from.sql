-- Where a gateway's check-ins come from, as control sees them; an active
-- egress row routes only through anchor gateways seen from the address
-- recorded for their site when the row went active.

ALTER TABLE devices
  ADD COLUMN seen_from    inet,
  ADD COLUMN seen_from_at timestamptz;

ALTER TABLE egress_rows ADD COLUMN exit_addrs jsonb NOT NULL DEFAULT '{}';
