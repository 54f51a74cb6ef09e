# The shipped DLL as the Windows loader sees it, read with MinGW's objdump:
#
#   cmake -DDLL=<quorvel64.dll> -DDEF=<core/quorvel.def> -DHEADER=<core/quorvel.h>
#         -DMAP=<core/exports.map> -DOBJDUMP=<objdump> -DPOINTER_SIZE=<8|4>
#         [-DOBJECTS=<the DLL's own object files, separated by |>]
#         -P pe_exports.cmake
#
# Passes when
#  - the header declares the exports in the byte order of their UTF-8 names,
#    and the .def and the Linux version script name the same ones, the .def
#    numbering them 1, 2, ... in that order;
#  - the DLL is a PE file of the right width whose export table holds
#    exactly those names, undecorated, under those numbers (ordinal base 1);
#  - it imports from KERNEL32.dll and msvcrt.dll and from nothing else, and
#    none of the functions that would flush standard output, change its mode
#    or the console's code page, or print through msvcrt.dll's own printf
#    (which prints NaN and infinity unlike glibc);
#  - none of the library's own object files brings writable data or
#    anything that the loader or the C runtime start-up would run (static
#    constructors and destructors, TLS callbacks, CRT initialiser tables).
cmake_minimum_required(VERSION 3.21)
foreach(v DLL DEF HEADER MAP OBJDUMP POINTER_SIZE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "-D${v}=... missing")
  endif()
endforeach()

set(failures "")
macro(fail text)
  string(APPEND failures "${text}\n")
endmacro()

