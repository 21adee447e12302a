# Fuzz target for the release files' readers and the Ignition check.
korvel_fuzz_target(release LIBS korvel_releasemanifest korvel_edge_ignition)
