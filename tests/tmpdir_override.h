// TMPDIR set for the length of a test (or of a part of one) and put back
// after, so that the temporary files a test makes are its own to count.
// Relies on no other thread reading the environment while it changes.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

// Sets TMPDIR for one test and puts the old value back.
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
