// The temporary folder (TMPDIR) of a test: set for the length of a test, or
// of a part of one, and put back as it was after, so that the temporary
// files a test makes are its own to count and the next test finds the
// environment it started with. Relies on no other thread reading the
// environment while it changes.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "test_support.h"

// Sets TMPDIR (null: takes it away) while it lives, then restores the value
// it found; it takes TMPDIR away again only if it found none.
class TmpdirOverride {
   public:
    explicit TmpdirOverride(const char* value) {
        const char* old = getenv("TMPDIR");
        if (old != nullptr) old_ = old;
        if (value != nullptr) {
            setenv("TMPDIR", value, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ~TmpdirOverride() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    TmpdirOverride(const TmpdirOverride&) = delete;
    TmpdirOverride& operator=(const TmpdirOverride&) = delete;

   private:
    std::optional<std::string> old_;
};

// A test fixture whose TMPDIR is a scratch folder of its own for the length
// of each test, so that a temporary file left behind is seen, on top of the
// leak checks of LeakCheckedTest. work_ is a second scratch folder for the
// files the test itself makes.
class TmpdirCheckedTest : public LeakCheckedTest {
   protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        tmpdir_.emplace(tempDir_.path.c_str());
    }
    void TearDown() override {
        EXPECT_EQ(tempDir_.EntryCount(), 0u) << "a temporary file was left behind";
        tmpdir_.reset();
        LeakCheckedTest::TearDown();
    }
    ScratchDir tempDir_;
    ScratchDir work_;

   private:
    std::optional<TmpdirOverride> tmpdir_;
};
