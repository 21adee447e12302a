korvel_bench(protocol SOURCES ${PROJECT_SOURCE_DIR}/bench/protocol_bench.cc DEPS korvel_protocol korvel_protocol_testing LIBS OpenSSL::Crypto)
