# The runner's alarm state (endPass over 10,000 open alarms, alertAs of one
# key from 8 threads), each next to a bare locked std::map. No database.
if(TARGET korvel_jobs)
  korvel_bench(jobs_alarm SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_alarm_bench.cc
               DEPS korvel_jobs korvel_base LIBS fmt::fmt)
endif()
