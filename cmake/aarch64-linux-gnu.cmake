# Cross-compiles for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu). Libraries come from the multiarch :arm64 packages
# under /usr/lib/aarch64-linux-gnu; headers of architecture-independent
# packages (Boost, nlohmann-json, spdlog) are shared in /usr/include, which the
# cross compiler searches after its own directories.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Never pick up a build-machine library: only the aarch64 directories and the
# architecture-independent ones are searched for libraries and packages.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
# Programs built here cannot run on the build machine without an emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
