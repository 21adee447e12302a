# libFuzzer targets for the overlay certificate reader (with partner CA
# admission over the same text), the TLS request and document checks, and
# the placement document and edge report readers. The libraries under test
# are instrumented so the fuzzer sees their coverage.
foreach(lib korvel_dadaze_cert korvel_admission korvel_protocol)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()
set(korvel_protocol_edge_fuzzers
    cert_fuzz:korvel_admission
    protocol_edge_tls_fuzz:korvel_protocol
    protocol_edge_placement_fuzz:korvel_protocol)
foreach(entry IN LISTS korvel_protocol_edge_fuzzers)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 lib)
  add_executable(korvel_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cc
                 ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
  target_compile_options(korvel_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(korvel_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(korvel_${name} PRIVATE ${lib})
endforeach()
# The certificate harness re-signs what it reads with a software CA key.
target_link_libraries(korvel_cert_fuzz PRIVATE korvel_dadaze_cert_testing)
