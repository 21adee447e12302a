# Fuzz target for the checks of the self-serve levers: the range and the
# note an operator gives.
korvel_fuzz_target(selfserve LIBS korvel_core_stepup)
