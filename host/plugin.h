// The GIF plug-in as qxgif reaches it: libQx9GifD.so loaded with dlopen and
// its three exports found with dlsym, as any host would. Relies on the
// pointer types of qx/gif_plugin.h.
#pragma once

#include <qx/gif_plugin.h>

#include <string>

namespace qxgif {

struct GifPlugin {
    QXGifFileInfoProc info = nullptr;
    QXGifFileLoadProc load = nullptr;
    QXGifFileSaveProc save = nullptr;
};

// Loads the plug-in from the lib directory beside the executable's bin
// directory, else by its name through the loader's search path. The library
// stays loaded for the life of the process.
[[nodiscard]] bool LoadGifPlugin(GifPlugin* plugin, std::string* error);

}  // namespace qxgif
