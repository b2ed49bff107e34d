# Runs an example program as a smoke test, in a folder of its own that it may write to, and
# checks what it printed, logged and drew (cmake/ExampleChecks.cmake says what, by NAME).
#   cmake -DPROGRAM=... -DNAME=... -DFOLDER=... [-DARGS="a b"] [-DUMAPACK=... -DKEY=...] -P RunExample.cmake
# With UMAPACK, the folder first gets Data.uma, a folder Data holding hello.txt packed with
# the key (the folder itself is removed, so only the archive can serve it).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ExampleChecks.cmake)

file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
# The window class name's lock (the double-launch marker) goes there too, so that examples
# running side by side do not take each other for a second launch.
set(ENV{XDG_RUNTIME_DIR} "${FOLDER}")
if(UMAPACK)
  file(WRITE "${FOLDER}/Data/hello.txt" "Hello from a keyed archive")
  execute_process(COMMAND "${UMAPACK}" pack -k "${KEY}" Data Data.uma
                  WORKING_DIRECTORY "${FOLDER}" RESULT_VARIABLE packed OUTPUT_QUIET)
  if(NOT packed EQUAL 0)
    message(FATAL_ERROR "umapack could not pack the example's data (${packed})")
  endif()
  file(REMOVE_RECURSE "${FOLDER}/Data")
endif()
separate_arguments(arguments UNIX_COMMAND "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${arguments} WORKING_DIRECTORY "${FOLDER}" RESULT_VARIABLE result
                OUTPUT_VARIABLE output ECHO_OUTPUT_VARIABLE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()

set(failures "")
foreach(pattern IN LISTS output_${NAME})
  if(NOT output MATCHES "${pattern}")
    string(APPEND failures "  the output lacks: ${pattern}\n")
  endif()
endforeach()
if(log_${NAME})
  file(READ "${FOLDER}/Log.txt" log)
  foreach(pattern IN LISTS log_${NAME})
    if(NOT log MATCHES "${pattern}")
      string(APPEND failures "  Log.txt lacks: ${pattern}\n")
    endif()
  endforeach()
endif()
foreach(area IN LISTS pixels_${NAME})
  string(REPLACE "|" ";" fields "${area}")
  list(GET fields 0 picture)
  list(GET fields 1 left)
  list(GET fields 2 top)
  list(GET fields 3 width)
  list(GET fields 4 height)
  list(GET fields 5 colour)
  list(GET fields 6 least)
  # The matching pixels become magenta, the rest black; the mean of red then counts them.
  execute_process(COMMAND convert "${FOLDER}/${picture}" -crop ${width}x${height}+${left}+${top} +repage
                          -alpha off -fuzz 3% -fill "rgb(255,0,255)" -opaque "rgb(${colour})"
                          -fuzz 0 -fill black +opaque "rgb(255,0,255)" -format "%[fx:round(mean.r*w*h)]" info:
                  RESULT_VARIABLE magick OUTPUT_VARIABLE count ERROR_VARIABLE magickErrors)
  if(NOT magick EQUAL 0 OR NOT count MATCHES "^[0-9]+$")
    string(APPEND failures "  ImageMagick could not read ${picture}: ${magickErrors}\n")
  elseif(count LESS least)
    string(APPEND failures "  ${picture}: ${count} pixels of rgb(${colour}) in ${width}x${height} at ${left},${top}, "
                           "fewer than ${least}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${PROGRAM} ended with 0, but:\n${failures}")
endif()
