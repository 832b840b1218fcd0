// Makes the benchmark's images from fixed seeds, packs them as DIBs, and
// encodes them with giflib over memory. The scenes are built from
// separable sine tables and integer noise so that the full-size inputs take a
// second or two to make. Relies on the platform's movable blocks and giflib.
#include "bench/inputs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "blocks.h"
#include "dib.h"
#include "giflib_codec.h"

namespace bench {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// splitmix64: tiny, fast and the same on every machine.
class Rng {
   public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    // The state moves by a fixed odd step and the shifts and multiplications then mix a copy of
    // it, so the output never feeds back into the sequence. The arithmetic is unsigned and wraps
    // by design.
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes the remainder, so the result lies in 0 to n - 1. n must be positive: zero would divide
    // by zero, which is why callers guard sizes that shrink with the image.
    int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }

   private:
    uint64_t state_;
};

// Limits the value while it is still an int. Narrowing first would turn 300 into 44 instead of
// 255. low must not exceed high, as std::clamp requires.
uint8_t Clamp(int value, int low, int high) {
    return static_cast<uint8_t>(std::clamp(value, low, high));
}

// RGBQUAD stores blue first, then green, red and the reserved byte, so the arguments go in
// reversed.
RGBQUAD ClampedRgb(int red, int green, int blue) {
    return RGBQUAD{Clamp(blue, 0, 255), Clamp(green, 0, 255), Clamp(red, 0, 255), 0};
}

// The second argument is an angle in radians per index, so callers multiply the waves they want by
// kTwoPi and divide by the count. A width of 4000 with kTwoPi * 2.5 / w holds two and a half
// waves.
std::vector<double> SineTable(int count, double cyclesPerUnit, double phase) {
    std::vector<double> table(count);
    for (int i = 0; i < count; ++i) table[i] = std::sin(cyclesPerUnit * i + phase);
    return table;
}

// Indices 0-127 run through the greens and browns of the ground, 128-255
// from deep to pale sky blue, so neighbouring indices are neighbouring
// colours, as in a palette made for a photograph.
std::vector<RGBQUAD> ScenePalette() {
    std::vector<RGBQUAD> palette(256);
    // The ramps do not meet: index 127 is (167, 187, 83) and index 128 is (30, 70, 150). MakePhoto
    // therefore clamps ground and sky to their own halves.
    for (int i = 0; i < 128; ++i) palette[i] = ClampedRgb(40 + i, 60 + i, 20 + i / 2);
    for (int i = 0; i < 128; ++i) palette[128 + i] = ClampedRgb(30 + i, 70 + i, 150 + i * 3 / 4);
    return palette;
}

