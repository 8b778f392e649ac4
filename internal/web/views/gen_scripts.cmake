# cmake -DSCRIPTS=name=file,... -DOUT=file -P gen_scripts.cmake
# Writes each browser script as a constant `kNameScript` holding the file
# as it is, so the pages write the very code that `node --check` reads.
string(REPLACE "," ";" scripts "${SCRIPTS}")
set(content "// Generated from the page scripts by gen_scripts.cmake; do not edit.\n#pragma once\n")
foreach(pair IN LISTS scripts)
  string(REGEX MATCH "^[^=]+" name "${pair}")
  string(REGEX REPLACE "^[^=]*=" "" file "${pair}")
  file(READ ${file} code)
  if(code MATCHES "\\)js\"")
    message(FATAL_ERROR "${file} holds the raw string's end marker")
  endif()
  string(APPEND content "inline constexpr char k${name}Script[] = R\"js(${code})js\";\n")
endforeach()
file(WRITE ${OUT} "${content}")
