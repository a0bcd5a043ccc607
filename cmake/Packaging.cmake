# The Linux form of the application's bundle: what `cmake --install` puts under the prefix and
# what `cpack -G DEB` packs. The identity comes from src/app.conf.json, the file that the
# application context is generated from, so the menu entry, the metainfo and the package name the
# program the way it names itself.
#
#   <prefix>/lib/halven-zezodov/halven-zezodov, halven-cli     the program and its API process
#   <prefix>/bin/halven-zezodov                                relative link to the program
#   <prefix>/share/applications/<identifier>.desktop          menu entry
#   <prefix>/share/metainfo/<identifier>.metainfo.xml         AppStream metainfo
#   <prefix>/share/icons/hicolor/{32x32,128x128,256x256}/apps/<identifier>.png
#
# The link is enough for the program to find halven-cli: it looks beside /proc/self/exe, which the
# kernel resolves to the file in the private folder.
set(conf_file ${CMAKE_SOURCE_DIR}/src/app.conf.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${conf_file})
file(READ ${conf_file} conf)
string(JSON HALVEN_PRODUCT_NAME GET "${conf}" productName)
string(JSON HALVEN_VERSION GET "${conf}" version)
string(JSON HALVEN_IDENTIFIER GET "${conf}" identifier)
string(JSON HALVEN_PACKAGE_NAME GET "${conf}" package packageName)
string(JSON HALVEN_DESCRIPTION GET "${conf}" package description)
string(JSON HALVEN_AUTHORS GET "${conf}" package authors)
if(NOT HALVEN_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "src/app.conf.json has version ${HALVEN_VERSION}, CMakeLists.txt ${PROJECT_VERSION}")
endif()
# The day the version above was released; moves with it.
set(HALVEN_RELEASE_DATE 2026-12-15)

set(packaging ${CMAKE_SOURCE_DIR}/packaging/linux)
set(staged ${CMAKE_BINARY_DIR}/packaging)
configure_file(${packaging}/desktop-entry.desktop.in ${staged}/${HALVEN_IDENTIFIER}.desktop @ONLY)
configure_file(${packaging}/metainfo.xml.in ${staged}/${HALVEN_IDENTIFIER}.metainfo.xml @ONLY)

# bin/halven-zezodov: relative, so it holds under DESTDIR, in the package and for a prefix given
# to `cmake --install --prefix`.
if(IS_ABSOLUTE ${HALVEN_INSTALL_APPDIR})
  set(appdir_full ${HALVEN_INSTALL_APPDIR})
else()
  set(appdir_full ${CMAKE_INSTALL_PREFIX}/${HALVEN_INSTALL_APPDIR})
endif()
file(RELATIVE_PATH link_target ${CMAKE_INSTALL_FULL_BINDIR} ${appdir_full}/halven-zezodov)
file(CREATE_LINK ${link_target} ${staged}/halven-zezodov SYMBOLIC)
install(FILES ${staged}/halven-zezodov DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${staged}/${HALVEN_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${staged}/${HALVEN_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The same art as the default window icon (icons/32x32.png), which the tray and the About panel show.
foreach(icon IN ITEMS "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME ${HALVEN_IDENTIFIER}.png)
endforeach()

# The Debian package. Debian package names are lower case, so HALVENZezodov becomes halvenzezodov.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HALVEN_PACKAGE_NAME})
string(TOLOWER ${HALVEN_PACKAGE_NAME} CPACK_DEBIAN_PACKAGE_NAME)
set(CPACK_PACKAGE_VERSION ${HALVEN_VERSION})
set(CPACK_PACKAGE_VENDOR ${HALVEN_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${HALVEN_AUTHORS})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${HALVEN_AUTHORS})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${HALVEN_DESCRIPTION})
# Lines of the extended description stay under 80 characters, as dpkg's tools show them unwrapped.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A tray application for managing secure TCP and UDP tunnels through a HALVEN"
  "Control Gateway. It starts its own HALVEN API process, halven-cli, on a free"
  "loopback port and shows the connections, their listeners, a live status log"
  "and the gateway's routes in one window.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
