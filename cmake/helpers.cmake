# morrow_library(name SOURCES ... [DEPS ...] [PCH ...])
#   A static library for one folder of src/, named morrow_<name>, with src/ on
#   its include path.
function(morrow_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(morrow_${name} STATIC ${ARG_SOURCES})
  target_include_directories(morrow_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(morrow_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(morrow_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# morrow_test(name SOURCES ... [DEPS ...] [PCH ...] [LABELS ...])
#   A GoogleTest executable registered with CTest as one test.
function(morrow_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;PCH;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# morrow_proto_library(name PROTO file.proto [GRPC])
#   A static library of the C++ code that protoc makes from one .proto file,
#   with gRPC's service code when GRPC is given; the generated headers are on
#   its public include path. Only tests and test tools use these.
function(morrow_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "PROTO" "" ${ARGN})
  get_filename_component(proto ${ARG_PROTO} ABSOLUTE)
  get_filename_component(stem ${proto} NAME_WE)
  get_filename_component(dir ${proto} DIRECTORY)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(sources ${gen}/${stem}.pb.cc)
  set(outputs ${gen}/${stem}.pb.cc ${gen}/${stem}.pb.h)
  set(flags --cpp_out=${gen})
  set(deps protobuf::libprotobuf)
  if(ARG_GRPC)
    list(APPEND sources ${gen}/${stem}.grpc.pb.cc)
    list(APPEND outputs ${gen}/${stem}.grpc.pb.cc ${gen}/${stem}.grpc.pb.h)
    list(APPEND flags --grpc_out=${gen} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    set(deps gRPC::grpc++ protobuf::libprotobuf)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc --proto_path=${dir} ${flags} ${proto}
    DEPENDS ${proto}
    COMMENT "Generating C++ from ${stem}.proto")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${gen})
  target_link_libraries(${name} PUBLIC ${deps})
  # Generated code: its warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -w)
endfunction()
