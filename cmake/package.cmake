# The Debian package (`cpack` in a build directory, or `make package` at the top):
# /usr/bin/quelvant, its config.json in /etc/quelvant (a conffile: an edited copy
# survives upgrades) and a sandboxed systemd unit that runs the server there.
# Included by the top-level CMakeLists after the quelvant target is defined.

set(_quelvant_pkg_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)

# The two /etc and /lib paths are absolute: the package puts them there whatever the
# prefix (which CPack sets to /usr).
install(TARGETS quelvant RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/config.json DESTINATION /etc/quelvant)
install(FILES ${_quelvant_pkg_dir}/quelvant.service DESTINATION /lib/systemd/system)

set(QUELVANT_PACKAGE_MAINTAINER "Quelvant maintainers <maintainers@quelvant.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME quelvant)
set(CPACK_PACKAGE_VENDOR "Quelvant")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket relay server")
# The extended description; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Connections join rooms: one backend per room publishes, and every message it
sends reaches every member of the room. Plain HTTP/1.x on every local address,
configured by /etc/quelvant/config.json; runs as the systemd service
quelvant.service (not enabled on installation).")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUELVANT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quelvant_<version>-<release>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_quelvant_pkg_dir}/debian/conffiles ${_quelvant_pkg_dir}/debian/postinst
    ${_quelvant_pkg_dir}/debian/prerm ${_quelvant_pkg_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies from the libraries the binary links (dpkg-shlibdeps, which CPack runs on
# the ELF files `file` finds); without those tools, the same libraries named by hand.
find_program(QUELVANT_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUELVANT_FILE file)
if(QUELVANT_DPKG_SHLIBDEPS AND QUELVANT_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: the package names its dependencies by hand")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libboost-json1.81.0, libboost-url1.81.0, zlib1g, libhiredis0.14, libstdc++6 (>= 12), libgcc-s1, libc6 (>= 2.36)")
endif()

include(CPack)