// A landscape: sky with soft clouds above a wavy horizon, a sun, furrowed
// ground; every pixel carries grain as a photograph does.
IndexImage MakePhoto(int width, int height) {
    IndexImage image{width, height, std::vector<uint8_t>(size_t(width) * height)};
    Rng rng(0x5EED0001);
    const double w = width, h = height;
    std::vector<double> horizon(width);
    for (int x = 0; x < width; ++x) {
        // The two waves add at most 0.095, so the horizon stays between 0.325 and 0.515 of the
        // height. It is never zero for a positive height, which the division in the sky formula
        // needs.
        horizon[x] = h * (0.42 + 0.07 * std::sin(kTwoPi * 1.3 * x / w + 0.4) +
                          0.025 * std::sin(kTwoPi * 5.7 * x / w + 1.1));
    }
    // Multiplying one entry by column with one by row gives a two-dimensional pattern without
    // calling sin for each pixel.
    auto cloudX = SineTable(width, kTwoPi * 2.5 / w, 0.3);
    auto cloudY = SineTable(height, kTwoPi * 3.0 / h, 0.9);
    auto furrowX = SineTable(width, kTwoPi * 3.0 / w, 0.0);
    auto furrowY = SineTable(height, kTwoPi * 4.0 / h, 1.57);
    // These two tables leave out kTwoPi: they span 300 radians across and 100 down, about 48 and
    // 16 waves, for detail much finer than the furrows.
    auto fineX = SineTable(width, 1.0 / (w / 300.0), 0.2);
    auto fineY = SineTable(height, 1.0 / (h / 100.0), 0.7);
    // The disc's lowest point is at 0.25 of the height, above the highest possible horizon at
    // 0.325, so the ground never cuts the sun.
    const double sunX = 0.72 * w, sunY = 0.18 * h, sunR = 0.07 * h;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = &image.pixels[size_t(y) * width];
        for (int x = 0; x < width; ++x) {
            // Two draws of 0 to 6 less 6 give -6 to 6, with 0 the likeliest. Adding them makes the
            // order in which they are evaluated irrelevant. Drawing before the branch uses two
            // numbers per pixel whatever the pixel shows.
            int grain = static_cast<int>(rng.Next() % 7) + static_cast<int>(rng.Next() % 7) - 6;
            int value;
            if (y < horizon[x]) {
                double dx = x - sunX, dy = y - sunY;
                if (dx * dx + dy * dy < sunR * sunR) {
                    value = Clamp(248 + grain / 2, 128, 255);
                } else {
                    // Runs from 140 at the top to 230 at the horizon, give or take 14 for cloud.
                    // With grain the lowest sum is near 120, which the clamp lifts to 128 so that
                    // no ground colour appears in the sky.
                    double sky = 140 + 90 * y / horizon[x] + 14 * cloudX[x] * cloudY[y];
                    value = Clamp(static_cast<int>(sky) + grain, 128, 255);
                }
            } else {
                // Goes from 0 at the horizon towards 1 at the bottom edge. The added 1 keeps the
                // result below 1.
                double depth = (y - horizon[x]) / (h - horizon[x] + 1);
                double ground =
                    58 + 26 * furrowX[x] * furrowY[y] + 14 * fineX[x] * fineY[y] + 24 * depth;
                value = Clamp(static_cast<int>(ground) + grain, 0, 127);
            }
            row[x] = static_cast<uint8_t>(value);
        }
    }
    return image;
}

std::vector<RGBQUAD> SixteenColorPalette() {
    std::vector<RGBQUAD> palette(16);
    // Each channel changes steadily with the index, so a dither between levels n and n + 1 mixes
    // two similar colours.
    for (int i = 0; i < 16; ++i) palette[i] = ClampedRgb(i * 17, 255 - i * 12, 64 + i * 10);
    return palette;
}

// A smooth field posterised to 16 levels with a 4x4 ordered dither, as old
// 16-colour pictures are, with flat discs drawn over it.
IndexImage MakeSixteenColor(int width, int height) {
    // Holds each value from 0 to 15 once, so the sixteen cells of a tile give sixteen evenly
    // spaced thresholds.
    static const int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    IndexImage image{width, height, std::vector<uint8_t>(size_t(width) * height)};
    const double w = width, h = height;
    auto ax = SineTable(width, kTwoPi * 2.0 / w, 0.0);
    auto by = SineTable(height, kTwoPi * 1.5 / h, 1.0);
    auto cx = SineTable(width, kTwoPi * 0.7 / w, 2.0);
    auto dy = SineTable(height, kTwoPi * 2.3 / h, 0.5);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = &image.pixels[size_t(y) * width];
        for (int x = 0; x < width; ++x) {
            // The three amplitudes add up to 0.48, which keeps the field between 0.02 and 0.98.
            double field = 0.5 + 0.22 * ax[x] * by[y] + 0.16 * cx[x] + 0.1 * dy[y];
            // The threshold is added before the cast drops the fraction, so the fraction decides
            // how many cells of a tile round up. A field of 0.5 gives 7.5: cells of 8 and above
            // reach level 8, the others stay at 7, half of each.
            double level = field * 15.0 + (kBayer[y & 3][x & 3] + 0.5) / 16.0;
            row[x] = Clamp(static_cast<int>(level), 0, 15);
        }
    }
    Rng rng(0x5EED0002);
    for (int disc = 0; disc < 60; ++disc) {
        int centreX = rng.Below(width), centreY = rng.Below(height);
        // At a width of 4000 the radius is 4 to 253. The floor of 5 keeps the argument of Below
        // positive for very narrow images.
        int radius = 4 + rng.Below(std::max(5, width / 16));
        auto color = static_cast<uint8_t>(rng.Below(16));
        // Clips the disc's bounding box to the image, so the writes need no test of their own. The
        // open upper bound loses nothing, because a point a full radius away fails the distance
        // test. Later discs cover earlier ones.
        for (int y = std::max(0, centreY - radius); y < std::min(height, centreY + radius); ++y) {
            for (int x = std::max(0, centreX - radius); x < std::min(width, centreX + radius);
                 ++x) {
                int ddx = x - centreX, ddy = y - centreY;
                if (ddx * ddx + ddy * ddy < radius * radius) {
                    image.pixels[size_t(y) * width + x] = color;
                }
            }
        }
    }
    return image;
}

