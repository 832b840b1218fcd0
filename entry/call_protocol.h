// The progress-dialog protocol that wraps Load and Save: with a progress
// parameter of 0 the plug-in opens the common library's display for the length
// of the call; any other value means the host watches progress itself.
#pragma once

#include <cstdint>

// 1 when the call may go on. 0 when the display did not open: status 2 is set
// and the export returns its failure value at once.
[[nodiscard]] int GifOpenProgress(uint32_t progressParam, uint32_t dialogArg1, uint32_t dialogArg2,
                                  uint32_t dialogArg3);
// Closes what GifOpenProgress opened; call once on every path after it succeeded.
void GifCloseProgress(uint32_t progressParam);
