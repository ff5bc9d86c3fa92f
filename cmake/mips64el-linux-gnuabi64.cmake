# 64-bit MIPS, little-endian, n64 ABI, Debian's mips64el (package
# g++-mips64el-linux-gnuabi64).
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(cross_triple mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
