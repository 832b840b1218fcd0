// Frame ranges as users type them: "3", "0-9", "last", "all", and lists of
// these, "0-9,20,30-" (an open end runs to the last frame; "9-0" runs
// backwards, so a list can reorder). A range is checked for its form when
// the command line is parsed and against the frame count when the GIF is
// read, since only then is "last" known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxgif {

class FrameSelection {
   public:
    // UsageError naming option when text is not a range; "" selects nothing.
    static FrameSelection Parse(const std::string& text, const std::string& option);

    bool Given() const { return !pieces_.empty(); }
    // One frame: a number or "last".
    bool Single() const;
    // The frames in the order the list gives them; false (with *error naming
    // the frame) when one is past the last frame.
    [[nodiscard]] bool Resolve(uint32_t count, std::vector<uint32_t>* frames,
                               std::string* error) const;
    const std::string& Text() const { return text_; }

   private:
    // A bound of kLast stands for the last frame, as an open end does.
    static constexpr int64_t kLast = -1;
    struct Piece {
        int64_t from = 0;
        int64_t to = 0;
    };
    std::string text_;
    std::vector<Piece> pieces_;
};

}  // namespace qxgif
