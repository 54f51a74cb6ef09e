# Every source of the library, compiled with a flag that core/config.h
# refuses, must stop at config.h's #error: each one includes the header
# itself, so that arithmetic added to any of them later is compiled only
# under the premises of the bit-exact results.
#
#   cmake -DCOMPILER=... -DFLAGS="..." -DINCLUDES="a;b" -DROOT=... -P refused_everywhere.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(include_flags)
foreach(dir IN LISTS INCLUDES)
  list(APPEND include_flags "-I${dir}")
endforeach()
file(GLOB sources ${ROOT}/core/*.cpp ${ROOT}/binding/*.cpp ${ROOT}/access/*.cpp ${ROOT}/diagnostics/*.cpp)
set(compiled)
foreach(source IN LISTS sources)
  file(STRINGS ${source} direct REGEX "^#include \"config.h\"")
  execute_process(COMMAND ${COMPILER} ${flags} -std=c++17 -ffast-math -fsyntax-only ${include_flags} ${source}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT direct OR result EQUAL 0 OR NOT err MATCHES "#error[^\n]*-ffast-math or -Ofast")
    file(RELATIVE_PATH name ${ROOT} ${source})
    list(APPEND compiled ${name})
  endif()
endforeach()
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no library sources found below ${ROOT}")
endif()
if(compiled)
  list(JOIN compiled ", " names)
  message(FATAL_ERROR "not refused by core/config.h (or not including it directly): ${names}")
endif()
message(STATUS "${count} library sources stop at core/config.h under -ffast-math")
