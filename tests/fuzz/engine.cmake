# The job log's readers: the runs of a log, the newest-first view, the failure test and the trim.
qmr_fuzzer(fuzz_job_log SOURCES fuzz_job_log.cpp DEPS qmr-engine)
