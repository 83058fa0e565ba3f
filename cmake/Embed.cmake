# dravik_embed(TARGET target NAME symbol FILE path)
#   Compiles the file's bytes into the target as `extern const std::string_view <symbol>;`
#   declared in the generated header embedded/<symbol>.h.
function(dravik_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;FILE" "" ${ARGN})
  set(out_dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(out_cpp ${out_dir}/${E_NAME}.cpp)
  set(out_h ${out_dir}/${E_NAME}.h)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -DIN=${E_FILE} -DOUT_CPP=${out_cpp} -DOUT_H=${out_h} -DNAME=${E_NAME}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${E_FILE} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${out_cpp})
endfunction()
