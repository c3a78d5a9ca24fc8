# The Debian package: exactly what the install rules install, under /usr. scripts/package.sh
# builds it for this machine or, with a toolchain file, for the board.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME app-task-mic-dev)
# Set MIC_PACKAGE_MAINTAINER to the address that answers for the packages you hand out.
set(CPACK_PACKAGE_CONTACT "${MIC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service for a 12-channel microphone array")
set(CPACK_PACKAGE_DESCRIPTION
  "Streams the array's capture device as raw 12-channel S16_LE PCM at 16000 Hz
to every TCP client on port 30000 and takes the clients' command frames on the
same connection. The client mic_client records the stream; its browser panel
runs on the board as the unit mic-panel.service, off until it is enabled.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# Depends comes from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# CPack asks dpkg for this machine's architecture, which is wrong in a cross build; on other
# processors, built natively, dpkg's answer stands.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()

include(CPack)
