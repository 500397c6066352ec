# Every library comes from Debian's packages (scripts/deps.sh lists them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
if(MORROW_TESTS AND NOT MORROW_FUZZ)
  find_package(GTest REQUIRED)
endif()
if((MORROW_TESTS OR MORROW_DEVREALM) AND NOT MORROW_FUZZ)
  # The tests' real peers and the development realm speak gRPC and protobuf
  # (never the companion itself).
  find_package(Protobuf REQUIRED)
  find_package(gRPC CONFIG REQUIRED)
endif()
