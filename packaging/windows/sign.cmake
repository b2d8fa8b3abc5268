# Signs FILE in place with an Authenticode signature without a timestamp, then checks it:
#   cmake -DFILE=… -DCERT=… -DKEY=… -DTRUST=… -DOSSLSIGNCODE=… [-DPASSWORD_FILE=…] -P sign.cmake
# TRUST is the PEM file of the certificates the check accepts as roots.
cmake_policy(VERSION 3.25)
set(_pass)
if(PASSWORD_FILE)
  set(_pass -readpass "${PASSWORD_FILE}")
endif()
file(REMOVE "${FILE}.signed")
execute_process(COMMAND "${OSSLSIGNCODE}" sign -certs "${CERT}" -key "${KEY}" ${_pass} -h sha256
                        -n "Воскелин" -in "${FILE}" -out "${FILE}.signed"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  file(REMOVE "${FILE}.signed")
  message(FATAL_ERROR "Signing ${FILE} failed:\n${_out}")
endif()
file(RENAME "${FILE}.signed" "${FILE}")
# The check fetches nothing (no revocation lists): the build stays offline.
execute_process(COMMAND "${OSSLSIGNCODE}" verify -ignore-cdp -CAfile "${TRUST}" -in "${FILE}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "The signature of ${FILE} does not verify:\n${_out}")
endif()
