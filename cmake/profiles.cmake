# The host profiles of core/profiles/list.txt, read once for the whole
# build: the top folder picks this tree's profile from them, the real-host
# tests find the other profiles' files by them.  tools/profiles.py reads the
# same list for the scripts (its header says what each column means).
#
# After include(), in the including scope:
#   QUORVEL_PROFILES                      every profile's name, in the list's order
#   QUORVEL_PROFILE_<name>_TABLE          its table, "default" for the default profile
#   QUORVEL_PROFILE_<name>_SUFFIX         its presets' suffix ("-host43", "" for the default)
#   QUORVEL_PROFILE_<name>_LINUX          the widths of its Linux files (a list: 64;32)
#   QUORVEL_PROFILE_<name>_WINDOWS        the widths of its Windows files (a list, maybe empty)
#   QUORVEL_PROFILE_<name>_RELEASE        the host release that runs it, "-" for none

function(_quorvel_read_profiles)
  set(path ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../core/profiles/list.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(STRINGS ${path} lines)
  set(names)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields count)
    if(NOT count EQUAL 6)
      message(FATAL_ERROR "${path}:${number}: a profile line has six columns")
    endif()
    list(GET fields 0 name)
    list(GET fields 1 table)
    list(GET fields 2 linux)
    list(GET fields 3 windows)
    list(GET fields 4 release)
    list(APPEND names ${name})
    if(table STREQUAL "-")
      set(QUORVEL_PROFILE_${name}_TABLE default PARENT_SCOPE)
      set(QUORVEL_PROFILE_${name}_SUFFIX "" PARENT_SCOPE)
    else()
      set(QUORVEL_PROFILE_${name}_TABLE ${table} PARENT_SCOPE)
      set(QUORVEL_PROFILE_${name}_SUFFIX -${table} PARENT_SCOPE)
    endif()
    if(windows STREQUAL "-")
      set(windows "")
    endif()
    string(REPLACE "," ";" linux "${linux}")
    string(REPLACE "," ";" windows "${windows}")
    set(QUORVEL_PROFILE_${name}_LINUX ${linux} PARENT_SCOPE)
    set(QUORVEL_PROFILE_${name}_WINDOWS ${windows} PARENT_SCOPE)
    set(QUORVEL_PROFILE_${name}_RELEASE ${release} PARENT_SCOPE)
  endforeach()
  set(QUORVEL_PROFILES ${names} PARENT_SCOPE)
endfunction()
_quorvel_read_profiles()

# quorvel_plain_preset(<out> <linux|windows> <32|64> <profile>): the name of
# the plain preset that builds that file, as tools/profiles.py names it.
function(quorvel_plain_preset out system bits profile)
  if(bits EQUAL 64)
    set(width x64)
  else()
    set(width x86)
  endif()
  set(${out} ${system}-${width}${QUORVEL_PROFILE_${profile}_SUFFIX} PARENT_SCOPE)
endfunction()
