# The job log's readers: the runs of a log, the newest-first view, the failure test and the trim.
qmr_fuzzer(fuzz_job_log SOURCES fuzz_job_log.cpp DEPS qmr-engine)
target_include_directories(fuzz_job_log PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
