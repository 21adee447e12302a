korvel_bench(v0read SOURCES ${PROJECT_SOURCE_DIR}/bench/v0read_bench.cc
             DEPS korvel_v0read korvel_v0read_testing)
