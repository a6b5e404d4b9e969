# Installs the public headers, the library with a CMake package, and the two programs that go with it
# (vorta-host, vorta-simulate).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorta DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET vorta_hdr)
  # The HTP wrapper stand-in is a run-time dependency of the library, so the package exports it too;
  # its headers are the source tree's and stay out of the package.
  set_property(TARGET morvane_qnnhtp PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
  install(TARGETS vorta_hdr morvane_qnnhtp EXPORT VortaHdrTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT VortaHdrTargets NAMESPACE VortaHdr:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VortaHdr)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VortaHdrConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/VortaHdrConfig.cmake
                                INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VortaHdr)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/VortaHdrConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/VortaHdrConfig.cmake ${PROJECT_BINARY_DIR}/VortaHdrConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VortaHdr)
endif()

foreach(program vorta-host vorta-simulate)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
