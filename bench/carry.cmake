# A signed verb call from a visit's profile carrying a kept home statement
# (one home-profile load under the renewal lock per call), next to the same
# call from a home profile to its own org, against an admin API on loopback.
korvel_bench(carry SOURCES ${PROJECT_SOURCE_DIR}/bench/carry_bench.cc
             DEPS korvel_cliprofile)
