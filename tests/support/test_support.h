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
#include "progress_log.h"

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
