korvel_bench(json SOURCES ${PROJECT_SOURCE_DIR}/bench/json_bench.cc DEPS korvel_base)
