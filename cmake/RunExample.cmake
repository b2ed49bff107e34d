# Runs an example program as a smoke test, in a folder of its own that it may write to.
#   cmake -DPROGRAM=... -DFOLDER=... [-DARGS="a b"] [-DUMAPACK=... -DKEY=...] -P RunExample.cmake
# With UMAPACK, the folder first gets Data.uma, a folder Data holding hello.txt packed with
# the key (the folder itself is removed, so only the archive can serve it).
cmake_minimum_required(VERSION 3.25)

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
execute_process(COMMAND "${PROGRAM}" ${arguments} WORKING_DIRECTORY "${FOLDER}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${result}")
endif()
