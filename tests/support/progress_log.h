// A progress receiver that records every report, shared by the tests and the
// fuzz targets that compare progress.
#pragma once

#include <qx/comlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Records every progress report and cancels at a chosen report.
struct ProgressLog {
    struct Report {
        int32_t count;
        int32_t total;
    };
    std::vector<Report> reports;
    size_t cancelAt = 0;  // 1-based report that returns 0; 0 never cancels
    uint32_t param = 0;

    ProgressLog() { param = QXRegisterProgressReceiver(&ProgressLog::Receive, this); }
    ~ProgressLog() { QXUnregisterProgressReceiver(param); }
    ProgressLog(const ProgressLog&) = delete;
    ProgressLog& operator=(const ProgressLog&) = delete;

    static int32_t Receive(void* context, int32_t count, int32_t total, int32_t, int32_t) {
        auto* log = static_cast<ProgressLog*>(context);
        log->reports.push_back({count, total});
        return log->cancelAt != 0 && log->reports.size() == log->cancelAt ? 0 : 1;
    }
};
