# The configuration store's reader of stored files: the XML documents and the job mapping.
qmr_fuzzer(fuzz_parse_document SOURCES fuzz_parse_document.cpp DEPS qmr-config)
qmr_fuzzer(fuzz_load_config SOURCES fuzz_load_config.cpp DEPS qmr-config)
target_include_directories(fuzz_load_config PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
# The statistics file, read into a job list and written back.
qmr_fuzzer(fuzz_stats_file SOURCES fuzz_stats_file.cpp DEPS qmr-config)
target_include_directories(fuzz_stats_file PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
