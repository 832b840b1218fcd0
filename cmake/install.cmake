# Installs the three libraries, qxgif and the public headers, with a
# pkg-config file and a CMake package, so that a host written elsewhere needs
# one line to find and link the plug-in:
#   pkg-config --cflags --libs qx9gif
#   find_package(Qx9Gif REQUIRED)  +  target_link_libraries(app Qx9Gif::Qx9GifD)
include(CMakePackageConfigHelpers)

# Each library's soname follows the major version: a host built against 1.x
# loads any later 1.x.
set_target_properties(qxplatform Qx9ComD Qx9GifD PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

install(TARGETS qxplatform Qx9ComD Qx9GifD EXPORT Qx9GifTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qxgif RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES platform/include/qx/platform.h comlib/include/qx/comlib.h
              comlib/include/qx/version.h entry/include/qx/gif_plugin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qx)

install(EXPORT Qx9GifTargets NAMESPACE Qx9Gif:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Qx9Gif)
file(WRITE ${CMAKE_BINARY_DIR}/Qx9GifConfig.cmake.in [=[
@PACKAGE_INIT@
include("${CMAKE_CURRENT_LIST_DIR}/Qx9GifTargets.cmake")
check_required_components(Qx9Gif)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/Qx9GifConfig.cmake.in
  ${CMAKE_BINARY_DIR}/Qx9GifConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Qx9Gif)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/Qx9GifConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/Qx9GifConfig.cmake ${CMAKE_BINARY_DIR}/Qx9GifConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Qx9Gif)

file(WRITE ${CMAKE_BINARY_DIR}/qx9gif.pc.in [=[
prefix=${pcfiledir}/@QX_PC_TO_PREFIX@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: qx9gif
Description: GIF format plug-in Qx9GifD with its common library and platform layer
Version: @PROJECT_VERSION@
Libs: -L${libdir} -lQx9GifD -lQx9ComD -lqxplatform
Cflags: -I${includedir}
]=])
# Relative to the .pc file, so the package still works when installed with
# cmake --install --prefix somewhere else than the configured prefix.
file(RELATIVE_PATH QX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_BINARY_DIR}/qx9gif.pc.in ${CMAKE_BINARY_DIR}/qx9gif.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qx9gif.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
