# `make install` and `make package`: the executable, its desktop entry, hicolor icons, AppStream
# metadata and the Debian documentation files, under the install prefix (DESTDIR honoured by
# `cmake --install`). CPack turns the same tree into a .deb whose dependencies come from
# dpkg-shlibdeps.
include(GNUInstallDirs)

set(TALVEX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TALVEX_APP_ID com.talvex.launcher)
set(TALVEX_PACKAGE_NAME talvex-launcher)

install(TARGETS talvex-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TALVEX_PACKAGING_DIR}/${TALVEX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TALVEX_PACKAGING_DIR}/${TALVEX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TALVEX_PACKAGING_DIR}/icons/${TALVEX_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The PNG sizes are drawn from the one SVG at build time.
find_program(TALVEX_RSVG_CONVERT rsvg-convert REQUIRED)
set(_icon_svg ${TALVEX_PACKAGING_DIR}/icons/${TALVEX_APP_ID}.svg)
set(_icon_outputs)
foreach(size IN ITEMS 48 128 256)
  set(_png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TALVEX_APP_ID}.png)
  add_custom_command(OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${TALVEX_RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_icon_svg}
    DEPENDS ${_icon_svg} VERBATIM)
  list(APPEND _icon_outputs ${_png})
  install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Debian wants the changelog and manual page compressed, reproducibly (no name or time stamp in
# the gzip header).
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n < '${TALVEX_PACKAGING_DIR}/changelog' > '${_changelog}'"
  DEPENDS ${TALVEX_PACKAGING_DIR}/changelog VERBATIM)
set(_manpage ${CMAKE_BINARY_DIR}/packaging/talvex-launcher.1.gz)
add_custom_command(OUTPUT ${_manpage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9n < '${TALVEX_PACKAGING_DIR}/talvex-launcher.1' > '${_manpage}'"
  DEPENDS ${TALVEX_PACKAGING_DIR}/talvex-launcher.1 VERBATIM)
add_custom_target(talvex_install_data ALL DEPENDS ${_icon_outputs} ${_changelog} ${_manpage})
install(FILES ${_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TALVEX_PACKAGING_DIR}/copyright ${_changelog}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TALVEX_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TALVEX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${TALVEX_VERSION})
set(CPACK_PACKAGE_VENDOR "Talvex Studios")
set(CPACK_PACKAGE_CONTACT "Talvex Studios <launcher@talvex.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher of the online role-playing game Talvex")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# "games" is for packages with programs in /usr/games; the launcher installs into bin.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://talvex.com")
# The summary above is the synopsis line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Signs in with a Talvex account in the web browser, installs, updates and\nrepairs the game client, shows news and patch notes, and starts the game.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web view's sandbox and the system opener are run as programs, not linked; a Secret Service
# provider keeps the sign-in across restarts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bubblewrap, xdg-dbus-proxy, xdg-utils, gnome-keyring | kwalletmanager")
include(CPack)
