# The include folders of a layer are its whole view: a source of the library
# must not reach around them with a path ("../core/zq_priv.h" or
# "core/zq_priv.h"). -DSRC=<src folder>
file(GLOB_RECURSE files ${SRC}/*.h ${SRC}/*.cpp ${SRC}/*.c)
set(bad "")
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]*/")
  foreach(l ${lines})
    string(APPEND bad "${f}: ${l}\n")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes with a path in the library's sources:\n${bad}")
endif()
