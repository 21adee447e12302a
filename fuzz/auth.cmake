# Fuzz targets for the token reader and the passkey readers.
korvel_fuzz_instrument(korvel_auth)
korvel_fuzz_target(jwt LIBS korvel_auth korvel_auth_testing)
korvel_fuzz_target(authdata LIBS korvel_auth korvel_auth_testing)
