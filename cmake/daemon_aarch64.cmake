# quorl_daemon_aarch64: quorl-session-daemon for aarch64 hosts, configured as a
# tree of its own (build/daemon-aarch64) with the cross toolchain and only the
# daemon's libraries, then copied into share/quorl/daemon-binaries like the
# native one. Its build step always runs so that a source change reaches it;
# when nothing changed that is one no-op Ninja call.
find_program(QUORL_AARCH64_CXX aarch64-linux-gnu-g++)
if(NOT QUORL_AARCH64_CXX OR NOT EXISTS /usr/lib/aarch64-linux-gnu/libsodium.a)
  message(FATAL_ERROR "The aarch64 daemon needs g++-aarch64-linux-gnu and libsodium-dev:arm64: "
    "run scripts/install-deps.sh, or configure with -DQUORL_DAEMON_AARCH64=OFF")
endif()

include(ExternalProject)
set(QUORL_DAEMON_AARCH64_DIR ${CMAKE_BINARY_DIR}/daemon-aarch64)
set(QUORL_DAEMON_AARCH64_RESOURCE
  ${QUORL_SHARE_DIR}/daemon-binaries/aarch64-unknown-linux-gnu/quorl-session-daemon)
# Shipped, not tested for speed: -O2, no debug info, symbols stripped (it is
# uploaded whole to every host that needs it).
ExternalProject_Add(quorl_daemon_aarch64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QUORL_DAEMON_AARCH64_DIR}
  PREFIX ${CMAKE_BINARY_DIR}/daemon-aarch64-stamp
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DQUORL_DAEMON_ONLY=ON
    -DQUORL_DAEMON_AARCH64=OFF
    -DQUORL_BUILD_TESTS=OFF
    -DQUORL_BUILD_BENCH=OFF
    -DQUORL_BUILD_SHELL=OFF
    -DQUORL_UNITY_BUILD=${QUORL_UNITY_BUILD}
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
    -DCMAKE_EXE_LINKER_FLAGS=-s
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${QUORL_DAEMON_AARCH64_DIR} --target quorl-session-daemon
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUORL_DAEMON_AARCH64_DIR}/bin/quorl-session-daemon
    ${QUORL_DAEMON_AARCH64_RESOURCE}
  BUILD_BYPRODUCTS ${QUORL_DAEMON_AARCH64_RESOURCE}
  USES_TERMINAL_BUILD ON)
install(FILES ${QUORL_DAEMON_AARCH64_RESOURCE}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quorl/daemon-binaries/aarch64-unknown-linux-gnu
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
