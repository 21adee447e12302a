# Fuzz targets for the trust-document reader and the home record readers.
korvel_fuzz_target(trust LIBS korvel_protocol)
korvel_fuzz_target(home LIBS korvel_protocol)
