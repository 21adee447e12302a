korvel_bench(signin SOURCES ${PROJECT_SOURCE_DIR}/bench/signin_bench.cc
             DEPS korvel_signin korvel_auth_testing)
