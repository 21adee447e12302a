korvel_bench(render SOURCES ${PROJECT_SOURCE_DIR}/bench/render_bench.cc
             ${PROJECT_SOURCE_DIR}/src/render/dadaze/test_fixture.cc
             DEPS korvel_render_dadaze korvel_dadaze_cert_testing LIBS yaml-cpp)
