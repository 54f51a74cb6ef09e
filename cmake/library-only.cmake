# cmake -DSOURCE=<checkout> -DPRESET=<x-lib> -DCONTROL=<plain preset>
#       -DLIBRARY=<target> -DFILE=<file name> -DWORK=<folder> -P library-only.cmake
#
# Configures and builds the library-only preset PRESET in WORK with every
# package the checkout's build files look for made unfindable and no
# GoogleTest sources: it must configure, have the deliverable LIBRARY as its
# only target (CMake's file API says which it has) and build FILE.  The
# plain preset CONTROL, configured the same way, must fail: else the hiding
# hides nothing and the first half proves nothing.
foreach(var SOURCE PRESET CONTROL LIBRARY FILE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "library-only.cmake: -D${var}= is missing")
  endif()
endforeach()

# Every package named by a find_package() of the checkout's build files,
# read from them, so that one added later is hidden too.
file(GLOB build_files LIST_DIRECTORIES false RELATIVE ${SOURCE}
  ${SOURCE}/CMakeLists.txt ${SOURCE}/*/CMakeLists.txt ${SOURCE}/*/*/CMakeLists.txt
  ${SOURCE}/*/*/*/CMakeLists.txt ${SOURCE}/cmake/*.cmake)
list(FILTER build_files EXCLUDE REGEX "^build/")
set(hidden -DQUORVEL_GTEST_SOURCE=${WORK}/no-googletest)
set(packages)
foreach(build_file IN LISTS build_files)
  file(STRINGS ${SOURCE}/${build_file} calls REGEX "find_package\\([A-Za-z0-9_]+")
  foreach(call IN LISTS calls)
    string(REGEX MATCH "find_package\\(([A-Za-z0-9_]+)" _ "${call}")
    list(APPEND packages ${CMAKE_MATCH_1})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES packages)
if(NOT packages)
  message(FATAL_ERROR "no find_package() found in the build files of ${SOURCE}")
endif()
foreach(package IN LISTS packages ITEMS GTest)
  list(APPEND hidden -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
endforeach()

file(REMOVE_RECURSE ${WORK})
set(tree ${WORK}/${PRESET})
file(WRITE ${tree}/.cmake/api/v1/query/codemodel-v2 "")
execute_process(COMMAND ${CMAKE_COMMAND} --preset ${PRESET} -B ${tree} ${hidden}
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PRESET} does not configure without ${packages}:\n${out}")
endif()

file(GLOB index ${tree}/.cmake/api/v1/reply/index-*.json)
file(READ "${index}" text)
string(JSON model GET "${text}" reply codemodel-v2 jsonFile)
file(READ ${tree}/.cmake/api/v1/reply/${model} text)
string(JSON count LENGTH "${text}" configurations 0 targets)
set(targets)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${text}" configurations 0 targets ${i} name)
  list(APPEND targets ${name})
endforeach()
if(NOT targets STREQUAL LIBRARY)
  message(FATAL_ERROR "${PRESET} has the targets '${targets}', not the deliverable ${LIBRARY} alone")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} -j 4
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PRESET} does not build:\n${out}")
endif()
if(NOT EXISTS ${tree}/${FILE})
  message(FATAL_ERROR "${PRESET} built no ${tree}/${FILE}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --preset ${CONTROL} -B ${WORK}/${CONTROL} ${hidden}
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "${CONTROL} configures with ${packages} hidden too: the check hides nothing")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "${PRESET}: ${FILE} alone, without ${packages}")
