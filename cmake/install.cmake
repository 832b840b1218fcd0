# Installs the three libraries, qxgif and the public headers, with a
# pkg-config file and a CMake package, so that a host written elsewhere needs
# one line to find and link the plug-in:
#   pkg-config --cflags --libs qx9gif
#   find_package(Qx9Gif REQUIRED)  +  target_link_libraries(app Qx9Gif::Qx9GifD)
include(CMakePackageConfigHelpers)

# Each library's soname follows the major version: a host built against 1.x
# loads any later 1.x. Installed, each finds the others in its own folder
# (RUNPATH $ORIGIN), so a host needs to be told only where the plug-in is.
set_target_properties(qxplatform Qx9ComD Qx9GifD PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "\$ORIGIN")

install(TARGETS qxplatform Qx9ComD Qx9GifD EXPORT Qx9GifTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS qxgif RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QXGIF_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QXGIF_SAMPLE_FRAMES} DESTINATION ${CMAKE_INSTALL_DATADIR}/qxgif/samples)

# What is installed carries no debug information, and so no path of this
# tree, except from a Debug build, which is installed for debugging.
if(CMAKE_STRIP)
  foreach(target qxplatform Qx9ComD Qx9GifD qxgif)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      set(installed "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>")
      set(how --strip-all)
    else()
      set(installed "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>")
      set(how --strip-unneeded)
    endif()
    install(CODE "
      if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" ${how}
                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\"
                        RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"strip ${installed} failed\")
        endif()
      endif()")
  endforeach()
endif()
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
