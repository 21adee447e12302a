# Fuzz targets for the readers of the overlay engine's datagrams, the
# registry's statements and entries, grant documents and federation
# requests, the release trust file, public-key files and manifests, the DNS
# publish requests, the bug reports at intake, the predecessor's export
# directory and read file, the ACME CA's answers and the Podman API's
# answers: one each, over the library that holds the reader.
korvel_fuzz_target(engine LIBS korvel_dadaze_engine)
korvel_fuzz_target(registry LIBS korvel_registry)
korvel_fuzz_target(grants LIBS korvel_grants)
korvel_fuzz_target(releasetrust LIBS korvel_releasemanifest)
korvel_fuzz_target(dnsreq LIBS korvel_dnsauth)
korvel_fuzz_target(bugreport LIBS korvel_bugreport)
# The export harness builds its export with the project's generator.
korvel_fuzz_target(v0export LIBS korvel_importv0 korvel_importv0_testing)
korvel_fuzz_target(acme LIBS korvel_acme)
korvel_fuzz_target(podman LIBS korvel_edge_podman)
korvel_fuzz_target(v0read LIBS korvel_v0read)
