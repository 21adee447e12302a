# A bug report's Build over 200 kB and 1 MiB of log-heavy diagnostics next to
# the redactor alone over the same diagnostics.
korvel_bench(bugreport SOURCES ${PROJECT_SOURCE_DIR}/bench/bugreport_bench.cc
             DEPS korvel_bugreport korvel_redact)
