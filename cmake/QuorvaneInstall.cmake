# What `cmake --install` puts under its prefix: the protocol library, the emulator library and
# the base and ILDA libraries it links, their public headers, a CMake package and pkg-config files,
# and the programs.
#
#   find_package(quorvane CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE quorvane::dac_emulator)   # or quorvane::quorvane, quorvane::ilda

include(CMakePackageConfigHelpers)

set(QUORVANE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvane)

install(TARGETS quorvane quorvane_base quorvane_ilda quorvane_dac_emulator
    EXPORT quorvaneTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(include_dir protocol/include base/include ilda/include emulator/include)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${include_dir}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT quorvaneTargets
    NAMESPACE quorvane::
    DESTINATION ${QUORVANE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvaneConfig.cmake.in
    ${PROJECT_BINARY_DIR}/quorvaneConfig.cmake
    INSTALL_DESTINATION ${QUORVANE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvaneConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/quorvaneConfig.cmake
    ${PROJECT_BINARY_DIR}/quorvaneConfigVersion.cmake
    DESTINATION ${QUORVANE_PACKAGE_DIR})

# The prefix is found from where the .pc file lies, so that an install under any --prefix works.
file(RELATIVE_PATH QUORVANE_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUORVANE_PC_PREFIX "${QUORVANE_PC_PREFIX}")
foreach(package quorvane quorvane_ilda quorvane_dac_emulator)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${package}.pc.in
        ${PROJECT_BINARY_DIR}/${package}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${package}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

foreach(program visualiser dac-client dac-emulator)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
