# Every library comes from Debian's packages (scripts/deps.sh lists them);
# the Windows build's, from the folder scripts/windows-deps.sh builds.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/deps_windows.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

# libcurl: the companion's own static build of it when scripts/build-curl.sh
# made one (HTTP and HTTPS only; see there for why), else Debian's.
set(MORROW_CURL_ROOT "" CACHE PATH
    "Folder of the static libcurl that scripts/build-curl.sh builds; empty for Debian's")
if(DEFINED ENV{MORROW_CURL_ROOT})
  set(MORROW_CURL_ROOT "$ENV{MORROW_CURL_ROOT}" CACHE PATH "" FORCE)
endif()
if(MORROW_CURL_ROOT)
  if(NOT EXISTS "${MORROW_CURL_ROOT}/lib/libcurl.a")
    message(FATAL_ERROR "MORROW_CURL_ROOT=${MORROW_CURL_ROOT} holds no lib/libcurl.a")
  endif()
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${MORROW_CURL_ROOT}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${MORROW_CURL_ROOT}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "PkgConfig::NGHTTP2;OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
else()
  find_package(CURL REQUIRED)
endif()
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
if(MORROW_TESTS AND NOT MORROW_FUZZ)
  find_package(GTest REQUIRED)
endif()
if((MORROW_TESTS OR MORROW_DEVREALM) AND NOT MORROW_FUZZ)
  # The tests' real peers and the development realm speak gRPC and protobuf
  # (never the companion itself).
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
endif()
