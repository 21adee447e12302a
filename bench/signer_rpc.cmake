korvel_bench(signer_rpc SOURCES ${PROJECT_SOURCE_DIR}/bench/signer_rpc_bench.cc DEPS korvel_signer_rpc)
