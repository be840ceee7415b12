# The sanitizer build: address and undefined behaviour, stopping at the first report.
if(QMR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang links its sanitizer runtime into each executable, where libfaketime (which the
    # clock tests preload into the server) breaks its start-up: a block is freed twice before
    # main. With the shared runtime, the one g++ always links, both start as they should.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE qmr_sanitizer_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libasan "LINKER:-rpath,${qmr_sanitizer_runtime_dir}")
  endif()
endif()
# The thread-sanitizer build: data races in the engine, the server and the tests that drive them.
if(QMR_TSAN)
  if(QMR_SANITIZE)
    message(FATAL_ERROR "QMR_TSAN and QMR_SANITIZE cannot be combined")
  endif()
  # g++ warns that the thread sanitizer does not model std::atomic_thread_fence, which
  # Asio's handlers use; with warnings as errors in CI that warning alone would stop the build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
# The fuzz targets live in the sanitizer tree, so that its libraries are compiled once for
# the tests and the fuzzers: every file gets libFuzzer's coverage (in a test executable the
# sanitizer runtime's empty hooks take it), and the targets add the fuzzer main.
if(QMR_FUZZ)
  if(NOT QMR_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QMR_FUZZ goes with QMR_SANITIZE and clang (scripts/build sanitize)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 guards std::expected behind the C++20 concepts level that clang 16
  # does not announce (the sanitizer tree, which holds the fuzz targets, is built with clang).
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()
