# Fuzz target for the TPM structure reader and the same-TPM check.
korvel_fuzz_target(tpm LIBS korvel_core_access)
