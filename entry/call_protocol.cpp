// The progress-dialog protocol shared by Load and Save.
#include "entry/call_protocol.h"

#include "common/gif_imports.h"

// Opens and closes the display by progressParam alone, keeping no record, so both need the same
// value.
int GifOpenProgress(uint32_t progressParam, uint32_t dialogArg1, uint32_t dialogArg2,
                    uint32_t dialogArg3) {
    if (progressParam != 0) return 1;
    if (!PercentDlgOpen(dialogArg1, dialogArg2, dialogArg3)) {
        SetErrorStatus(2);
        return 0;
    }
    return 1;
}

// After a refused open, this would close a display the thread already had.
void GifCloseProgress(uint32_t progressParam) {
    if (progressParam == 0) PercentDlgClose();
}
