korvel_bench(dadaze_scope SOURCES ${PROJECT_SOURCE_DIR}/bench/dadaze_scope_bench.cc
             DEPS korvel_dadaze_engine korvel_dadaze_engine_testing)
