// Finds and loads libQx9GifD.so for qxgif (see plugin.h). Relies on Linux's
// /proc/self/exe for the executable's own directory and on dlopen/dlsym.
#include "plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#ifndef QXGIF_PLUGIN_NAME
// Must stay a string literal, also when the build defines it, because it is joined to neighbouring
// literals below.
#define QXGIF_PLUGIN_NAME "libQx9GifD.so"
#endif

namespace qxgif {

std::string ExecutableDirectory() {
    std::vector<char> path(4096);
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) return {};
    std::string exe(path.data(), static_cast<size_t>(length));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string{} : exe.substr(0, slash);
}

namespace {

// Proc is deduced from the field passed in and dlsym knows no types, so a name paired with the
// wrong field of the same shape still compiles.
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

template <typename Proc>
void FindOptional(void* library, const char* name, Proc* proc) {
    *proc = reinterpret_cast<Proc>(dlsym(library, name));
}

}  // namespace

bool LoadGifPlugin(GifPlugin* plugin, std::string* error) {
    void* library = nullptr;
    const std::string directory = ExecutableDirectory();
    std::string besideError;
    // Without this test an empty directory would turn the path into "/../lib/", resolved from the
    // root. With the executable in /opt/q/bin, the path tried is /opt/q/bin/../lib/ plus the name.
    if (!directory.empty()) {
        const std::string path = directory + "/../lib/" QXGIF_PLUGIN_NAME;
        // RTLD_NOW makes an unresolved symbol fail here, with a reason, rather than in the middle
        // of a later call.
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A file that is absent here is normal and stays silent. One that exists but will not load
        // has its reason kept, since the next dlopen may replace it with a less useful "not
        // found".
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
    // Stops at the first missing export, which the error names; fields found before it stay set,
    // so the table is usable only after true.
    if (!FindExport(library, "_QXGifFileInfo", &plugin->info, error) ||
        !FindExport(library, "_QXGifFileLoad", &plugin->load, error) ||
        !FindExport(library, "_QXGifFileSave", &plugin->save, error)) {
        return false;
    }
    FindOptional(library, "_QXGifFrameInfo", &plugin->frameInfo);
    FindOptional(library, "QXGetErrorReason", &plugin->errorReason);
    FindOptional(library, "QXErrorReasonText", &plugin->reasonText);
    FindOptional(library, "QXSetPixelLimit", &plugin->setPixelLimit);
    FindOptional(library, "QXGetPixelLimit", &plugin->getPixelLimit);
    FindOptional(library, "QXLibraryVersion", &plugin->libraryVersion);
    FindOptional(library, "_QXGifOpenReader", &plugin->openReader);
    FindOptional(library, "_QXGifReaderFrameInfo", &plugin->readerFrameInfo);
    // readerLoad and readerCompose share one type, so the compiler would not notice their names
    // being swapped.
    FindOptional(library, "_QXGifReaderLoad", &plugin->readerLoad);
    FindOptional(library, "_QXGifReaderCompose", &plugin->readerCompose);
    FindOptional(library, "_QXGifCloseReader", &plugin->closeReader);
    FindOptional(library, "_QXGifOpenWriter", &plugin->openWriter);
    FindOptional(library, "_QXGifWriterAddFrame", &plugin->writerAddFrame);
    FindOptional(library, "_QXGifCloseWriter", &plugin->closeWriter);
    return true;
}

// Fixed when qxgif is compiled, so it can differ from what the loaded plug-in's libraryVersion
// reports.
std::string HeaderVersion() {
#ifdef QX9GIF_VERSION_MAJOR
    return std::to_string(QX9GIF_VERSION_MAJOR) + "." + std::to_string(QX9GIF_VERSION_MINOR) + "." +
           std::to_string(QX9GIF_VERSION_PATCH);
#else
    return "";
#endif
}

}  // namespace qxgif
