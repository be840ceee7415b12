# Embeds text files into a library at build time. qmr_embed(target OUTPUT <name>.cpp
# NAMESPACE <ns> FILES <symbol>=<path> ...) generates a source file that defines, for each
# symbol, `std::string_view <symbol>()` over a constant array holding the file's bytes; the
# file is generated again whenever one of the embedded files changes.
set(QMR_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QmrEmbedRun.cmake)

function(qmr_embed target)
  cmake_parse_arguments(ARG "" "OUTPUT;NAMESPACE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  set(depends)
  set(specs)
  foreach(entry IN LISTS ARG_FILES)
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 0 symbol)
    list(GET parts 1 path)
    get_filename_component(path ${path} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND depends ${path})
    list(APPEND specs "${symbol}=${path}")
  endforeach()
  string(REPLACE ";" "|" specs_arg "${specs}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAMESPACE=${ARG_NAMESPACE} "-DSPECS=${specs_arg}"
            -P ${QMR_EMBED_SCRIPT}
    DEPENDS ${depends} ${QMR_EMBED_SCRIPT}
    COMMENT "Embedding ${ARG_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
