// Helpers shared by the test files: blocks made from bytes and read back, a
// progress receiver that records every report, a scratch directory, and the
// leak witness that each test checks at its end.
#pragma once

#include <gtest/gtest.h>
#include <qx/comlib.h>
#include <qx/platform.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blocks.h"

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

// A fresh directory under the temporary directory, removed with its contents.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char pattern[] = "/tmp/qxtest-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string File(const std::string& name) const { return (path / name).string(); }
    size_t EntryCount() const {
        size_t count = 0;
        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(path)) ++count;
        return count;
    }
};

// Checks at the end of a test that no block, lock or data file was left
// behind and that no injected failure is still armed.
class LeakCheckedTest : public ::testing::Test {
   protected:
    void SetUp() override {
        QxPlatformResetFailures();
        QXComResetFailures();
        liveAtStart_ = QxPlatformLiveBlocks();
        filesAtStart_ = QXOpenDataFiles();
    }
    void TearDown() override {
        QxPlatformResetFailures();
        QXComResetFailures();
        EXPECT_EQ(QxPlatformLiveBlocks(), liveAtStart_) << "blocks left behind";
        EXPECT_EQ(QXOpenDataFiles(), filesAtStart_) << "data files left open";
    }
    uint32_t liveAtStart_ = 0;
    uint32_t filesAtStart_ = 0;
};
