# The Windows programs' resources: each gets its icon, its version information (from the project's
# version) and the application manifest, compiled by windres from a script configured for it.
#
#   qd_add_windows_resources(TARGET FILE_NAME DESCRIPTION)

set(QD_RESOURCE_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
# Windows versions have four numbers; the project's has three, and the fourth is 0.
set(QD_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(QD_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(QD_ICON_PATH ${QD_RESOURCE_DIR}/quarrydock.ico)

function(qd_add_windows_resources QD_TARGET QD_FILE_NAME QD_FILE_DESCRIPTION)
  set(dir ${PROJECT_BINARY_DIR}/generated/resources/${QD_TARGET})
  set(QD_MANIFEST_PATH ${dir}/${QD_FILE_NAME}.manifest)
  configure_file(${QD_RESOURCE_DIR}/quarrydock.manifest ${QD_MANIFEST_PATH} @ONLY)
  configure_file(${QD_RESOURCE_DIR}/quarrydock.rc.in ${dir}/${QD_TARGET}.rc @ONLY)
  target_sources(${QD_TARGET} PRIVATE ${dir}/${QD_TARGET}.rc)
  target_include_directories(${QD_TARGET} PRIVATE ${QD_RESOURCE_DIR})
  # windres reads the icon and the manifest itself: a change to either must rebuild the resources.
  set_source_files_properties(${dir}/${QD_TARGET}.rc PROPERTIES
    OBJECT_DEPENDS "${QD_ICON_PATH};${QD_MANIFEST_PATH};${QD_RESOURCE_DIR}/resource_ids.h")
endfunction()
