# Run by CPack after it has installed the files to be packed, as Debian keeps them: compresses the
# manual pages and the changelog of the staging tree (gzip -9n: best compression, no name or time
# stamp inside) and drops the compiler's notes from the stripped program (the .comment and .note
# sections, as Debian's own packaging tools do).
file(GLOB_RECURSE qd_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
list(FILTER qd_pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
if(NOT qd_pages)
  message(FATAL_ERROR "no manual page below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
file(GLOB_RECURSE qd_changelogs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/quarrydock/changelog")
if(NOT qd_changelogs)
  message(FATAL_ERROR "no changelog below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(file ${qd_pages} ${qd_changelogs})
  execute_process(COMMAND ${CPACK_QD_GZIP} -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endforeach()
file(GLOB qd_programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program ${qd_programs})
  execute_process(COMMAND ${CPACK_QD_STRIP} --remove-section=.comment --remove-section=.note ${program}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
