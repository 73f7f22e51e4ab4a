# Embeds every *.ps1 file under a source directory as a byte array, so the scripts ship
# inside the executable byte for byte (line ends included). A file src/x/name.ps1 becomes
# the symbol corvel::embedded::name_ps1 declared in generated/embedded/name_ps1.h.
function(corvel_embed_assets out srcdir)
  file(GLOB_RECURSE assets CONFIGURE_DEPENDS ${srcdir}/*.ps1)
  set(generated)
  foreach(a ${assets})
    get_filename_component(n ${a} NAME)
    string(MAKE_C_IDENTIFIER ${n} id)
    set(h ${CMAKE_BINARY_DIR}/generated/embedded/${id}.h)
    set(c ${CMAKE_BINARY_DIR}/generated/embedded/${id}.cpp)
    add_custom_command(
      OUTPUT ${h} ${c}
      COMMAND ${CMAKE_COMMAND} -DIN=${a} -DID=${id} -DOUT_H=${h} -DOUT_C=${c} -P ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      DEPENDS ${a} ${CMAKE_SOURCE_DIR}/cmake/embed_one.cmake
      VERBATIM)
    list(APPEND generated ${c})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()
