# Read by cpack: a Debian package installs under /usr only.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package is built from a tree configured with "
                      "-DCMAKE_INSTALL_PREFIX=/usr (this one uses "
                      "${CPACK_PACKAGING_INSTALL_PREFIX})")
endif()
