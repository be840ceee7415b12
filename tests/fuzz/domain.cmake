# The job model's parsers of outside text: date placeholders and wildcard patterns.
qmr_fuzzer(fuzz_expand_params SOURCES fuzz_expand_params.cpp DEPS qmr-domain)
qmr_fuzzer(fuzz_wildcard_match SOURCES fuzz_wildcard_match.cpp DEPS qmr-domain)
