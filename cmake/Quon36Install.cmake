# Install rules: the public header, the shared and static libraries, a CMake package
# (find_package(Quon36) gives Quon36::quon36 and Quon36::quon36_static) and quon36.pc.
include(CMakePackageConfigHelpers)

set(QUON_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quon36)

install(FILES ${PROJECT_SOURCE_DIR}/export/Quon36/Quon
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Quon36)

install(TARGETS quon36 quon36_static EXPORT Quon36Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT Quon36Targets
        NAMESPACE Quon36::
        DESTINATION ${QUON_CMAKE_INSTALL_DIR})

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/Quon36Config.cmake.in
    ${PROJECT_BINARY_DIR}/Quon36Config.cmake
    INSTALL_DESTINATION ${QUON_CMAKE_INSTALL_DIR})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/Quon36ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Quon36Config.cmake
              ${PROJECT_BINARY_DIR}/Quon36ConfigVersion.cmake
        DESTINATION ${QUON_CMAKE_INSTALL_DIR})

# quon36.pc finds the prefix from its own place, so `cmake --install --prefix` elsewhere still
# gives a working file; an absolute library or include directory is written as it is.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH QUON_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" QUON_PC_UP "${QUON_PC_UP}")
    set(QUON_PC_PREFIX "\${pcfiledir}/${QUON_PC_UP}")
else()
    set(QUON_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(QUON_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(QUON_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quon36.pc.in ${PROJECT_BINARY_DIR}/quon36.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quon36.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
