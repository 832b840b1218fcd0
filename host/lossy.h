// Lossy compression for recordings: a pixel takes the index of its left or
// upper neighbour where that colour lies within the allowed error of its own,
// so that rows become longer runs and repeats, which LZW codes in fewer
// codes. The error is measured from the pixel's own colour, so it never
// grows past the bound however long a run gets; the transparent index is
// never traded for a colour or the other way round; a pixel that showed the
// same index in the frame before takes what that pixel took, so a still
// background stays still and the writer's optimiser still finds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "palette.h"

namespace qxgif {

// The frames (8-bit DIBs of one size; others are left as they are) made
// lossy with an error bound of lossiness (Euclidean distance in RGB).
[[nodiscard]] bool MakeLossy(uint32_t lossiness, std::vector<PalettedFrame>* frames,
                             std::string* error);

}  // namespace qxgif