// Sixteen colours of the scene's two ramps: eight of the ground, eight of
// the sky.
std::vector<RGBQUAD> SceneSixteenPalette() {
    const std::vector<RGBQUAD> scene = ScenePalette();
    std::vector<RGBQUAD> palette(16);
    // Takes the middle of each run of 16 indices: 8, 24 and so on to 120 here, and 136 to 248 for
    // the sky.
    for (int i = 0; i < 8; ++i) palette[i] = scene[i * 16 + 8];
    for (int i = 0; i < 8; ++i) palette[8 + i] = scene[128 + i * 16 + 8];
    return palette;
}

// The photo reduced to those sixteen colours with Floyd-Steinberg error
// diffusion, as a converter makes a 16-colour GIF of a photograph: its grain
// and the diffused error make short, varied strings.
IndexImage MakeGrainySixteen(const IndexImage& photo) {
    const int width = photo.width, height = photo.height;
    const std::vector<RGBQUAD> scene = ScenePalette();
    const std::vector<RGBQUAD> palette = SceneSixteenPalette();
    IndexImage image{width, height, std::vector<uint8_t>(size_t(width) * height)};
    // The error carried to this row and to the next, per channel, in
    // sixteenths, with a pixel of room on each side.
    std::vector<int> here(3 * size_t(width + 2)), next(here.size());
    for (int y = 0; y < height; ++y) {
        // After the swap below, next holds the errors of a row already finished. Left uncleared,
        // they would be spread a second time.
        std::fill(next.begin(), next.end(), 0);
        for (int x = 0; x < width; ++x) {
            const RGBQUAD& source = scene[photo.pixels[size_t(y) * width + x]];
            // Pixel x has its error in slot x + 1, and dividing by 16 turns sixteenths back into
            // colour units. The sum may leave 0 to 255 and is deliberately kept as an int, so the
            // excess still reaches the neighbours.
            const int wanted[3] = {source.rgbRed + here[3 * (x + 1)] / 16,
                                   source.rgbGreen + here[3 * (x + 1) + 1] / 16,
                                   source.rgbBlue + here[3 * (x + 1) + 2] / 16};
            int best = 0, bestDistance = INT32_MAX;
            for (int i = 0; i < 16; ++i) {
                const int dr = wanted[0] - palette[i].rgbRed;
                const int dg = wanted[1] - palette[i].rgbGreen;
                const int db = wanted[2] - palette[i].rgbBlue;
                const int distance = dr * dr + dg * dg + db * db;
                // The strict comparison gives a tie to the lower index, so the choice is fixed.
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = i;
                }
            }
            image.pixels[size_t(y) * width + x] = static_cast<uint8_t>(best);
            const int got[3] = {palette[best].rgbRed, palette[best].rgbGreen,
                                palette[best].rgbBlue};
            for (int c = 0; c < 3; ++c) {
                // The weights 7, 3, 5 and 1 add up to 16, so the whole error is passed on. An
                // error of 16 later adds 7 to the pixel on the right and 3, 5 and 1 to the three
                // below. At either edge the share that falls outside lands in a spare slot and is
                // not read.
                const int error = wanted[c] - got[c];
                here[3 * (x + 2) + c] += error * 7;
                next[3 * x + c] += error * 3;
                next[3 * (x + 1) + c] += error * 5;
                next[3 * (x + 2) + c] += error;
            }
        }
        // Makes the errors gathered for the row below the current ones without copying the
        // buffers.
        std::swap(here, next);
    }
    return image;
}

std::vector<RGBQUAD> GreyPalette() {
    std::vector<RGBQUAD> palette(256);
    for (int i = 0; i < 256; ++i) palette[i] = ClampedRgb(i, i, i);
    return palette;
}

