korvel_bench(policy SOURCES ${PROJECT_SOURCE_DIR}/bench/policy_bench.cc
             DEPS korvel_policy_issuance korvel_settings)
