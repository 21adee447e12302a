korvel_bench(auditexport SOURCES ${PROJECT_SOURCE_DIR}/bench/auditexport_bench.cc
             DEPS korvel_auditexport)
