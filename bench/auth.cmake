korvel_bench(auth
  SOURCES ${PROJECT_SOURCE_DIR}/bench/auth_bench.cc
  DEPS korvel_auth korvel_auth_testing)