# Without ENCODING UTF-8, file(STRINGS) drops every non-ASCII byte.
file(STRINGS "${HEADER}" header_lines ENCODING UTF-8 REGEX "^QUORVEL_API ")
set(header_names "")
foreach(l IN LISTS header_lines)
  if(l MATCHES "^QUORVEL_API [^(]*[ *]([^ *(]+)\\(")
    list(APPEND header_names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(LENGTH header_names count)
if(NOT count EQUAL 15)
  fail("core/quorvel.h declares ${count} exports, want 15: [${header_names}]")
endif()
set(sorted ${header_names})
list(SORT sorted COMPARE STRING) # byte order, as std::string compares
if(NOT sorted STREQUAL header_names)
  fail("core/quorvel.h: the exports are not in the byte order of their names:\n  [${header_names}]\n  want [${sorted}]")
endif()

file(STRINGS "${MAP}" map_lines ENCODING UTF-8 REGEX "^[ \t]*\"[^\"]+\";")
set(map_names "")
foreach(l IN LISTS map_lines)
  string(REGEX MATCH "\"([^\"]+)\"" _ "${l}")
  list(APPEND map_names "${CMAKE_MATCH_1}")
endforeach()
list(SORT map_names COMPARE STRING)
if(NOT map_names STREQUAL sorted)
  fail("core/exports.map names [${map_names}], the header [${sorted}]")
endif()

# The .def: "name" @number, one per line; nothing else may be exported.
file(STRINGS "${DEF}" def_lines ENCODING UTF-8)
set(def_entries "")
set(in_exports FALSE)
foreach(l IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" l "${l}")
  string(STRIP "${l}" l)
  if(l STREQUAL "")
    continue()
  elseif(l STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND l MATCHES "^\"([^\"]+)\"[ \t]+@([0-9]+)$")
    list(APPEND def_entries "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  else()
    fail("${DEF}: unexpected line: ${l}")
  endif()
endforeach()
set(want_entries "")
set(number 1)
foreach(name IN LISTS header_names)
  list(APPEND want_entries "${number}=${name}")
  math(EXPR number "${number} + 1")
endforeach()
if(NOT def_entries STREQUAL want_entries)
  fail("${DEF} gives [${def_entries}]\n  want [${want_entries}]")
endif()

# The DLL.  objdump lists the name table as "[index] name" with the export
# number = index + ordinal base.
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${err}")
endif()
if(POINTER_SIZE EQUAL 8)
  set(format "pei-x86-64")
else()
  set(format "pei-i386")
endif()
if(NOT dump MATCHES "file format ${format}\n")
  string(REGEX MATCH "file format [^\n]*" got "${dump}")
  fail("${DLL}: ${got}, want ${format}")
endif()
if(NOT dump MATCHES "Characteristics [^\n]*\n([^\n]*\n)*[ \t]*DLL\n")
  fail("${DLL} is not marked as a DLL")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
string(REPLACE "DLL Name: " "" imports "${imports}")
if(NOT imports STREQUAL "KERNEL32.dll;msvcrt.dll")
  fail("${DLL} imports from [${imports}], want [KERNEL32.dll;msvcrt.dll]")
endif()

# Imported functions: "<hint-table rva> <hint> <name>" rows of the import tables.
string(REGEX MATCH "The Import Tables[^\n]*\n.*The Export Tables" import_part "${dump}")
if(NOT import_part)
  string(REGEX MATCH "The Import Tables[^\n]*\n.*" import_part "${dump}")
endif()
string(REGEX MATCHALL "\n\t[0-9a-f]+\t +[0-9]+  [^\n]+" import_rows "${import_part}")
set(imported "")
foreach(r IN LISTS import_rows)
  string(REGEX MATCH "[0-9]+  ([^\n]+)$" _ "${r}")
  list(APPEND imported "${CMAKE_MATCH_1}")
endforeach()
list(LENGTH imported imported_count)
if(imported_count LESS 5)
  fail("${DLL}: read only ${imported_count} imported functions: [${imported}]")
endif()
foreach(banned fflush _flushall _commit FlushFileBuffers _setmode SetConsoleOutputCP SetConsoleCP
               printf vprintf puts _cprintf)
  if(banned IN_LIST imported)
    fail("${DLL} imports ${banned}")
  endif()
endforeach()

if(NOT dump MATCHES "Ordinal Base[ \t]+([0-9]+)")
  fail("${DLL} has no export table")
else()
  set(base "${CMAKE_MATCH_1}")
  if(NOT base EQUAL 1)
    fail("${DLL}: ordinal base ${base}, want 1")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
  set(dll_entries "")
  foreach(r IN LISTS rows)
    string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${r}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND dll_entries "${ordinal}=${CMAKE_MATCH_2}")
  endforeach()
  if(NOT dll_entries STREQUAL want_entries)
    fail("${DLL} exports [${dll_entries}]\n  want [${want_entries}]")
  endif()
  # Every number in the address table is named: no export by number alone.
  string(REGEX MATCH "Export Address Table -- Ordinal Base [0-9]+\n([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*" addresses "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] \\+base" slots "${addresses}")
  list(LENGTH slots slot_count)
  if(NOT slot_count EQUAL 15)
    fail("${DLL}: ${slot_count} entries in the export address table, want 15")
  endif()
endif()

if(DEFINED OBJECTS)
  string(REPLACE "|" ";" objects "${OBJECTS}")
  foreach(obj IN LISTS objects)
    execute_process(COMMAND "${OBJDUMP}" -h "${obj}" OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      fail("${OBJDUMP} -h ${obj} failed")
      continue()
    endif()
    string(REGEX MATCHALL "\n +[0-9]+ [^ ]+ +[0-9a-f]+" rows "${sections}")
    foreach(r IN LISTS rows)
      string(REGEX MATCH "[0-9]+ ([^ ]+) +([0-9a-f]+)" _ "${r}")
      set(section "${CMAKE_MATCH_1}")
      set(size "${CMAKE_MATCH_2}")
      if(section MATCHES "^\\.(data|bss)" AND NOT size MATCHES "^0+$")
        fail("${obj}: ${section} holds 0x${size} bytes of writable data")
      elseif(section MATCHES "^\\.(ctors|dtors|tls|CRT)")
        fail("${obj}: section ${section} runs or keeps something at load time")
      endif()
    endforeach()
  endforeach()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${DLL}: the fifteen exports numbered 1 to 15; imports ${imports}")
