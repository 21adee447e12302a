korvel_bench(cliprofile SOURCES ${PROJECT_SOURCE_DIR}/bench/cliprofile_bench.cc
             DEPS korvel_cliprofile)
