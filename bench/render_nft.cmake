korvel_bench(render_nft SOURCES ${PROJECT_SOURCE_DIR}/bench/render_nft_bench.cc
             DEPS korvel_render_nft)
