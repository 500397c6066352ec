# The Windows build's libraries: static archives in the folder that
# scripts/windows-deps.sh filled (MORROW_WINDOWS_DEPS, set by the toolchain
# file), as the imported targets the Linux build gets from its packages.
set(_deps ${MORROW_WINDOWS_DEPS})
# Static archives only, never a DLL's import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(Threads REQUIRED)

function(_morrow_import name file)
  cmake_parse_arguments(ARG "" "" "LINK;DEFS" ${ARGN})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION ${_deps}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}"
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFS}")
endfunction()

function(_morrow_headers name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
                                           INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

_morrow_import(ZLIB::ZLIB libz.a)
_morrow_import(OpenSSL::Crypto libcrypto.a LINK ws2_32 crypt32 user32 advapi32 bcrypt)
_morrow_import(OpenSSL::SSL libssl.a LINK OpenSSL::Crypto)
_morrow_import(PkgConfig::NGHTTP2 libnghttp2.a DEFS NGHTTP2_STATICLIB)
_morrow_import(CURL::libcurl libcurl.a DEFS CURL_STATICLIB
  LINK PkgConfig::NGHTTP2 OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 gdi32 advapi32 bcrypt)
_morrow_headers(Boost::headers BOOST_ALL_NO_LIB)
# Asio's sockets on Windows: Winsock and its accept extensions.
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
_morrow_headers(fmt::fmt FMT_HEADER_ONLY)
_morrow_headers(nlohmann_json::nlohmann_json)
set(OPENSSL_VERSION 3)

if(MORROW_TESTS)
  find_package(GTest CONFIG REQUIRED PATHS ${_deps} NO_DEFAULT_PATH)
endif()

# Every unit is built for Windows 10 and later, with the wide-character
# system calls.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
