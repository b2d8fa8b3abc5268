# voskelin_embed(TARGET NAME BASE FILES...): compiles the files into TARGET as the table
# vk::NAME of {name, bytes} (main/embedded.h), looked up by the path relative to BASE.
function(voskelin_embed target name base)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  set(script "${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake")
  set(files "")
  foreach(file IN LISTS ARGN)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
  endforeach()
  # The list travels as one argument with "|" between the files; VERBATIM keeps the shell
  # from reading anything in it.
  list(JOIN files "|" joined)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DNAME=${name}" "-DBASE=${base}" "-DFILES=${joined}"
            -P "${script}"
    DEPENDS ${files} "${script}"
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
