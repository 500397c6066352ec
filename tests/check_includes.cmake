cmake_minimum_required(VERSION 3.25)
# Checks that every module of src/ includes only the modules below it:
#   cmake -DSRC=<src folder> -P check_includes.cmake
# A quoted include "module/file.h" names the module it reaches into; the
# generated "build_config.h" belongs to the program alone.

# Each module and the modules it may include (itself always allowed).
set(allowed_core "")
set(allowed_platform core)
set(allowed_updates core platform)
set(allowed_dbcpatch core platform)
set(allowed_tether core)
set(allowed_launcher core platform tether)
set(allowed_relay core platform)
set(modules core platform updates dbcpatch tether launcher relay)

set(failures "")
foreach(module ${modules})
  file(GLOB_RECURSE files ${SRC}/${module}/*.h ${SRC}/${module}/*.cc)
  foreach(path ${files})
    file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" target "${line}")
      file(RELATIVE_PATH shown ${SRC} ${path})
      if(target STREQUAL "build_config.h")
        list(APPEND failures "${shown}: includes build_config.h, which only the program may use")
        continue()
      endif()
      if(NOT target MATCHES "/")
        continue()  # a file beside it
      endif()
      string(REGEX REPLACE "/.*$" "" reached "${target}")
      if(reached STREQUAL module)
        continue()
      endif()
      if(NOT reached IN_LIST allowed_${module})
        list(APPEND failures "${shown}: includes \"${target}\"; ${module} may include only ${module} ${allowed_${module}}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "include direction broken:\n${text}")
endif()
message(STATUS "include directions hold for: ${modules}")
