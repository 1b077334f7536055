# What `cmake --install` puts where, and the Debian package (cpack -G DEB).
#
# Installed to a prefix, the example configuration lands in
# share/syncsrv/config.yml and the unit in lib/systemd/system. The package
# places them where Debian keeps them, /etc/syncsrv/config.yml (a conffile) and
# /lib/systemd/system, which lie outside its /usr prefix; those two rules form
# the component "debian", which only the package installs.
include(GNUInstallDirs)

install(TARGETS syncsrv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS syncsrv-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
file(GLOB syncsrv_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${syncsrv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/syncsrv COMPONENT prefix)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/syncsrv.service DESTINATION lib/systemd/system COMPONENT prefix)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.yml DESTINATION /etc/syncsrv COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/syncsrv.service DESTINATION /lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)

# An instrumented build is never shipped. Everywhere else include(CPack) only
# writes its configuration files; the package's work (staging, stripping,
# dpkg-shlibdeps, compression) happens when cpack runs.
if(NOT PROJECT_IS_TOP_LEVEL OR SYNCSRV_SANITIZE OR SYNCSRV_TSAN OR SYNCSRV_FUZZ)
  return()
endif()

set(CPACK_PACKAGE_NAME syncsrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "syncsrv maintainers")
set(CPACK_PACKAGE_CONTACT "syncsrv maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-distribution HTTP server for desktop sync clients")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# One package holding the server and the Debian-placed files; the prefix
# copies of the configuration and the unit stay out of it.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};server;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEBIAN_PACKAGE_NAME syncsrv)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "syncsrv maintainers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Keeps a JSON index of every project's files under an instance's sync root,
serves the indexes and the files over HTTP with entity tags, conditional and
range requests, and announces changes on a long-polled change feed. One
process serves several instances, routed by the Host header.")
# Depends from the libraries the binary links (dpkg-shlibdeps): runtime
# packages only, whatever -dev packages the build used.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# Scripts 0755 and conffiles 0644 whatever the checkout's file modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/examples/demo/data/")
include(CPack)