// Uniform random indices: the string table fills and is cleared again and
// again, the worst case of both coders.
IndexImage MakeNoise(int width, int height) {
    IndexImage image{width, height, std::vector<uint8_t>(size_t(width) * height)};
    Rng rng(0x5EED0003);
    // One 64-bit draw fills eight pixels, lowest byte first by shifting, so the machine's byte
    // order does not matter. The inner bound handles a remainder: 250 x 250 is 62500 pixels, and
    // the last word supplies only four.
    for (size_t i = 0; i < image.pixels.size(); i += 8) {
        uint64_t word = rng.Next();
        for (size_t k = 0; k < 8 && i + k < image.pixels.size(); ++k) {
            image.pixels[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
    return image;
}

// (x, y) is the top left corner, so thick strokes grow to the right and down. Each pixel is tested
// against the image, which lets the line and circle code pass coordinates outside it.
void PlotSquare(IndexImage& image, int x, int y, int size) {
    for (int yy = y; yy < y + size; ++yy) {
        for (int xx = x; xx < x + size; ++xx) {
            if (xx >= 0 && yy >= 0 && xx < image.width && yy < image.height) {
                image.pixels[size_t(yy) * image.width + xx] = 1;
            }
        }
    }
}

// Bresenham's method for every direction, with dy held negative so that one error term serves both
// axes. From (0, 0) to (3, 1) the error starts at 2 and the points are (0, 0), (1, 0), (2, 1) and
// (3, 1).
void DrawLine(IndexImage& image, int x0, int y0, int x1, int y1, int thickness) {
    int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    int stepX = x0 < x1 ? 1 : -1, stepY = y0 < y1 ? 1 : -1;
    int error = dx + dy;
    for (;;) {
        PlotSquare(image, x0, y0, thickness);
        // Testing after the plot draws the end point too, and makes a line of zero length a single
        // square.
        if (x0 == x1 && y0 == y1) break;
        // Both tests must see the error as it was before this step, so it is saved before either
        // branch changes it. When both pass, the step is diagonal.
        int twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x0 += stepX;
        }
        if (twice <= dx) {
            error += dx;
            y0 += stepY;
        }
    }
}

void DrawCircle(IndexImage& image, int centreX, int centreY, int radius, int thickness) {
    // About one step per pixel of circumference, 62 for a radius of 10, so the outline has few
    // gaps. Small circles get at least 16.
    int steps = std::max(16, static_cast<int>(kTwoPi * radius));
    for (int i = 0; i < steps; ++i) {
        double angle = kTwoPi * i / steps;
        PlotSquare(image, centreX + static_cast<int>(radius * std::cos(angle)),
                   centreY + static_cast<int>(radius * std::sin(angle)), thickness);
    }
}

// A technical drawing: frame, light grid, strokes, circles and hatched
// boxes in black (index 1) on white (index 0).
IndexImage MakeLineArt(int width, int height) {
    IndexImage image{width, height, std::vector<uint8_t>(size_t(width) * height)};
    Rng rng(0x5EED0004);
    // Grows with the width, 8 at 4000 and 1 at 500. It must not be zero, since the grid loops
    // advance by 25 times this value.
    int scale = std::max(1, width / 500);
    DrawLine(image, 0, 0, width - 1, 0, scale);
    // The bottom and right edges start scale pixels inside, because PlotSquare extends down and to
    // the right. At scale 8 and height 4000 the stroke fills rows 3992 to 3999.
    DrawLine(image, 0, height - scale, width - 1, height - scale, scale);
    DrawLine(image, 0, 0, 0, height - 1, scale);
    DrawLine(image, width - scale, 0, width - scale, height - 1, scale);
    for (int x = 25 * scale; x < width; x += 25 * scale) {
        for (int y = 0; y < height; y += 4) PlotSquare(image, x, y, 1);  // dotted grid
    }
    for (int y = 25 * scale; y < height; y += 25 * scale) {
        for (int x = 0; x < width; x += 4) PlotSquare(image, x, y, 1);
    }
    for (int line = 0; line < 600; ++line) {
        int x0 = rng.Below(width), y0 = rng.Below(height);
        int length = std::max(2, rng.Below(100 * scale));
        double angle = kTwoPi * rng.Below(3600) / 3600.0;
        DrawLine(image, x0, y0, x0 + static_cast<int>(length * std::cos(angle)),
                 y0 + static_cast<int>(length * std::sin(angle)), 1 + rng.Below(3));
    }
    for (int circle = 0; circle < 200; ++circle) {
        DrawCircle(image, rng.Below(width), rng.Below(height), 3 + rng.Below(40 * scale),
                   1 + rng.Below(2));
    }
    for (int box = 0; box < 30; ++box) {
        int x0 = rng.Below(width), y0 = rng.Below(height);
        int boxW = 10 + rng.Below(40 * scale), boxH = 10 + rng.Below(40 * scale);
        // Cuts the box at the image's edge, so its far sides and its hatching stay visible.
        int x1 = std::min(width - 1, x0 + boxW), y1 = std::min(height - 1, y0 + boxH);
        DrawLine(image, x0, y0, x1, y0, 2);
        DrawLine(image, x0, y1, x1, y1, 2);
        DrawLine(image, x0, y0, x0, y1, 2);
        DrawLine(image, x1, y0, x1, y1, 2);
        // d is the distance right plus the distance down from the corner, constant along one
        // stroke. Strokes start on the top edge and then the right one, and end on the left edge
        // and then the bottom one. In a box 20 wide and 10 high, d = 24 runs from (20, 4) to (14,
        // 10).
        for (int d = 0; d < (x1 - x0) + (y1 - y0); d += 8) {
            // One hatch stroke, clipped to the box.
            int startX = x0 + std::min(d, x1 - x0), startY = y0 + std::max(0, d - (x1 - x0));
            int endX = x0 + std::max(0, d - (y1 - y0)), endY = y0 + std::min(d, y1 - y0);
            DrawLine(image, startX, startY, endX, endY, 1);
        }
    }
    return image;
}

std::vector<RGBQUAD> AnimationPalette() {
    // Entries 80 to 95 are not assigned and stay black; MakeAnimation draws with none of them. The
    // ranges here must match the index arithmetic there.
    std::vector<RGBQUAD> palette(256);
    for (int i = 0; i < 64; ++i) palette[i] = ClampedRgb(90 + i, 120 + i, 200 + i / 2);  // sky
    for (int i = 64; i < 80; ++i) palette[i] = ClampedRgb(60 + (i - 64) * 6, 50, 40);    // floor
    for (int ball = 0; ball < 8; ++ball) {
        for (int shade = 0; shade < 16; ++shade) {
            palette[96 + ball * 16 + shade] =
                ClampedRgb(255 - shade * 12 - ball * 5, 40 + ball * 25, 30 + (15 - shade) * 10);
        }
    }
    for (int i = 224; i < 256; ++i) palette[i] = ClampedRgb(i, 255 - i, (i * 7) & 255);
    return palette;
}

// Folds a position moving at a constant speed into [0, extent], as a ball
// bouncing between two walls.
int Bounce(double start, double speed, int frame, int extent) {
    // One period is a trip there and back. With extent 100, a position of 110 folds to 90. fmod
    // keeps the sign of its first argument, so -10 first becomes 190 and then 10. extent must be
    // above zero, as fmod by zero gives no number.
    double period = 2.0 * extent;
    double position = std::fmod(start + speed * frame, period);
    if (position < 0) position += period;
    if (position > extent) position = period - position;
    return static_cast<int>(position);
}

// A fixed background (sky gradient, tiled floor) with shaded balls and
// boxes that move a little in each frame.
std::vector<IndexImage> MakeAnimation(int width, int height, int frameCount) {
    IndexImage background{width, height, std::vector<uint8_t>(size_t(width) * height)};
    int floorTop = height * 3 / 4;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t value;
            if (y < floorTop) {
                // Yields 0 to 63: y stays below floorTop, so the quotient cannot reach 64, the
                // first floor colour.
                value = static_cast<uint8_t>(y * 64 / floorTop);
            } else {
                int tile = std::max(2, width / 40);
                // The parity of the tile's column plus row picks 64 or 72, and the last term adds
                // 0 to 7 as texture, so floor indices end at 79.
                value = static_cast<uint8_t>(64 + (((x / tile) + (y / tile)) & 1) * 8 +
                                             (x * 7 + y * 3) % 8);
            }
            background.pixels[size_t(y) * width + x] = value;
        }
    }
    struct Mover {
        double x, y, speedX, speedY;
        int size;
    };
    Rng rng(0x5EED0005);
    std::vector<Mover> balls, boxes;
    for (int i = 0; i < 8; ++i) {
        // Values in braces are evaluated from left to right, so the random draws reach the members
        // in a fixed order. Speeds and sizes are scaled from a width of 640, which keeps the
        // motion in proportion in the small run.
        balls.push_back({double(rng.Below(width)), double(rng.Below(height)),
                         (rng.Below(21) - 10) * width / 640.0, (rng.Below(21) - 10) * width / 640.0,
                         std::max(2, (20 + rng.Below(40)) * width / 640)});
    }
    for (int i = 0; i < 4; ++i) {
        boxes.push_back({double(rng.Below(width)), double(rng.Below(height)),
                         (rng.Below(13) - 6) * width / 640.0, (rng.Below(13) - 6) * width / 640.0,
                         std::max(2, (30 + rng.Below(50)) * width / 640)});
    }
    std::vector<IndexImage> frames;
    for (int frame = 0; frame < frameCount; ++frame) {
        // Each frame starts from a fresh copy, and positions come from the frame number, so
        // nothing from the previous frame has to be erased. Boxes are drawn first, so balls pass
        // in front of them.
        IndexImage image = background;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Mover& box = boxes[i];
            int left = Bounce(box.x, box.speedX, frame, width - box.size);
            int top = Bounce(box.y, box.speedY, frame, height - box.size);
            for (int y = top; y < top + box.size; ++y) {
                // Needs no clipping: Bounce returns at most the width less the box's size, so the
                // run ends within the row.
                std::memset(&image.pixels[size_t(y) * width + left], 224 + int(i) * 8, box.size);
            }
        }
        for (size_t i = 0; i < balls.size(); ++i) {
            const Mover& ball = balls[i];
            int radius = ball.size;
            int centreX = Bounce(ball.x, ball.speedX, frame, width - 1);
            int centreY = Bounce(ball.y, ball.speedY, frame, height - 1);
            for (int y = std::max(0, centreY - radius); y < std::min(height, centreY + radius);
                 ++y) {
                for (int x = std::max(0, centreX - radius); x < std::min(width, centreX + radius);
                     ++x) {
                    int ddx = x - centreX, ddy = y - centreY;
                    int squared = ddx * ddx + ddy * ddy;
                    if (squared < radius * radius) {
                        // Scales the squared distance to 0 to 15, with 0 at the centre. For radius
                        // 20, a point 10 away gives 100 * 16 / 400 = 4. The strict test above
                        // keeps 16, the next ball's first colour, out of reach.
                        int shade = squared * 16 / (radius * radius);
                        image.pixels[size_t(y) * width + x] =
                            static_cast<uint8_t>(96 + int(i) * 16 + shade);
                    }
                }
            }
        }
        frames.push_back(std::move(image));
    }
    return frames;
}

