# The CT watch's pass over 100 orgs holding 10,000 TLS bundles, next to a
# bare OpenSSL PEM parse of the same certificates, against the scratch
# cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(jobs_ct SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_ct_bench.cc
               DEPS korvel_jobs korvel_core korvel_store_testing korvel_net
               LIBS OpenSSL::Crypto fmt::fmt)
endif()
