# The Owner's emergency key rebuilt from two pasted parts next to the bare
# key derivation it ends in.
korvel_bench(ceremony
  SOURCES ${PROJECT_SOURCE_DIR}/bench/ceremony_bench.cc
  DEPS korvel_ceremony korvel_crypto korvel_base)
