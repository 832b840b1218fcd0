// libimagequant for qxgif, loaded with dlopen rather than linked (see
// quantizer_threads.h). The functions of libimagequant.h that qxgif calls
// are defined here and forward to the library, so the image code calls them
// by their own names. Two things need the library loaded by qxgif itself:
// OpenMP reads its wait policy once, when it is loaded, so the policy must
// be in the environment before that (passive: a waiting thread sleeps
// instead of spinning on a core that another job or program needs); and the
// thread count is OpenMP's per-thread setting, which is applied on the
// calling thread before each call that runs parallel loops. Relies on
// dlopen/dlsym and on the soname of Debian's libimagequant0.
#include "quantizer_threads.h"

#include <dlfcn.h>
#include <libimagequant.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace qxgif {
namespace {

constexpr char kLibraryName[] = "libimagequant.so.0";
// The remap with error diffusion runs on one thread, so a photo's quantising
// gains little past two: a 1000x700 save took 0.34 s of wall and 0.43 s of
// CPU time on two, 0.29 s and 0.45 s on four (bench/quantizer_cpu.sh), which
// keeps three cores of a busy machine from its other work for 0.05 s.
constexpr unsigned kMostUseful = 2;

using SetThreadsProc = void (*)(int);

struct Quantizer {
    void* library = nullptr;
    SetThreadsProc setThreads = nullptr;
};

const Quantizer& LoadedQuantizer() {
    static Quantizer quantizer;
    static std::once_flag once;
    std::call_once(once, [] {
        // A user's own choice stays.
        setenv("OMP_WAIT_POLICY", "passive", 0);
        quantizer.library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
        if (quantizer.library == nullptr) return;
        // OpenMP came in as the library's dependency, so the library's
        // handle finds it.
        quantizer.setThreads =
            reinterpret_cast<SetThreadsProc>(dlsym(quantizer.library, "omp_set_num_threads"));
    });
    return quantizer;
}

thread_local unsigned wantedThreads = 0;
thread_local unsigned appliedThreads = 0;

void ApplyThreads() {
    const Quantizer& quantizer = LoadedQuantizer();
    if (wantedThreads == 0 || wantedThreads == appliedThreads || quantizer.setThreads == nullptr) {
        return;
    }
    quantizer.setThreads(static_cast<int>(wantedThreads));
    appliedThreads = wantedThreads;
}

template <typename Proc>
Proc Find(const char* name) {
    void* library = LoadedQuantizer().library;
    return library == nullptr ? nullptr : reinterpret_cast<Proc>(dlsym(library, name));
}

}  // namespace

void PrepareQuantizer() { (void)LoadedQuantizer(); }

void SetQuantizerThreads(unsigned threads) { wantedThreads = threads; }

unsigned QuantizerShare(unsigned jobs, unsigned workers) {
    return std::clamp(jobs / std::max(1u, workers), 1u, kMostUseful);
}

}  // namespace qxgif

// Each forwarder finds its function once; without the library, calls that
// make something give null or LIQ_UNSUPPORTED, which callers already treat
// as the quantiser's failure.
#define QXGIF_LIQ_FORWARD(result, name, parameters, arguments, missing) \
    extern "C" result name parameters {                                 \
        static const auto real = qxgif::Find<decltype(&::name)>(#name); \
        if (real == nullptr) return missing;                            \
        qxgif::ApplyThreads();                                          \
        return real arguments;                                          \
    }

QXGIF_LIQ_FORWARD(liq_attr*, liq_attr_create, (void), (), nullptr)
QXGIF_LIQ_FORWARD(void, liq_attr_destroy, (liq_attr * attr), (attr), void())
QXGIF_LIQ_FORWARD(liq_error, liq_set_max_colors, (liq_attr * attr, int colors), (attr, colors),
                  LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(liq_error, liq_set_speed, (liq_attr * attr, int speed), (attr, speed),
                  LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(liq_image*, liq_image_create_rgba,
                  (const liq_attr* attr, const void* bitmap, int width, int height, double gamma),
                  (attr, bitmap, width, height, gamma), nullptr)
QXGIF_LIQ_FORWARD(liq_error, liq_image_add_fixed_color, (liq_image * image, liq_color color),
                  (image, color), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(void, liq_image_destroy, (liq_image * image), (image), void())
QXGIF_LIQ_FORWARD(liq_error, liq_image_quantize,
                  (liq_image* const image, liq_attr* const options, liq_result** result),
                  (image, options, result), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(liq_histogram*, liq_histogram_create, (const liq_attr* attr), (attr), nullptr)
QXGIF_LIQ_FORWARD(liq_error, liq_histogram_add_image,
                  (liq_histogram * histogram, const liq_attr* attr, liq_image* image),
                  (histogram, attr, image), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(liq_error, liq_histogram_add_fixed_color,
                  (liq_histogram * histogram, liq_color color, double gamma),
                  (histogram, color, gamma), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(liq_error, liq_histogram_quantize,
                  (liq_histogram* const histogram, liq_attr* const options, liq_result** result),
                  (histogram, options, result), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(void, liq_histogram_destroy, (liq_histogram * histogram), (histogram), void())
QXGIF_LIQ_FORWARD(liq_error, liq_set_dithering_level, (liq_result * result, float level),
                  (result, level), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(const liq_palette*, liq_get_palette, (liq_result * result), (result), nullptr)
QXGIF_LIQ_FORWARD(liq_error, liq_write_remapped_image,
                  (liq_result * result, liq_image* image, void* buffer, size_t bufferSize),
                  (result, image, buffer, bufferSize), LIQ_UNSUPPORTED)
QXGIF_LIQ_FORWARD(void, liq_result_destroy, (liq_result * result), (result), void())
