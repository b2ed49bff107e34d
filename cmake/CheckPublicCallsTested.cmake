# Fails when a function or variable that Ulmox.h declares is named by no test, so that a call
# made public without a test is caught where it is added. A name counts when a test source
# under TESTS uses it outside comments and string literals. A call that cannot be tried in
# the test environment is listed in ALLOWED, one "Name: reason" a line; an entry whose call
# has a test by now, or that Ulmox.h no longer declares, fails the check too, so that the
# list only shrinks.
#
#   cmake -DHEADER=.../Ulmox.h -DTESTS=.../tests -DALLOWED=.../untested-public-calls.txt
#         -P CheckPublicCallsTested.cmake

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/PublicApiNames.cmake)
ulmox_read_public_api("${HEADER}" functions variables)
set(declared ${functions} ${variables})

# Every identifier the tests use. The address table of the public interface suite is made
# from the header itself and names every call, so that folder does not count.
file(GLOB_RECURSE sources LIST_DIRECTORIES false "${TESTS}/*.cpp" "${TESTS}/*.h")
list(FILTER sources EXCLUDE REGEX "/public_api/")
set(used "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  # Escaped characters first, so that an escaped quote ends no literal. Semicolons and
  # brackets would change how CMake splits the text into lines; no name needs them.
  string(REGEX REPLACE "\\\\." "" text "${text}")
  string(REGEX REPLACE "[][;]" " " text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    # Character and string literals, then what follows a line comment.
    string(REGEX REPLACE "'[^']*'" "" line "${line}")
    string(REGEX REPLACE "\"[^\"]*\"" "" line "${line}")
    string(REGEX REPLACE "//.*" "" line "${line}")
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${line}")
    list(APPEND used ${words})
  endforeach()
  list(REMOVE_DUPLICATES used)
endforeach()

file(STRINGS "${ALLOWED}" entries ENCODING UTF-8)
set(allowed "")
set(problems "")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT entry MATCHES "^([A-Za-z_][A-Za-z0-9_]*):[ \t]*([^ \t].*)$")
    string(APPEND problems "  ${ALLOWED}: \"${entry}\" is not \"Name: reason\"\n")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  list(APPEND allowed "${name}")
  if(NOT name IN_LIST declared)
    string(APPEND problems "  ${name} is in ${ALLOWED} but Ulmox.h does not declare it\n")
  elseif(name IN_LIST used)
    string(APPEND problems "  ${name} is in ${ALLOWED} but a test names it now: take it off the list\n")
  endif()
endforeach()

set(untested "")
foreach(name IN LISTS declared)
  if(NOT name IN_LIST used AND NOT name IN_LIST allowed)
    list(APPEND untested "${name}")
  endif()
endforeach()
list(LENGTH declared declaredCount)
list(LENGTH untested untestedCount)
list(LENGTH allowed allowedCount)
if(untestedCount GREATER 0)
  list(JOIN untested "\n  " lines)
  string(APPEND problems "  ${untestedCount} public calls are named by no test:\n  ${lines}\n")
endif()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "Public calls without a test (of ${declaredCount} declared):\n${problems}")
endif()
message(STATUS "Each of the ${declaredCount} public names has a test (${allowedCount} cannot be tried here, each named in ${ALLOWED})")
