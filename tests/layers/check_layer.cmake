# Compiles one small source file with the include folders of one library
# layer and checks the outcome: a header of a layer the layer may not use
# must not be found; a header it may use must compile.
#   -DCXX=<compiler> -DINCLUDES=<dir|dir|...> -DTEMPLATE=<probe_layer.cpp.in>
#   -DSOURCE=<probe file to write> -DHEADER=<probed header> -DEXPECT=ok|hidden
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(args -std=c++20 -fsyntax-only)
foreach(d ${dirs})
  list(APPEND args "-I${d}")
endforeach()
configure_file(${TEMPLATE} ${SOURCE} @ONLY)
execute_process(COMMAND ${CXX} ${args} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(EXPECT STREQUAL "ok")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile in this layer:\n${err}")
  endif()
  message(STATUS "${HEADER}: compiles")
else()
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} was reachable: the layer's include folders leak")
  endif()
  # Only "not found" proves the rule; any other error would hide a broken probe.
  string(FIND "${err}" "${HEADER}: No such file or directory" gcc_hit)
  string(FIND "${err}" "'${HEADER}' file not found" clang_hit)
  if(gcc_hit EQUAL -1 AND clang_hit EQUAL -1)
    message(FATAL_ERROR "compile failed for another reason than the missing ${HEADER}:\n${err}")
  endif()
  message(STATUS "${HEADER}: refused as expected\n${err}")
endif()
