# Fuzz targets for the overlay certificate reader (with partner CA
# admission over the same text; the harness re-signs what it reads with a
# software CA key), the TLS request and document checks, and the placement
# document and edge report readers.
korvel_fuzz_instrument(korvel_dadaze_cert korvel_admission korvel_protocol)
korvel_fuzz_target(cert LIBS korvel_admission korvel_dadaze_cert_testing)
korvel_fuzz_target(tls FILE protocol_edge_tls_fuzz.cc EXE korvel_protocol_edge_tls_fuzz
                   LIBS korvel_protocol)
korvel_fuzz_target(placement FILE protocol_edge_placement_fuzz.cc
                   EXE korvel_protocol_edge_placement_fuzz LIBS korvel_protocol)
