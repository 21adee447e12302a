# Fuzz target for the envelope parser and the strict JSON check.
korvel_fuzz_instrument(korvel_protocol)
korvel_fuzz_target(envelope LIBS korvel_protocol)
