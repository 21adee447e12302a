-- Tech mints decided on a home statement the request carried: until when
-- that statement is honoured in this org (never past the certificate's
-- end), raised by a tech check-in that carries a newer statement.

ALTER TABLE tech_mints ADD COLUMN home_until timestamptz;
