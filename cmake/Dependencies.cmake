# Libraries behind the platform layer, as imported targets. Each entry adds to
# ULMOX_PLATFORM_LIBS (what the library links), ULMOX_PC_REQUIRES_LIST (what ulmox.pc asks
# pkg-config for) and ULMOX_CONFIG_DEPENDENCIES (the same search again in UlmoxConfig.cmake,
# so that a program using the installed package gets targets of the same names and no path
# of this machine). Libraries with a CMake package or find module are found with
# find_package, the others through pkg-config.
set(ULMOX_PLATFORM_LIBS ${CMAKE_DL_LIBS})
set(ULMOX_PC_REQUIRES_LIST "")
set(ULMOX_CONFIG_DEPENDENCIES "")

# A CMake package (or find module) giving the target; pcName is its pkg-config module.
macro(ulmox_cmake_dependency package target pcName)
  find_package(${package} REQUIRED)
  list(APPEND ULMOX_PLATFORM_LIBS ${target})
  list(APPEND ULMOX_PC_REQUIRES_LIST ${pcName})
  string(APPEND ULMOX_CONFIG_DEPENDENCIES "find_dependency(${package})\n")
endmacro()

# pkg-config modules as the target PkgConfig::<name>.
macro(ulmox_pkg_config_dependency name)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${ARGN})
  list(APPEND ULMOX_PLATFORM_LIBS PkgConfig::${name})
  list(APPEND ULMOX_PC_REQUIRES_LIST ${ARGN})
  string(JOIN " " _ulmox_modules ${ARGN})
  string(APPEND ULMOX_CONFIG_DEPENDENCIES "ulmox_find_pkg_config(${name} ${_ulmox_modules})\n")
endmacro()

# SDL2: the window, its events, the keyboard state and the surface that shows frames.
ulmox_cmake_dependency(SDL2 SDL2::SDL2 sdl2)

# Image files: PNG (libpng, with zlib) and JPEG (libjpeg-turbo).
ulmox_cmake_dependency(PNG PNG::PNG libpng)
ulmox_cmake_dependency(ZLIB ZLIB::ZLIB zlib)
ulmox_cmake_dependency(JPEG JPEG::JPEG libjpeg)

# Fonts: fontconfig finds faces by name, FreeType gives metrics and glyph bitmaps.
ulmox_cmake_dependency(Freetype Freetype::Freetype freetype2)
ulmox_cmake_dependency(Fontconfig Fontconfig::Fontconfig fontconfig)

# Sound files: Ogg Vorbis (libvorbisfile) and MP3 (libmpg123).
ulmox_pkg_config_dependency(ULMOX_SOUND_CODECS vorbisfile libmpg123)

# MIDI music: FluidSynth renders Standard MIDI Files (with a General MIDI SoundFont).
ulmox_pkg_config_dependency(ULMOX_MIDI fluidsynth)