BenchInput SingleImage(std::string name, int bitCount, bool interlaced,
                       std::vector<RGBQUAD> palette, IndexImage image) {
    BenchInput input;
    input.name = std::move(name);
    input.bitCount = bitCount;
    input.interlaced = interlaced;
    input.palette = std::move(palette);
    input.frames.push_back(std::move(image));
    return input;
}

}  // namespace

// frameCount, not the number of frames held, decides between a still and an animation. It must not
// exceed the frames in input, and input must hold at least one frame, as neither is checked.
std::vector<uint8_t> EncodeInput(const BenchInput& input, size_t frameCount) {
    const GiflibColorMap map(input.palette);
    const bool animation = frameCount > 1;
    GiflibScreen screen;
    screen.width = input.frames[0].width;
    screen.height = input.frames[0].height;
    screen.colorResolution = input.bitCount;
    screen.globalTable = animation ? nullptr : map.get();
    screen.looping = animation;
    std::vector<GiflibImage> images;
    for (size_t f = 0; f < frameCount; ++f) {
        const IndexImage& frame = input.frames[f];
        GiflibImage image;
        image.width = frame.width;
        image.height = frame.height;
        // Points into the input's own pixels instead of copying them, so input must stay unchanged
        // until the encoder returns. The colour tables likewise belong to map, which lives to the
        // end of the function.
        image.pixels = frame.pixels.data();
        image.localTable = animation ? map.get() : nullptr;
        image.interlaced = input.interlaced;
        image.control = animation ? 0x04 : 0x00;
        image.delay = animation ? 10 : 0;
        images.push_back(image);
    }
    std::vector<uint8_t> out = EncodeWithGiflib(screen, images);
    if (out.empty()) throw std::runtime_error("giflib failed to encode " + input.name);
    return out;
}

