# Makes the installer OUT from the programs and files given by make-installer.cmake (which the
# build writes), signing the programs, the uninstaller and the installer when a certificate and
# key are given. The staging folder is OUT.files, so that makes of other OUTs run beside it.
cmake_policy(VERSION 3.25)
set(_work "${OUT}.files")
file(REMOVE_RECURSE "${_work}")
file(MAKE_DIRECTORY "${_work}/files")
file(REMOVE "${OUT}")

set(_sign_command)
if(VOSKELIN_SIGN_CERT OR VOSKELIN_SIGN_KEY)
  if(NOT VOSKELIN_SIGN_CERT OR NOT VOSKELIN_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both VOSKELIN_SIGN_CERT and VOSKELIN_SIGN_KEY")
  endif()
  if(NOT OSSLSIGNCODE)
    message(FATAL_ERROR "Signing needs osslsigncode (Debian's osslsigncode; scripts/setup installs it)")
  endif()
  # The roots a signature is checked against: the system's, and the certificate itself for one
  # that signed itself (a test certificate).
  file(READ "${SYSTEM_ROOTS}" _roots)
  file(READ "${VOSKELIN_SIGN_CERT}" _own)
  file(WRITE "${_work}/trust.pem" "${_roots}\n${_own}\n")
  set(_sign_command "${CMAKE_COMMAND}" "-DCERT=${VOSKELIN_SIGN_CERT}" "-DKEY=${VOSKELIN_SIGN_KEY}"
                    "-DPASSWORD_FILE=${VOSKELIN_SIGN_PASSWORD_FILE}" "-DTRUST=${_work}/trust.pem"
                    "-DOSSLSIGNCODE=${OSSLSIGNCODE}" "-DSIGN_SCRIPT=${CMAKE_CURRENT_LIST_DIR}/sign.cmake")
endif()

# The launcher's files; its own programs without their debugging sections and symbols, and signed.
set(_install "!macro INSTALL_FILES\n")
set(_remove "!macro REMOVE_FILES\n")
foreach(_file IN LISTS PROGRAMS FILES)
  get_filename_component(_name "${_file}" NAME)
  file(COPY_FILE "${_file}" "${_work}/files/${_name}")
  if(_file IN_LIST PROGRAMS)
    execute_process(COMMAND "${STRIP}" --strip-all "${_work}/files/${_name}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
  if(_sign_command AND _file IN_LIST PROGRAMS)
    execute_process(COMMAND ${_sign_command} "-DFILE=${_work}/files/${_name}" -P "${CMAKE_CURRENT_LIST_DIR}/sign.cmake"
                    RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Signing ${_name} failed")
    endif()
  endif()
  string(APPEND _install "  File \"${_work}/files/${_name}\"\n")
  string(APPEND _remove "  Delete \"$INSTDIR\\${_name}\"\n")
endforeach()

# The licence notices: the launcher's own, then those of the libraries linked into it.
set(_notices "")
foreach(_source IN LISTS NOTICES)
  file(READ "${_source}" _text)
  string(APPEND _notices "${_text}\n\n")
endforeach()
file(WRITE "${_work}/files/notices.txt" "${_notices}")
string(APPEND _install "  File \"${_work}/files/notices.txt\"\n!macroend\n")
string(APPEND _remove "  Delete \"$INSTDIR\\notices.txt\"\n!macroend\n")
file(WRITE "${_work}/files.nsh" "${_install}${_remove}")

string(REGEX MATCHALL "[0-9]+" _parts "${VERSION}")
list(LENGTH _parts _count)
set(_version4 "${VERSION}")
if(_count EQUAL 3)
  string(APPEND _version4 ".0")
endif()
set(_defines "-DVERSION=${VERSION}" "-DVERSION4=${_version4}" "-DAPP_ID=${APP_ID}" "-DPUBLISHER=${PUBLISHER}"
             "-DFILES=${_work}/files.nsh" "-DSHORTCUT=${SHORTCUT}" "-DICON=${ICON}" "-DOUT=${OUT}")
if(_sign_command)
  # makensis runs this through the shell with the uninstaller's path for %1.
  set(_shell "")
  foreach(_word IN LISTS _sign_command)
    string(APPEND _shell "\"${_word}\" ")
  endforeach()
  list(APPEND _defines "-DSIGN=${_shell}\"-DFILE=%1\" -P \"${CMAKE_CURRENT_LIST_DIR}/sign.cmake\"")
endif()
execute_process(COMMAND "${MAKENSIS}" -V2 -INPUTCHARSET UTF8 ${_defines} "${NSIS_SCRIPT}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "makensis failed:\n${_out}")
endif()
if(_sign_command)
  execute_process(COMMAND ${_sign_command} "-DFILE=${OUT}" -P "${CMAKE_CURRENT_LIST_DIR}/sign.cmake" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE "${OUT}")
    message(FATAL_ERROR "Signing the installer failed")
  endif()
endif()
