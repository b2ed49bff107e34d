# The engine and the game as a web page, compiled by emscripten (clang for wasm32).
#
# ./web.sh gives the folders: ULMOX_WEB_SOURCES, a copy of the tree whose narrow literals are
# rewritten as CP932 escapes (clang has no -fexec-charset); ULMOX_WEB_PREFIX, the libraries
# built from Debian's sources; ULMOX_WEB_FONT, the face the page bundles. The browser's
# platform layer is Source/Library/Main/Web/; the Linux files that only need POSIX and SDL,
# both of which emscripten provides, are built from Linux/ as they are.
set(web_src ${ULMOX_WEB_SOURCES})
set(web_prefix ${ULMOX_WEB_PREFIX})
set(main ${web_src}/Source/Library/Main)

# Threads need shared memory: everything, the libraries included, is built with -pthread.
# The drawing loops' 128-bit level is written in wasm's own vector instructions (-msimd128);
# the mixer's and the image converter's SSE2 forms compile to them through the compiler's
# SSE2 headers (-msse2).
set(ULMOX_WEB_COMPILE -pthread -O3 -msimd128 -msse2 -Wall -Wextra -Wno-unused-parameter)

set(ULMOX_WEB_FROM_LINUX
  PlatformAudio PlatformCharset PlatformClock PlatformEvent PlatformFile PlatformFont PlatformJoypad
  PlatformKeyboard PlatformMouse PlatformMp3 PlatformThread PlatformWindow UmUseCLib UmUseCLibOgg)
