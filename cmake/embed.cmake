# voskelin_embed(TARGET NAME BASES FILES...): compiles the files into TARGET as the table
# vk::NAME of {name, bytes} (main/embedded.h), looked up by the path relative to the first of
# BASES (a list of folders) that holds the file.
function(voskelin_embed target name bases)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  set(script "${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake")
  set(files "")
  foreach(file IN LISTS ARGN)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
  endforeach()
  # The lists travel as one argument each with "|" between the entries; VERBATIM keeps the
  # shell from reading anything in them.
  list(JOIN files "|" joined)
  list(JOIN bases "|" joined_bases)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DNAME=${name}" "-DBASES=${joined_bases}" "-DFILES=${joined}"
            -P "${script}"
    DEPENDS ${files} "${script}"
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
