# libFuzzer targets for the readers of the overlay engine's datagrams, the
# registry's statements and entries, grant documents and federation
# requests, the release trust file, public-key files and manifests, the DNS
# publish requests, the bug reports at intake, the predecessor's export
# directory and read file, the ACME CA's answers and the Podman API's
# answers: one executable each, over the library that holds the reader.
set(korvel_input_fuzzers
    engine:korvel_dadaze_engine
    registry:korvel_registry
    grants:korvel_grants
    releasetrust:korvel_releasemanifest
    dnsreq:korvel_dnsauth
    bugreport:korvel_bugreport
    v0export:korvel_importv0
    acme:korvel_acme
    podman:korvel_edge_podman
    v0read:korvel_v0read)
foreach(entry IN LISTS korvel_input_fuzzers)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 name)
  list(GET parts 1 lib)
  add_executable(korvel_${name}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cc
                 ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
  target_compile_options(korvel_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(korvel_${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(korvel_${name}_fuzz PRIVATE ${lib})
endforeach()
# The export harness builds its export with the project's generator.
target_link_libraries(korvel_v0export_fuzz PRIVATE korvel_importv0_testing)
