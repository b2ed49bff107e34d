# Reads the functions and variables that Ulmox.h declares, for the scripts that need the
# list of public calls (the address table, the check that every call has a test).
#
#   include(PublicApiNames.cmake)
#   ulmox_read_public_api(${HEADER} functions variables)
#
# The header is C-like: declarations at namespace level, one per statement. Statements inside
# braces (struct and enum bodies, inline function bodies) are skipped, as are typedefs, type
# declarations and constants.

function(ulmox_read_public_api HEADER functionsOut variablesOut)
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
  set(${functionsOut} "${functions}" PARENT_SCOPE)
  set(${variablesOut} "${variables}" PARENT_SCOPE)
endfunction()
