# Manual pages, install rules and the two packages (./dev.sh package):
#   bundle (TGZ): console/managers/{zemrebuild,zemdb,doc/} to unpack into a
#                 site's folder;
#   deb:          the same programs under /opt/zem/console/managers, a link
#                 /usr/bin/zemdb, the desktop entry, the icon, the manual
#                 pages and the documents under /usr/share.
# The two trees are two install components; cmake/CPackOptions.cmake picks
# one per generator.

set(ZEM_PACKAGE_NAME zem-database-utilities)
set(ZEM_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ZEM_BUNDLE_DOC_DIR console/managers/doc)
set(ZEM_DEB_DOC_DIR usr/share/doc/${ZEM_PACKAGE_NAME})
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages: roff from the scdoc sources, and gzip -9n copies for the deb.
find_program(ZEM_SCDOC scdoc)
find_program(ZEM_GZIP gzip)
set(ZEM_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(ZEM_MAN_PAGES "")
set(ZEM_MAN_PAGES_GZ "")
if(ZEM_SCDOC AND ZEM_GZIP)
  foreach(page zemdb zemrebuild)
    set(src ${ZEM_PACKAGING_DIR}/${page}.1.scd)
    set(roff ${ZEM_MAN_DIR}/${page}.1)
    add_custom_command(
      OUTPUT ${roff} ${roff}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZEM_MAN_DIR}
      COMMAND ${ZEM_SCDOC} < ${src} > ${roff}
      COMMAND ${ZEM_GZIP} -9nc ${roff} > ${roff}.gz
      DEPENDS ${src}
      COMMENT "Manual page ${page}(1)"
      VERBATIM)
    list(APPEND ZEM_MAN_PAGES ${roff})
    list(APPEND ZEM_MAN_PAGES_GZ ${roff}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ZEM_MAN_PAGES} ${ZEM_MAN_PAGES_GZ})
else()
  message(WARNING "scdoc or gzip not found: no manual pages, and the packages lack them "
                  "(./dev.sh installs scdoc)")
endif()

# The Debian changelog, compressed as the package wants it.
configure_file(${ZEM_PACKAGING_DIR}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
if(ZEM_GZIP)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${ZEM_GZIP} -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
            > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    VERBATIM)
  add_custom_target(deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
endif()

# /usr/bin/zemdb: a link to the installed program (absolute, as it crosses
# top-level folders).
file(CREATE_LINK /${ZEM_DEB_PROGRAM_DIR}/zemdb ${PROJECT_BINARY_DIR}/packaging/zemdb SYMBOLIC)

set(ZEM_DOCS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/salvage-report.md
             ${PROJECT_SOURCE_DIR}/docs/zemdb-json.md ${PROJECT_SOURCE_DIR}/docs/file-format.md
             ${PROJECT_SOURCE_DIR}/docs/shared-folder.md)

# Bundle component (the programs are installed by their own CMakeLists).
install(FILES ${ZEM_DOCS} DESTINATION ${ZEM_BUNDLE_DOC_DIR} COMPONENT bundle EXCLUDE_FROM_ALL)
if(ZEM_MAN_PAGES)
  install(FILES ${ZEM_MAN_PAGES} DESTINATION ${ZEM_BUNDLE_DOC_DIR}/man
          COMPONENT bundle EXCLUDE_FROM_ALL)
endif()

# Deb component.
install(FILES ${PROJECT_BINARY_DIR}/packaging/zemdb DESTINATION usr/bin
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${ZEM_PACKAGING_DIR}/zemrebuild.desktop DESTINATION usr/share/applications
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${ZEM_PACKAGING_DIR}/zemrebuild.svg
        DESTINATION usr/share/icons/hicolor/scalable/apps COMPONENT deb EXCLUDE_FROM_ALL)
if(ZEM_MAN_PAGES_GZ)
  install(FILES ${ZEM_MAN_PAGES_GZ} DESTINATION usr/share/man/man1
          COMPONENT deb EXCLUDE_FROM_ALL)
endif()
install(FILES ${ZEM_DOCS} ${ZEM_PACKAGING_DIR}/copyright DESTINATION ${ZEM_DEB_DOC_DIR}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${ZEM_DEB_DOC_DIR}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${ZEM_PACKAGING_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${ZEM_PACKAGE_NAME} COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME ${ZEM_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "ZEM Database Utilities developers")
set(CPACK_PACKAGE_CONTACT "ZEM Database Utilities developers <zem-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "repair and reorganise ZEM database files")
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL bundle deb)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME ${ZEM_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zemrebuild rebuilds, compacts and merges ZEM database files in a window;
 zemdb verifies, inspects, dumps and repairs them from the command line.
 Both are installed in /opt/zem/console/managers, where they must run.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ZEM_PACKAGING_DIR}/postinst ${ZEM_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
