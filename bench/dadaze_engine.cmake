korvel_bench(dadaze_engine SOURCES ${PROJECT_SOURCE_DIR}/bench/dadaze_engine_bench.cc
             DEPS korvel_dadaze_engine korvel_dadaze_engine_testing)
