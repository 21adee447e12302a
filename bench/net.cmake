korvel_bench(net SOURCES ${PROJECT_SOURCE_DIR}/bench/net_bench.cc DEPS korvel_net)
