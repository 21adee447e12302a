# Fuzz target for the change request readers: text cleaning and the items
# hash.
korvel_fuzz_target(requests LIBS korvel_core_stepup ICU::uc)
