# The HTTP download's reader of folder pages, which come from any server.
qmr_fuzzer(fuzz_html_links SOURCES fuzz_html_links.cpp DEPS qmr-transfer)
# The HTTP download's readers of header values: Content-Length and Last-Modified.
qmr_fuzzer(fuzz_http_headers SOURCES fuzz_http_headers.cpp DEPS qmr-transfer)
