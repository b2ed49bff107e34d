# Libraries behind the platform layer. Each entry adds to ULMOX_PLATFORM_LIBS (what the
# library links) and ULMOX_PC_REQUIRES_LIST (what ulmox.pc asks pkg-config for).
set(ULMOX_PLATFORM_LIBS ${CMAKE_DL_LIBS})
set(ULMOX_PC_REQUIRES_LIST "")
