# The HTTP download's reader of folder pages, which come from any server.
qmr_fuzzer(fuzz_html_links SOURCES fuzz_html_links.cpp DEPS qmr-transfer)
