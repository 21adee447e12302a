-- What kind of key an identity key is (TPM, software, browser), recorded
-- once at its first registration by sign-up or sign-in.

ALTER TABLE identity_keys ADD COLUMN kind text CHECK (kind IN ('tpm', 'software', 'browser'));
CREATE FUNCTION identity_keys_kind_fixed() RETURNS trigger LANGUAGE plpgsql SET search_path = public AS $$
BEGIN
  IF NEW.kind IS DISTINCT FROM OLD.kind THEN
    RAISE EXCEPTION 'an identity key''s kind is recorded once, at its first registration (decision 551)';
  END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER identity_keys_kind_fixed BEFORE UPDATE OF kind ON identity_keys
  FOR EACH ROW EXECUTE FUNCTION identity_keys_kind_fixed();
