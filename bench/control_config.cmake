# The control configuration's lenient decoder and every section's checks,
# next to a bare parse of the same bytes.
korvel_bench(control_config SOURCES ${PROJECT_SOURCE_DIR}/bench/control_config_bench.cc
             DEPS korvel_control korvel_base LIBS Boost::json)
