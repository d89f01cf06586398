# vlm_embed_files(<target> NAMESPACE <ns> HEADER <name.h> FILES <name=path>...)
# Compiles files into the binary: each <name> becomes
#   extern const std::string_view <name>;
# in namespace <ns>, declared in the generated header <name.h> (include it as
# "embedded/<name.h>"). The bytes are regenerated whenever a file changes.
function(vlm_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;HEADER" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  get_filename_component(stem ${ARG_HEADER} NAME_WE)
  set(header ${out_dir}/embedded/${ARG_HEADER})
  set(source ${out_dir}/${stem}.cpp)
  set(inputs "")
  set(pairs "")
  foreach(entry ${ARG_FILES})
    string(REPLACE "=" ";" parts ${entry})
    list(GET parts 1 path)
    list(APPEND inputs ${path})
    list(APPEND pairs ${entry})
  endforeach()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DNAMESPACE=${ARG_NAMESPACE} -DHEADER=${header} -DSOURCE=${source}
            -DHEADER_NAME=${ARG_HEADER} "-DPAIRS=${pairs_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_script.cmake
    COMMENT "Embedding ${ARG_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
