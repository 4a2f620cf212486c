# What `cmake --install` puts under the prefix: the shared library with its
# version and SONAME, qvapi.h, the tools, the man pages, the catalogue, the examples, a
# pkg-config file and a CMake package (find_package(qvapi32a) gives the
# imported target qvapi32a::qvapi32a).
include(CMakePackageConfigHelpers)

set(QV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvapi32a)
set(QV_DATA_DIR ${CMAKE_INSTALL_DATADIR}/qvapi32a)

if(TARGET qvapi32a)
  install(TARGETS qvapi32a EXPORT qvapi32aTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT qvapi32aTargets NAMESPACE qvapi32a:: DESTINATION ${QV_CMAKE_PACKAGE_DIR})

  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qvapi32aConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qvapi32aConfig.cmake INSTALL_DESTINATION ${QV_CMAKE_PACKAGE_DIR}
    PATH_VARS QV_DATA_DIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/qvapi32aConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/qvapi32aConfig.cmake ${CMAKE_BINARY_DIR}/qvapi32aConfigVersion.cmake
    DESTINATION ${QV_CMAKE_PACKAGE_DIR})

  # The prefix is found from where the .pc file lies, so that an install
  # under another prefix (cmake --install --prefix) is still right.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH QV_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
    string(REGEX REPLACE "/$" "" QV_PC_UP "${QV_PC_UP}")
    set(QV_PC_PREFIX "\${pcfiledir}/${QV_PC_UP}")
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(QV_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(QV_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/qvapi32a.pc.in ${CMAKE_BINARY_DIR}/qvapi32a.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/qvapi32a.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

foreach(tool qvswitch qvcli)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/data/message.cfg DESTINATION ${QV_DATA_DIR})

# The man pages: the tools' in section 1, the library's in section 3.
install(FILES ${CMAKE_SOURCE_DIR}/man/qvcli.1 ${CMAKE_SOURCE_DIR}/man/qvswitch.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/qvapi32a.3 ${CMAKE_SOURCE_DIR}/man/qvclient.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${CMAKE_SOURCE_DIR}/examples/host.c ${CMAKE_SOURCE_DIR}/examples/qvbroker.ini
              ${CMAKE_SOURCE_DIR}/examples/threaded_host.c ${CMAKE_SOURCE_DIR}/examples/two_clients.py
              ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt
        DESTINATION ${QV_DATA_DIR}/examples)
