# 32-bit x86 (package g++-i686-linux-gnu); an x86-64 machine runs the result
# natively with its 32-bit C library (package libc6-i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(cross_triple i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
