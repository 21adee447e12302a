korvel_bench(edge_host SOURCES ${PROJECT_SOURCE_DIR}/bench/edge_host_bench.cc DEPS korvel_edge_host)
