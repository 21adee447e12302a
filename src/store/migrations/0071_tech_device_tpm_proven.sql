-- Whether the join proved both of the computer's keys in one TPM; null when
-- the row was not filed by a join.

ALTER TABLE tech_devices ADD COLUMN tpm_proven boolean;
