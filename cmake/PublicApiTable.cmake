# Writes a C++ source that takes the address of every function and variable that Ulmox.h
# declares, read from the header itself, so that a call made public by declaring it there
# is covered without a second list. A program built from the table links only when each of
# them is defined and visible in the library a game links.
#
#   cmake -DHEADER=.../Ulmox.h -DOUTPUT=.../PublicApiTable.cpp -P PublicApiTable.cmake
#
# The header is C-like: declarations at namespace level, one per statement. Statements inside
# braces (struct and enum bodies, inline function bodies) are skipped, as are typedefs, type
# declarations and constants. A name declared twice with different parameters (an overload)
# makes the generated address ambiguous, and the table fails to compile naming it.

cmake_minimum_required(VERSION 3.25)

file(READ "${HEADER}" text)

# Comments, then preprocessor lines.
string(REGEX REPLACE "//[^\n]*" "" text "${text}")
while(TRUE)
  string(FIND "${text}" "/*" open)
  if(open EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${text}" ${open} -1 rest)
  string(FIND "${rest}" "*/" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "${HEADER}: unterminated comment")
  endif()
  string(SUBSTRING "${text}" 0 ${open} before)
  math(EXPR after "${close} + 2")
  string(SUBSTRING "${rest}" ${after} -1 rest)
  set(text "${before} ${rest}")
endwhile()
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
string(REGEX REPLACE "[\r\n\t]+" " " text "${text}")
# Brackets (attributes, array sizes) would keep CMake from splitting the statements below;
# no name is inside them.
string(REGEX REPLACE "\\[\\[[^]]*\\]\\]" "" text "${text}")
string(REGEX REPLACE "\\[[^]]*\\]" "" text "${text}")

# Brace blocks, innermost first; each ends a statement.
while(TRUE)
  string(REGEX REPLACE "{[^{}]*}" ";" reduced "${text}")
  if(reduced STREQUAL text)
    break()
  endif()
  set(text "${reduced}")
endwhile()
if(text MATCHES "[{}]")
  message(FATAL_ERROR "${HEADER}: unbalanced braces")
endif()

set(functions "")
set(variables "")
# The text is now a list of statements (CMake lists are separated by ';').
foreach(statement IN LISTS text)
  string(STRIP "${statement}" statement)
  if(statement STREQUAL "" OR statement MATCHES "^(typedef|struct|enum|union|class|using|template|namespace|constexpr|static_assert|inline)[ (]")
    continue()
  endif()
  if(statement MATCHES "^extern ")
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ ]*$" name "${statement}")
    list(APPEND variables "${CMAKE_MATCH_1}")
  elseif(statement MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(")
    list(APPEND functions "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "${HEADER}: cannot read the declaration \"${statement}\"")
  endif()
endforeach()
list(REMOVE_DUPLICATES functions)
list(REMOVE_DUPLICATES variables)
list(LENGTH functions functionCount)
if(functionCount EQUAL 0)
  message(FATAL_ERROR "${HEADER}: no function found")
endif()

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