std::vector<BenchInput> MakeInputs(bool quick) {
    // Divides both sides, so a quick image has about a 64th of the pixels: the photo becomes 500 x
    // 375.
    int divisor = quick ? 8 : 1;
    std::vector<BenchInput> inputs;
    IndexImage photo = MakePhoto(4000 / divisor, 3000 / divisor);
    // The photo is passed by copy because the interlaced input and the sixteen-colour reduction
    // still need it.
    inputs.push_back(SingleImage("photo8", 8, false, ScenePalette(), photo));
    inputs.push_back(SingleImage("photo8_interlaced", 8, true, ScenePalette(), photo));
    inputs.push_back(SingleImage("dither4", 4, false, SixteenColorPalette(),
                                 MakeSixteenColor(4000 / divisor, 3000 / divisor)));
    inputs.push_back(
        SingleImage("photo4fs", 4, false, SceneSixteenPalette(), MakeGrainySixteen(photo)));
    inputs.push_back(
        SingleImage("noise8", 8, false, GreyPalette(), MakeNoise(2000 / divisor, 2000 / divisor)));
    // White must come first: MakeLineArt leaves the background at index 0 and draws with index 1.
    inputs.push_back(SingleImage("lineart1", 1, false,
                                 {ClampedRgb(255, 255, 255), ClampedRgb(0, 0, 0)},
                                 MakeLineArt(4000 / divisor, 4000 / divisor)));
    BenchInput animation;
    animation.name = "anim50";
    animation.bitCount = 8;
    animation.palette = AnimationPalette();
    animation.frames = MakeAnimation(640 / divisor, 480 / divisor, 51);
    // The animation must stay last, since the reader benchmarks take inputs.back() as their
    // animation.
    inputs.push_back(std::move(animation));

    for (BenchInput& input : inputs) {
        for (const IndexImage& frame : input.frames) {
            HGLOBAL dib = DibFromPixels(frame.pixels, frame.width, frame.height, input.bitCount,
                                        input.palette);
            if (dib == 0) throw std::runtime_error("cannot allocate a DIB");
            // The input holds a bare handle that no destructor releases; FreeInputs has to do it.
            // Each frame gets a DIB, including the one left out of the GIF.
            input.dibs.push_back(dib);
        }
        // The animation's last frame is kept back for the append.
        input.gifFrames = input.frames.size() > 1 ? input.frames.size() - 1 : 1;
        // gifFrames has to be set before this call, which leaves 50 of the animation's 51 frames
        // in the GIF.
        input.gif = EncodeInput(input, input.gifFrames);
        input.gifBlock = BlockOfBytes(input.gif);
    }
    return inputs;
}

// Clearing the list drops the released handles, so a second call finds nothing to free. A copy of
// an input shares its handles and must not be used afterwards.
void FreeInputs(std::vector<BenchInput>& inputs) {
    for (BenchInput& input : inputs) {
        for (HGLOBAL dib : input.dibs) GlobalFree(dib);
        GlobalFree(input.gifBlock);
    }
    inputs.clear();
}

// Turns a zero handle into an exception, so callers need not test the result. The caller owns the
// block and releases it with GlobalFree.
HGLOBAL BlockOfBytes(const std::vector<uint8_t>& bytes) {
    HGLOBAL block = BlockFromBytes(bytes);
    if (block == 0) throw std::runtime_error("cannot allocate a block");
    return block;
}

}  // namespace bench
