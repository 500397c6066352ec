# Build settings: chosen at configure time; src/build_config writes them into
# one generated header (build_config.h, namespace morrow::build).
set(MORROW_VERSION "2.0.1" CACHE STRING "companion release (\"dev\" marks a development build)")
set(MORROW_BUILD_TAG "morrow-companion/2.0.1" CACHE STRING "build tag logged at start")
set(MORROW_SITE "https://account.morrow.example" CACHE STRING "default account-site origin")
set(MORROW_SITE_HOST "account.morrow.example" CACHE STRING "host name of the default account site, used in error texts")
set(MORROW_LOGIN "login.morrow.example:443" CACHE STRING "default login service host:port")
set(_placeholder_manifest_key "gh1zGEK7sSuTqSFzLSToZmqMP3xECG7fnN8Fb489c3Y=")
set(MORROW_MANIFEST_KEY "${_placeholder_manifest_key}" CACHE STRING "base64 Ed25519 public key that checks update manifests")
include(${CMAKE_CURRENT_LIST_DIR}/test_manifest_key.cmake)
set(MORROW_SEAL_ENTROPY "MorrowCompanionSeal01" CACHE STRING "21-byte data-protection entropy text")
set(MORROW_METADATA_WORD "morrow" CACHE STRING "metadata word of the game's launch data")
set(MORROW_ANTICHEAT_PRODUCT "oru-morrow" CACHE STRING "anti-cheat product identifier in the launch data")
set(MORROW_ANTICHEAT_SANDBOX "morrow-live" CACHE STRING "anti-cheat sandbox identifier in the launch data")

string(LENGTH "${MORROW_SEAL_ENTROPY}" _entropy_len)
if(NOT _entropy_len EQUAL 21)
  message(FATAL_ERROR "MORROW_SEAL_ENTROPY must be 21 bytes, got ${_entropy_len}")
endif()

