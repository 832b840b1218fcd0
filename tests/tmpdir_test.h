// A test fixture whose temporary directory (TMPDIR) is a scratch directory of
// its own for the length of each test, so that a temporary file left behind
// is seen, on top of the leak checks of LeakCheckedTest.
#pragma once

#include <stdlib.h>

#include <string>

#include "test_support.h"

class TmpdirCheckedTest : public LeakCheckedTest {
   protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        const char* old = std::getenv("TMPDIR");
        hadTmpdir_ = old != nullptr;
        if (hadTmpdir_) oldTmpdir_ = old;
        setenv("TMPDIR", tempDir_.path.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(tempDir_.EntryCount(), 0u) << "a temporary file was left behind";
        if (hadTmpdir_) {
            setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        LeakCheckedTest::TearDown();
    }
    ScratchDir tempDir_;
    ScratchDir work_;
    bool hadTmpdir_ = false;
    std::string oldTmpdir_;
};
