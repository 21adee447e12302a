# Fuzz target for the reader of an imported org's stored predecessor
# policy.
korvel_fuzz_instrument(korvel_render_profile)
korvel_fuzz_target(v0policy LIBS korvel_render_profile)
