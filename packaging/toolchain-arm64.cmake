# Cross build for the arm64 board with Debian's cross toolchain (crossbuild-essential-arm64);
# the board's development packages come through multiarch (libasound2-dev:arm64, ...), so
# headers and libraries sit in the ordinary multiarch directories and no sysroot is needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# pkg-config must describe the arm64 libraries, never this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
