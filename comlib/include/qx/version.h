/* The version of the plug-in and its libraries, written once: the build
 * reads it from here, and qx/gif_plugin.h brings it to hosts.
 * QXLibraryVersion() of qx/comlib.h gives the numbers of the library
 * actually loaded. Hosts built for major version N work with any N.x
 * library, whose sonames end in .so.N.
 *
 * The header compiles as C89 and later and as C++11 and later.
 */
#ifndef QX_VERSION_H
#define QX_VERSION_H

#define QX9GIF_VERSION_MAJOR 1
#define QX9GIF_VERSION_MINOR 1
#define QX9GIF_VERSION_PATCH 0

#endif /* QX_VERSION_H */
