korvel_bench(release SOURCES ${PROJECT_SOURCE_DIR}/bench/release_bench.cc
  DEPS korvel_releasemanifest korvel_releasetrust korvel_crypto korvel_base
  LIBS OpenSSL::Crypto)
