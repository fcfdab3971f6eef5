# Run by CPack after it has installed the files to be packed: compresses the manual pages of the
# staging tree as Debian keeps them (gzip -9n: best compression, no name or time stamp inside).
file(GLOB_RECURSE qd_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
list(FILTER qd_pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
if(NOT qd_pages)
  message(FATAL_ERROR "no manual page below ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(page ${qd_pages})
  execute_process(COMMAND ${CPACK_QD_GZIP} -9nf ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
