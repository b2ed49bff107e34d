# Writes a C++ source that takes the address of every function and variable that Ulmox.h
# declares, read from the header itself, so that a call made public by declaring it there
# is covered without a second list. A program built from the table links only when each of
# them is defined and visible in the library a game links.
#
#   cmake -DHEADER=.../Ulmox.h -DOUTPUT=.../PublicApiTable.cpp -P PublicApiTable.cmake
#
# A name declared twice with different parameters (an overload) makes the generated address
# ambiguous, and the table fails to compile naming it.

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/PublicApiNames.cmake)
ulmox_read_public_api("${HEADER}" functions variables)

set(out "// Generated from Ulmox.h; do not edit. Every function and variable the header declares.\n")
string(APPEND out "#include \"Ulmox.h\"\n\n#include \"PublicApiTable.h\"\n\n")
string(APPEND out "const PublicApiFunction PublicApiFunctions[] = {\n")
foreach(name IN LISTS functions)
  string(APPEND out "    {\"${name}\", reinterpret_cast<void (*)()>(&${name})},\n")
endforeach()
string(APPEND out "};\nconst int PublicApiFunctionCount = sizeof(PublicApiFunctions) / sizeof(PublicApiFunctions[0]);\n\n")
string(APPEND out "const PublicApiVariable PublicApiVariables[] = {\n")
foreach(name IN LISTS variables)
  string(APPEND out "    {\"${name}\", &${name}},\n")
endforeach()
string(APPEND out "    {nullptr, nullptr},\n};\n")
string(APPEND out "const int PublicApiVariableCount = sizeof(PublicApiVariables) / sizeof(PublicApiVariables[0]) - 1;\n")

# Rewritten only when it changes, so that an edit elsewhere in the header rebuilds nothing.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL out)
  file(WRITE "${OUTPUT}" "${out}")
endif()
