# A build with tests trusts an update-manifest key pair of its own, made here
# once in the build folder and never committed, so that the end-to-end tests
# can publish manifests that the built program accepts. The placeholder key
# counts as unset; a key chosen on the command line is kept (the tests that
# need the private key then say so and skip).
#
# Sets MORROW_TEST_MANIFEST_KEY_FILE: the private key (PEM), or empty.
set(MORROW_TEST_MANIFEST_KEY_FILE "")
if(NOT MORROW_TESTS OR MORROW_FUZZ)
  return()
endif()

find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/test-keys)
set(_pem ${_dir}/manifest-key.pem)
if(MORROW_MANIFEST_KEY STREQUAL _placeholder_manifest_key AND NOT EXISTS ${_pem})
  file(MAKE_DIRECTORY ${_dir})
  execute_process(COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${_pem}
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(_rc)
    message(FATAL_ERROR "making the test manifest key: ${_err}")
  endif()
  file(CHMOD ${_pem} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(NOT EXISTS ${_pem})
  return()
endif()

# The public key as DER is a fixed 12-byte prefix and the 32 key bytes; 12
# bytes being 16 base64 digits, the key's own base64 is what follows them.
execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -in ${_pem} -pubout -outform DER -out ${_dir}/manifest-key.der
                RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc)
  execute_process(COMMAND ${OPENSSL_PROGRAM} base64 -A -in ${_dir}/manifest-key.der
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _b64 ERROR_VARIABLE _err
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(_rc OR NOT _b64 MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$")
  message(FATAL_ERROR "reading the test manifest key ${_pem}: ${_err}${_b64}")
endif()
string(SUBSTRING "${_b64}" 16 -1 _public)
if(MORROW_MANIFEST_KEY STREQUAL _placeholder_manifest_key OR MORROW_MANIFEST_KEY STREQUAL _public)
  set(MORROW_MANIFEST_KEY "${_public}" CACHE STRING "base64 Ed25519 public key that checks update manifests" FORCE)
  set(MORROW_TEST_MANIFEST_KEY_FILE ${_pem})
endif()
