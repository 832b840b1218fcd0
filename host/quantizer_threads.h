// How many threads libimagequant may use. The Debian libimagequant runs its
// loops on OpenMP, and OpenMP starts as many threads as the machine has
// cores for every thread that calls it, each spinning while it waits: a
// batch of N jobs then ran N times the cores, and a single save kept every
// core busy. qxgif therefore loads libimagequant itself (quantizer_threads.cpp)
// so that OpenMP's waiting threads sleep, and tells each of its own threads
// what share of the job's threads its quantising may take.
#pragma once

#include <libimagequant.h>

namespace qxgif {

// For std::unique_ptr of the library's objects.
struct LiqAttrFree {
    void operator()(liq_attr* attr) const { liq_attr_destroy(attr); }
};
struct LiqImageFree {
    void operator()(liq_image* image) const { liq_image_destroy(image); }
};
struct LiqHistogramFree {
    void operator()(liq_histogram* histogram) const { liq_histogram_destroy(histogram); }
};
struct LiqResultFree {
    void operator()(liq_result* result) const { liq_result_destroy(result); }
};

// Loads libimagequant at once; a program calls it before it starts threads.
// Later calls, and the quantiser's first use without it, do nothing more.
void PrepareQuantizer();

// The threads that quantising on the calling thread may use from now on, at
// least 1; 0 leaves OpenMP's own choice. Each thread of qxgif has its own.
void SetQuantizerThreads(unsigned threads);

// The share of jobs threads that each of workers threads at work takes, at
// most the two that quantising puts to use.
unsigned QuantizerShare(unsigned jobs, unsigned workers);

}  // namespace qxgif