file(GLOB ULMOX_WEB_SOURCES_LIST CONFIGURE_DEPENDS ${main}/*.cpp ${main}/Web/*.cpp)
foreach(name ${ULMOX_WEB_FROM_LINUX})
  list(APPEND ULMOX_WEB_SOURCES_LIST ${main}/Linux/${name}.cpp)
endforeach()
# The C library's iconv has no CP932: the desktop's converter serves the other code pages
# under names of its own, and the engine's CP932 table, read off the desktop's iconv, the rest.
set_source_files_properties(${main}/Linux/PlatformCharset.cpp PROPERTIES COMPILE_DEFINITIONS
  "PlatformWideToCodePage=IconvWideToCodePage;PlatformCodePageToWide=IconvCodePageToWide;PlatformCodePageToUtf8=IconvCodePageToUtf8;PlatformUtf8ToCodePage=IconvUtf8ToCodePage")
set(ULMOX_CP932_TABLE ${CMAKE_BINARY_DIR}/generated/Cp932Table.cpp)
add_custom_command(OUTPUT ${ULMOX_CP932_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/web/cp932-table.py ${ULMOX_CP932_TABLE}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/web/cp932-table.py ${CMAKE_SOURCE_DIR}/scripts/web/libc_iconv.py
  COMMENT "Reading the CP932 table off the C library's iconv"
  VERBATIM)
list(APPEND ULMOX_WEB_SOURCES_LIST ${ULMOX_CP932_TABLE})

add_library(ulmox STATIC ${ULMOX_WEB_SOURCES_LIST})
target_compile_options(ulmox PRIVATE ${ULMOX_WEB_COMPILE})
target_include_directories(ulmox
  PUBLIC ${web_src}/Source/Library
  PRIVATE ${main} ${main}/Web ${web_prefix}/include ${web_prefix}/include/SDL2 ${web_prefix}/include/freetype2)
target_link_libraries(ulmox PUBLIC
  ${web_prefix}/lib/libSDL2.a ${web_prefix}/lib/libpng16.a ${web_prefix}/lib/libjpeg.a
  ${web_prefix}/lib/libvorbisfile.a ${web_prefix}/lib/libvorbis.a ${web_prefix}/lib/libogg.a
  ${web_prefix}/lib/libfreetype.a ${web_prefix}/lib/libmpg123.a ${web_prefix}/lib/libz.a)

# What every page links with:
# - threads: 32 loader workers, the sound worker, file readers, the font loader and SDL's
#   threads start with the engine; a browser starts a worker only while the page's script is
#   idle, so they are started before the program (a pool of 128, room for drawing workers
#   too) in a fixed 512 MB heap (a growing shared heap is slow);
# - function names are kept, so that a stack in the browser's console reads;
# - the frame wait yields to the browser through Asyncify, which instruments only the calls on
#   the way to it (indirect calls are assumed not to lead there: a game's loop calls the
#   present directly);
# - the bundled font and the page's shell; the game's data is fetched by the page.
set(ULMOX_WEB_LINK
  -pthread -O3 --profiling-funcs -sPTHREAD_POOL_SIZE=128 -sINITIAL_MEMORY=512MB
  -sASYNCIFY -sASYNCIFY_IMPORTS=['UlmoxWaitAnimationFrame'] -sASYNCIFY_STACK_SIZE=65536
  -sFORCE_FILESYSTEM=1 -sEXPORTED_RUNTIME_METHODS=['FS','addRunDependency','removeRunDependency']
  -sENVIRONMENT=web,worker -sMINIFY_HTML=0
  # SDL's Web Audio output calls these JavaScript helpers of emscripten's.
  -sDEFAULT_LIBRARY_FUNCS_TO_INCLUDE=@${CMAKE_SOURCE_DIR}/web/library-functions.json
  --preload-file ${ULMOX_WEB_FONT}@/fonts/ipaexg.ttf
  --shell-file ${CMAKE_SOURCE_DIR}/web/shell.html)

function(ulmox_web_page name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES SUFFIX ".html")
  target_compile_options(${name} PRIVATE ${ULMOX_WEB_COMPILE})
  target_include_directories(${name} PRIVATE ${web_src}/game)
  target_link_libraries(${name} PRIVATE ulmox)
  target_link_options(${name} PRIVATE ${ULMOX_WEB_LINK})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/web/shell.html)
endfunction()

# The game: ケルバス.
file(GLOB ULMOX_WEB_GAME CONFIGURE_DEPENDS ${web_src}/game/*.cpp)
ulmox_web_page(kerubasu ${ULMOX_WEB_GAME})
# The drawing benchmark's scenes, to compare with the same program on the desktop.
ulmox_web_page(frames ${web_src}/bench/frames/frames.cpp)
target_include_directories(frames PRIVATE ${main})
# The fonts example, a UTF-8 program: built from its own source, whose literals stay UTF-8.
# The page test runs it with a face shipped in an archive.
ulmox_web_page(example_fonts ${CMAKE_SOURCE_DIR}/examples/fonts.cpp)

# The software device's tests, run by node: the wasm forms of the drawing loops give the
# general path's bytes, as the desktop suite checks the x86 forms.
set(ULMOX_WEB_GTEST /usr/src/googletest/googletest)
add_library(web_gtest STATIC ${ULMOX_WEB_GTEST}/src/gtest-all.cc ${ULMOX_WEB_GTEST}/src/gtest_main.cc)
target_include_directories(web_gtest PUBLIC ${ULMOX_WEB_GTEST}/include PRIVATE ${ULMOX_WEB_GTEST})
target_compile_options(web_gtest PRIVATE -pthread -O2)
add_executable(test_soft_device ${CMAKE_SOURCE_DIR}/tests/test_soft_device.cpp)
set_target_properties(test_soft_device PROPERTIES SUFFIX ".js" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(test_soft_device PRIVATE ${ULMOX_WEB_COMPILE})
target_include_directories(test_soft_device PRIVATE ${main})
target_link_libraries(test_soft_device PRIVATE ulmox web_gtest)
# Its band tests start up to 7 drawing threads, whose workers must be there before they are
# waited for.
target_link_options(test_soft_device PRIVATE -pthread -O2 --profiling-funcs -sENVIRONMENT=node,worker -sEXIT_RUNTIME=1
  -sINITIAL_MEMORY=256MB -sPTHREAD_POOL_SIZE=16)
