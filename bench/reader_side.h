// gif_bench's reader side (bench/reader_side.cpp): the animation reader's
// benchmarks, registered beside the others on the same inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/inputs.h"

namespace bench {

// Registers the reader's benchmarks on the animation (the last input) and on
// long animations of small frames made from it; a failed start-up check of
// ours sets *anyFailure when its benchmark runs.
void RegisterReaderBenchmarks(const std::vector<BenchInput>& inputs, uint32_t quietProgress,
                              bool* anyFailure);
void FreeReaderInputs();

}  // namespace bench
