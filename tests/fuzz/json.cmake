# The JSON decoder of the web protocol: WebSocket frames and command request bodies, with
# the round trip of what decodes. Linked against the decoder's own library so that the
# fuzzers do not depend on the rest of the web server.
foreach(what client_message command)
  qmr_fuzzer(fuzz_json_${what}
    SOURCES fuzz_json_${what}.cpp
    DEPS qmr-server-json nlohmann_json::nlohmann_json)
  target_include_directories(fuzz_json_${what} PRIVATE ${CMAKE_SOURCE_DIR}/tests/qmr-server)
endforeach()
