# A report line's values must be of the kinds its format's conversions
# take (int for %d, double for %f, as many as there are): output.h checks
# them when compiling, where printf's own check cannot see the format.
# Each wrong call below must stop at that check; the right one, the
# control, must compile.
#
#   cmake -DCOMPILER=... -DFLAGS="..." -DINCLUDES="a;b" -DWORK=dir -P report_kinds.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(include_flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()

# name | the values after the Report, for the binding's line (%d %f %d %d)
set(cases
  "right|1, 2.0, 3, 4"
  "float for %f|1, 2.0f, 3, 4"
  "double for %d|1.0, 2.0, 3, 4"
  "64-bit integer for %d|1, 2.0, 3LL, 4"
  "a value short|1, 2.0, 3"
  "a value over|1, 2.0, 3, 4, 5")
set(wrong)
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 values)
  set(source ${WORK}/report_kinds.cpp)
  file(WRITE ${source} "#include \"messages.h\"\n#include \"output.h\"\n"
       "void line(quorvel::Report& r) { quorvel::reportLine<quorvel::msg::kBindLine>(r, ${values}); }\n")
  execute_process(COMMAND ${COMPILER} ${flags} -std=c++17 -fsyntax-only ${include_flags} ${source}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(name STREQUAL "right")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the right values do not compile:\n${err}")
    endif()
  elseif(result EQUAL 0 OR NOT err MATCHES "a value of another kind than its conversion")
    list(APPEND wrong "${name}")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong ", " names)
  message(FATAL_ERROR "not refused when compiling: ${names}")
endif()
message(STATUS "every wrong kind of value is refused when compiling")
