korvel_bench(auth
  SOURCES ${PROJECT_SOURCE_DIR}/bench/auth_bench.cc ${PROJECT_SOURCE_DIR}/src/auth/test_idp.cc
  DEPS korvel_auth)
