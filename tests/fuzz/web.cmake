# The web server's own readers of what a client sends: request heads through the route
# table and the token rule, query strings, Host and Origin values, and the --web address.
qmr_fuzzer(fuzz_web_request SOURCES fuzz_web_request.cpp DEPS qmr-server-http)
qmr_fuzzer(fuzz_web_checks SOURCES fuzz_web_checks.cpp DEPS qmr-server-http)
qmr_fuzzer(fuzz_web_address SOURCES fuzz_web_address.cpp DEPS qmr-server-http)
