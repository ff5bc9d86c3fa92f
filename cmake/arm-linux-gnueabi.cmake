# 32-bit ARM with software floating point, ARMv5TE and up, Debian's armel
# (package g++-arm-linux-gnueabi).
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(cross_triple arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
