# Libraries behind the platform layer. Each entry adds to ULMOX_PLATFORM_LIBS (what the
# library links) and ULMOX_PC_REQUIRES_LIST (what ulmox.pc asks pkg-config for).
set(ULMOX_PLATFORM_LIBS ${CMAKE_DL_LIBS})
set(ULMOX_PC_REQUIRES_LIST "")

# Image files: PNG (libpng, with zlib) and JPEG (libjpeg-turbo).
pkg_check_modules(ULMOX_IMAGE_CODECS REQUIRED libpng zlib libjpeg)
list(APPEND ULMOX_PLATFORM_LIBS ${ULMOX_IMAGE_CODECS_LINK_LIBRARIES})
list(APPEND ULMOX_PC_REQUIRES_LIST libpng zlib libjpeg)
