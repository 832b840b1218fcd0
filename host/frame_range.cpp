// Parses and resolves frame ranges (see frame_range.h).
#include "frame_range.h"

#include "commands.h"

namespace qxgif {
namespace {

// A frame number or "last"; false when the word is neither.
bool ParseBound(const std::string& word, int64_t last, int64_t* bound) {
    if (word == "last") {
        *bound = last;
        return true;
    }
    // Ten digits are enough for INT32_MAX (2147483647) and keep value far inside int64_t, so the
    // loop cannot overflow. An eleven-digit word is refused even when it only has leading zeros.
    if (word.empty() || word.size() > 10) return false;
    int64_t value = 0;
    for (const char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > INT32_MAX) return false;
    *bound = value;
    return true;
}

}  // namespace

FrameSelection FrameSelection::Parse(const std::string& text, const std::string& option) {
    FrameSelection selection;
    selection.text_ = text;
    // With no pieces, Given() is false and Resolve succeeds with an empty list. An empty piece
    // inside a list, as in "0,,3", is different: it reaches ParseBound and is refused.
    if (text.empty()) return selection;
    const auto refuse = [&](const std::string& piece) {
        return UsageError{option + " takes a number, a range or a list of frames (N, N-M, N-, " +
                          "last, all, 0-9,20,30-), not '" + piece + "'"};
    };
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // After the last comma, comma is npos and the count is still larger than what remains, so
        // substr takes the rest of the text.
        const std::string piece = text.substr(start, comma - start);
        Piece range;
        const size_t dash = piece.find('-');
        if (piece == "all") {
            range = {0, kLast};
        } else if (dash == std::string::npos) {
            if (!ParseBound(piece, kLast, &range.from)) throw refuse(piece);
            range.to = range.from;
        } else {
            // Only the first dash splits. "20-" gives 20 to kLast, "-5" fails on its empty first
            // bound, and "0-9-3" fails because "9-3" is not all digits.
            const std::string to = piece.substr(dash + 1);
            if (!ParseBound(piece.substr(0, dash), kLast, &range.from)) throw refuse(piece);
            if (to.empty()) {
                range.to = kLast;
            } else if (!ParseBound(to, kLast, &range.to)) {
                throw refuse(piece);
            }
        }
        selection.pieces_.push_back(range);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return selection;
}

// This compares parsed bounds, so "3-3" and "last" (kLast twice) pass as well as "3". "all" does
// not, even if the GIF turns out to hold one frame.
bool FrameSelection::Single() const {
    return pieces_.size() == 1 && pieces_[0].from == pieces_[0].to;
}

bool FrameSelection::Resolve(uint32_t count, std::vector<uint32_t>* frames,
                             std::string* error) const {
    frames->clear();
    // Widened before the subtraction, so a count of 0 gives -1 and not 4294967295; a "last" then
    // fails the bound check below.
    const int64_t last = int64_t{count} - 1;
    for (const Piece& piece : pieces_) {
        const int64_t from = piece.from == kLast ? last : piece.from;
        const int64_t to = piece.to == kLast ? last : piece.to;
        // "all" of nothing is nothing; any frame named of nothing is missing.
        if (count == 0 && piece.from == 0 && piece.to == kLast) continue;
        for (const int64_t bound : {from, to}) {
            if (bound < 0 || bound > last) {
                *error = count == 0
                             ? "there is no frame in it"
                             : "there is no frame " +
                                   (bound < 0 ? std::string("last") : std::to_string(bound)) +
                                   "; the last is " + std::to_string(last);
                return false;
            }
        }
        const int64_t step = from <= to ? 1 : -1;
        // The end test comes after the push, so both ends are included and from == to gives one
        // frame. "3-1" gives 3, 2, 1, and frames repeated by other pieces stay repeated.
        for (int64_t i = from;; i += step) {
            frames->push_back(static_cast<uint32_t>(i));
            if (i == to) break;
        }
    }
    return true;
}

}  // namespace qxgif
