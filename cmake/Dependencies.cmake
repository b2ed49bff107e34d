# Libraries behind the platform layer. Each entry adds to ULMOX_PLATFORM_LIBS (what the
# library links) and ULMOX_PC_REQUIRES_LIST (what ulmox.pc asks pkg-config for).
set(ULMOX_PLATFORM_LIBS ${CMAKE_DL_LIBS})
set(ULMOX_PC_REQUIRES_LIST "")

# SDL2: the window, its events, the keyboard state and the surface that shows frames.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
list(APPEND ULMOX_PLATFORM_LIBS PkgConfig::SDL2)
list(APPEND ULMOX_PC_REQUIRES_LIST sdl2)

# Image files: PNG (libpng, with zlib) and JPEG (libjpeg-turbo).
pkg_check_modules(ULMOX_IMAGE_CODECS REQUIRED libpng zlib libjpeg)
list(APPEND ULMOX_PLATFORM_LIBS ${ULMOX_IMAGE_CODECS_LINK_LIBRARIES})
list(APPEND ULMOX_PC_REQUIRES_LIST libpng zlib libjpeg)

# Fonts: fontconfig finds faces by name, FreeType gives metrics and glyph bitmaps.
pkg_check_modules(ULMOX_FONTS REQUIRED IMPORTED_TARGET freetype2 fontconfig)
list(APPEND ULMOX_PLATFORM_LIBS PkgConfig::ULMOX_FONTS)
list(APPEND ULMOX_PC_REQUIRES_LIST freetype2 fontconfig)

# Sound files: Ogg Vorbis (libvorbisfile) and MP3 (libmpg123).
pkg_check_modules(ULMOX_SOUND_CODECS REQUIRED vorbisfile libmpg123)
list(APPEND ULMOX_PLATFORM_LIBS ${ULMOX_SOUND_CODECS_LINK_LIBRARIES})
list(APPEND ULMOX_PC_REQUIRES_LIST vorbisfile libmpg123)

# MIDI music: FluidSynth renders Standard MIDI Files (with a General MIDI SoundFont).
pkg_check_modules(ULMOX_MIDI REQUIRED fluidsynth)
list(APPEND ULMOX_PLATFORM_LIBS ${ULMOX_MIDI_LINK_LIBRARIES})
list(APPEND ULMOX_PC_REQUIRES_LIST fluidsynth)
