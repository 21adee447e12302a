korvel_bench(base SOURCES ${PROJECT_SOURCE_DIR}/bench/base_bench.cc DEPS korvel_base)
