# Files carried inside the program.
#
# morrow_embed_files(target OUTPUT name.cc BASE dir FILES a b ...)
#   Generates name.cc, which defines morrow::companion::webFiles() (see
#   src/companion/web_files.h) over the listed files of `dir`, and adds it
#   to `target`. The source is rebuilt whenever one of the files changes;
#   nothing is read from disk at run time.
#
# Run as a script (cmake -P) it does the generating:
#   cmake -DOUTPUT=... -DBASE=... -DFILES="a|b" -P embed.cmake
set(_morrow_embed_script ${CMAKE_CURRENT_LIST_FILE})

function(morrow_embed_files target)
  cmake_parse_arguments(ARG "" "OUTPUT;BASE" "FILES" ${ARGN})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT})
  set(_deps)
  foreach(f ${ARG_FILES})
    list(APPEND _deps ${ARG_BASE}/${f})
  endforeach()
  # A list cannot cross the command line whole: "|" stands for ";".
  string(REPLACE ";" "|" _list "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_out} -DBASE=${ARG_BASE} "-DFILES=${_list}"
            -P ${_morrow_embed_script}
    DEPENDS ${_deps} ${_morrow_embed_script}
    COMMENT "Embedding ${ARG_OUTPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()

# The Content-Type a file is served with, by its extension.
function(_morrow_content_type name out)
  string(REGEX MATCH "\\.[^.]+$" ext "${name}")
  string(TOLOWER "${ext}" ext)
  set(utf8 "; charset=utf-8")
  if(ext STREQUAL ".html")
    set(type "text/html${utf8}")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript${utf8}")
  elseif(ext STREQUAL ".css")
    set(type "text/css${utf8}")
  elseif(ext STREQUAL ".txt")
    set(type "text/plain${utf8}")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".ttf")
    set(type "font/ttf")
  elseif(ext STREQUAL ".otf")
    set(type "font/otf")
  else()
    message(FATAL_ERROR "embed: no content type for ${name}")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND OUTPUT)
  string(REPLACE "|" ";" FILES "${FILES}")
  set(src "// Generated from ${BASE} by cmake/embed.cmake; do not edit.\n")
  string(APPEND src "#include \"companion/web_files.h\"\n\nnamespace morrow::companion {\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(f ${FILES})
    file(READ ${BASE}/${f} hex HEX)
    file(SIZE ${BASE}/${f} size)
    # Sixteen bytes a line, each as 0xNN.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 line)
    string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
    if(size EQUAL 0)
      set(bytes "0")
    endif()
    string(APPEND src "// ${f}\nconst unsigned char kFile${i}[] = {\n  ${bytes}};\n\n")
    _morrow_content_type(${f} type)
    string(APPEND table "    {\"${f}\", {reinterpret_cast<const char*>(kFile${i}), ${size}}, \"${type}\"},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND src "}  // namespace\n\nstd::span<const WebFile> webFiles() {\n")
  string(APPEND src "  static const WebFile files[] = {\n${table}  };\n  return files;\n}\n\n")
  string(APPEND src "}  // namespace morrow::companion\n")
  # Rewritten only when it changes, so an unchanged page compiles nothing.
  if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
    if(old STREQUAL src)
      return()
    endif()
  endif()
  file(WRITE ${OUTPUT} "${src}")
endif()
