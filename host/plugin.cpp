// Finds and loads libQx9GifD.so for qxgif (see plugin.h). Relies on Linux's
// /proc/self/exe for the executable's own directory and on dlopen/dlsym.
#include "plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#ifndef QXGIF_PLUGIN_NAME
#define QXGIF_PLUGIN_NAME "libQx9GifD.so"
#endif

namespace qxgif {
namespace {

std::string ExecutableDirectory() {
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    std::string exe(path.data(), static_cast<size_t>(length));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string{} : exe.substr(0, slash);
}

template <typename Proc>
bool FindExport(void* library, const char* name, Proc* proc, std::string* error) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        *error = std::string("the plug-in has no export ") + name;
        return false;
    }
    *proc = reinterpret_cast<Proc>(symbol);
    return true;
}

}  // namespace

bool LoadGifPlugin(GifPlugin* plugin, std::string* error) {
    void* library = nullptr;
    const std::string directory = ExecutableDirectory();
    std::string besideError;
    if (!directory.empty()) {
        const std::string path = directory + "/../lib/" QXGIF_PLUGIN_NAME;
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr && access(path.c_str(), F_OK) == 0) {
            const char* reason = dlerror();
            besideError = reason != nullptr ? reason : path;
        }
    }
    // Installed elsewhere, or found through the executable's run path or
    // LD_LIBRARY_PATH.
    if (library == nullptr) library = dlopen(QXGIF_PLUGIN_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load the GIF plug-in " QXGIF_PLUGIN_NAME ": ";
        *error += !besideError.empty() ? besideError : reason != nullptr ? reason : "not found";
        return false;
    }
    return FindExport(library, "_QXGifFileInfo", &plugin->info, error) &&
           FindExport(library, "_QXGifFileLoad", &plugin->load, error) &&
           FindExport(library, "_QXGifFileSave", &plugin->save, error);
}

}  // namespace qxgif
