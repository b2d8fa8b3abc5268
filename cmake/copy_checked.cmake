# cmake -DSOURCE=FILE -DSHA256=DIGEST -DDESTINATION=FILE -P copy_checked.cmake: copies a file that
# comes from outside the project only when it is the one expected.
file(SHA256 "${SOURCE}" _actual)
if(NOT _actual STREQUAL SHA256)
  message(FATAL_ERROR "${SOURCE}: SHA-256 ${_actual}, expected ${SHA256}")
endif()
file(COPY_FILE "${SOURCE}" "${DESTINATION}" ONLY_IF_DIFFERENT)
