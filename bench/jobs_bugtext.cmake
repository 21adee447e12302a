# The bug issue's text and the filing scan of a 60 KiB report, next to a
# bare Boost.JSON parse and print of the same report. No database.
if(TARGET korvel_jobs)
  korvel_bench(jobs_bugtext SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_bugtext_bench.cc
               DEPS korvel_jobs korvel_base LIBS Boost::json fmt::fmt)
endif()
