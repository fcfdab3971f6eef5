# Install rules and packages. The Linux build installs the program, its manual page, the README, the
# copyright file and the changelog under the prefix, and CPack makes a Debian package of them; the
# Windows build installs the two programs, the user's guide, how to start them and the licence side by
# side, and CPack makes a zip of that folder.
#
#   cmake --install build --prefix /usr/local
#   cd build && cpack          quarrydock_VERSION_ARCH.deb, or quarrydock-VERSION-win64.zip

include(GNUInstallDirs)

if(WIN32)
  install(TARGETS quarrydock quarrydockw RUNTIME DESTINATION .)
  # Text files for Windows readers: CR LF line ends. README.txt is the user's guide for Windows, not the
  # developers' README.md.
  configure_file(packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(packaging/windows-start.txt.in ${PROJECT_BINARY_DIR}/START.txt @ONLY NEWLINE_STYLE CRLF)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE qd_license)
  string(REPLACE "\n" "\r\n" qd_license "${qd_license}")
  file(WRITE ${PROJECT_BINARY_DIR}/LICENSE.txt "${qd_license}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/START.txt ${PROJECT_BINARY_DIR}/LICENSE.txt
    DESTINATION .)
else()
  install(TARGETS quarrydock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(doc/quarrydock.1.in ${PROJECT_BINARY_DIR}/quarrydock.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quarrydock.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The licence in Debian's machine-readable copyright format: the MIT text after its copyright line,
  # each line indented by one blank and an empty line written as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE qd_license)
  string(FIND "${qd_license}" "Permission is hereby granted" qd_body_start)
  string(SUBSTRING "${qd_license}" ${qd_body_start} -1 qd_license_body)
  string(STRIP "${qd_license_body}" qd_license_body)
  string(REPLACE "\n\n" "\n.\n" qd_license_body "${qd_license_body}")
  string(REPLACE "\n" "\n " qd_license_body " ${qd_license_body}")
  set(QD_LICENSE_BODY "${qd_license_body}")
  configure_file(packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  # The changelog's newest entry must be the project's version (the package test checks it).
  install(FILES ${PROJECT_BINARY_DIR}/copyright packaging/debian/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Lintian asks for a program linked to resolve every symbol at start and for the fortified C
  # library calls; both cost nothing measurable here. The sanitizer and fuzzing builds keep their own
  # flags, since the sanitizers check those calls themselves.
  if(NOT QD_SANITIZE AND NOT QD_FUZZ)
    target_link_options(quarrydock PRIVATE -Wl,-z,relro,-z,now)
    target_compile_definitions(quarrydock_core PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
endif()

set(CPACK_PACKAGE_NAME quarrydock)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quarrydock developers")
set(CPACK_PACKAGE_CONTACT "The Quarrydock developers <developers@quarrydock.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Quarrydock serves the files below one document root over HTTP/1.1 (GET, HEAD and OPTIONS), with \
default documents, HTML directory listings, single byte ranges, If-Modified-Since and redirects for \
directories named without their slash. It writes one access record per response to its log file, and \
its command line is its only configuration.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quarrydock-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The extended description under the synopsis (the project's description), in lines under 80 columns.
  string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quarrydock serves the files below one document root over HTTP/1.1: GET, HEAD"
    "and OPTIONS, default documents, HTML directory listings, single byte ranges,"
    "If-Modified-Since and redirects for directories named without their slash."
    "It writes one access record per response to its log file, and its command"
    "line is its only configuration.")
  set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  find_program(QD_DPKG_SHLIBDEPS dpkg-shlibdeps)
  mark_as_advanced(QD_DPKG_SHLIBDEPS)
  if(QD_DPKG_SHLIBDEPS)
    # The dependencies are those of the libraries the program links: the C and C++ runtimes.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(STATUS "dpkg-shlibdeps not found: the Debian package depends on libc6, libgcc-s1 and libstdc++6 as set by hand")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
  # Debian keeps manual pages and changelogs compressed and programs without the compiler's notes;
  # the installed tree keeps the plain files.
  find_program(QD_GZIP gzip REQUIRED)
  mark_as_advanced(QD_GZIP)
  set(CPACK_QD_GZIP ${QD_GZIP})
  set(CPACK_QD_STRIP ${CMAKE_STRIP})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian-tree.cmake)
endif()

include(CPack)
