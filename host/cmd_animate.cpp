// qxgif animate: an animated GIF from image files and the frames of GIFs.
// Every frame is read and checked first, so a bad frame late in the list
// costs nothing; then the colours of all frames are chosen together
// (palette.h); then the plug-in's animation writer writes them in one pass,
// optimised unless told otherwise. The animation appears only when every
// frame is in. A plug-in without the writer gets one append per frame.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands.h"
#include "files.h"
#include "gif_frames.h"
#include "palette.h"

namespace qxgif {
namespace {

// Define binds the command line to a shared Request and returns a step that checks it and hands
// back a job, which runs RunAnimate. There the arguments become a flat list of SourceFrames, the
// delays are settled on it, its pictures are moved out to be given palettes, and one of three
// writers builds the GIF in memory for delivery at the end. The lists of sources, pictures and
// paletted frames run in parallel, so index i means the same frame in each. Cancelling is polled
// throughout: progress callbacks return false once Interrupted() holds.
const char kHelp[] =
    "Usage: qxgif animate -o ANIM.gif [--delay CS | --delays D1,D2,... | --fps F]\n"
    "                     [--loop N|none] [--disposal D] [--no-optimize] [--keep-repeats]\n"
    "                     [--lossy N]\n"
    "                     [--palette shared|per-frame] [--colors N] [--dither fs|none]\n"
    "                     [--interlace] [--transparent RRGGBB] [--raw]\n"
    "                     [--comment TEXT | --comment-file F] [--memory] FRAME...\n"
    "\n"
    "Builds an animated GIF from image files ({image formats}) and the frames of\n"
    "GIFs (each as a viewer shows it, with its own delay; --raw: as stored), with\n"
    "one progress bar over the whole job on a terminal. The frames share one colour\n"
    "table: when they hold at most 256 colours in all (--colors for truecolour ones)\n"
    "they keep them exactly, else libimagequant chooses the table over all frames,\n"
    "and a pixel that does not change from one frame to the next keeps its index.\n"
    "A FRAME given as FILE@CENTISECONDS (for instance frame-1.png@200) shows for that\n"
    "long, when FILE exists and the whole argument does not. A signal cancels;\n"
    "ANIM.gif appears only when every frame is in.\n"
    "\n"
    "  -o, --output ANIM.gif  the GIF file to write ('-': standard output)\n"
    "  --delay CS             time each frame shows, in hundredths of a second,\n"
    "                         0 to 65535 (default 10; a GIF's frames keep theirs)\n"
    "  --delays D1,D2,...     one delay per frame, in order\n"
    "  --fps F                frames per second, up to 100 (--fps 30: delays of\n"
    "                         3, 4, 3, 3, 4, 3, ... so that the whole runs true)\n"
    "  --loop N|none          play N times more, 0 for ever (the default), none:\n"
    "                         once, with no looping extension\n"
    "  --disposal D           what becomes of a frame before the next: keep,\n"
    "                         background (cleared), previous (restored) or none;\n"
    "                         default: what the optimised frames need\n"
    "  --no-optimize          write every frame whole, not only what changed\n"
    "  --keep-repeats         keep a frame that changes nothing as an image of its\n"
    "                         own; by default its delay goes to the frame before\n"
    "                         (the same animation, fewer images)\n"
    "  --lossy N              lossy LZW for recordings and clips, as edit --lossy\n"
    "                         (1 to 200; 40 to 100 is usual)\n"
    "  --palette shared|per-frame  one colour table for all frames (default), or\n"
    "                         one for each, quantised on its own\n"
    "  --colors N             at most N colours when quantising, 2 to 256 (default 256)\n"
    "  --dither fs|none       error diffusion when quantising (default fs)\n"
    "  --interlace            store the rows interlaced\n"
    "  --transparent RRGGBB   the palette colour to mark transparent, in hex; a colour\n"
    "                         that no frame has is an error\n"
    "  --raw                  a GIF's frames as stored (their own place, disposal and\n"
    "                         transparency), not as a viewer shows them\n"
    "  --comment TEXT         a comment, stored before the first frame\n"
    "  --comment-file F       the comment, read from file F\n"
    "  --memory               accepted as before; the animation is always built in a\n"
    "                         memory block\n"
    "\n"
    "Examples:\n"
    "  qxgif animate -o spin.gif --fps 25 frame-*.png\n"
    "  qxgif animate -o clip.gif --fps 15 --lossy 60 clip-*.png\n"
    "  qxgif animate -o slides.gif --delay 300 --loop none a.jpg b.jpg c.jpg\n"
    "  qxgif animate -o both.gif --delay 5 first.gif second.gif\n";

// The strings hold option text as typed and the typed fields beside them what the checks made of
// it. The job sees the Request as const, so the helper threads of ReadAhead can read its frame
// list without a lock.
struct Request {
    std::vector<std::string> frames;
    std::string output;
    std::string delay;
    std::string delays;
    std::string fps;
    std::string loop;
    std::string disposal;
    std::string palette;
    bool noOptimize = false;
    bool keepRepeats = false;
    std::string lossy;
    uint32_t lossiness = 0;
    SaveOptions options;
    SaveSettings settings;
    // Filled by the checks after parsing.
    std::vector<uint32_t> listedDelays;  // --delays, one per frame
    double framesPerSecond = 0;          // 0: none given
    // Kept apart from commonDelay because --delay 10 and no --delay both leave 10 there, yet only
    // the first overrides the delays a GIF brings along.
    bool delayGiven = false;
    uint32_t commonDelay = 10;
    std::vector<int64_t> ownDelays;  // FILE@CENTISECONDS, -1 for none
    int32_t loopCount = 0;
    // Negative means no disposal was asked for; only then may RunAnimate take the path for whole
    // frames.
    int32_t disposalMethod = -1;
};

// An argument's file, decoded when it is an image; a GIF's bytes wait for
// the plug-in's reader.
struct ReadFile {
    // For a GIF this says only that its bytes were read; damage inside it shows up later, in
    // ReadGifFrames.
    bool ok = false;
    bool gif = false;
    std::vector<uint8_t> bytes;  // a GIF's
    Picture picture;
    std::string error;
};

// Runs on helper threads as well as on the walk, so it writes to nothing but *file. A failure is
// left as ok == false with the reason in error.
void ReadAndDecode(const std::string& path, const GlobalOptions& global, ReadFile* file) {
    if (!ReadWholeFile(path, &file->bytes, &file->error)) return;
    file->gif = SniffFormat(file->bytes) == "GIF";
    if (file->gif) {
        file->ok = true;
        return;
    }
    file->ok = DecodePicture(file->bytes, global.Decoding(), &file->picture, &file->error);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // Otherwise each image read ahead would hold its encoded bytes beside its decoded picture.
    std::vector<uint8_t>().swap(file->bytes);
}

// Helper threads read and decode the arguments in order ahead of the walk
// over them, which takes each as it is ready, so that the bar and the
// first failure reported are those of a walk alone. Standard input is left
// to the walk, which reads it in its place.
class ReadAhead {
   public:
    // Keeps references to request and global, so both must outlive this object. The threads start
    // in the body, when every member they use has been initialised.
    ReadAhead(const Request& request, const GlobalOptions& global, unsigned helpers)
        : request_(request),
          global_(global),
          files_(request.frames.size()),
          ready_(request.frames.size(), 0),
          thrown_(request.frames.size()) {
        try {
            // If a thread cannot be started, those already in threads_ carry on, and even a single
            // one works through all the indices. With none at all, Take returns nullptr each time.
            for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // Fewer helpers than asked: the walk reads what they do not.
        }
    }
    // Joining is required, since destroying a joinable std::thread ends the program. stop_ keeps
    // helpers from starting another file, but one in the middle of a file finishes it, so an early
    // return from RunAnimate waits for that.
    ~ReadAhead() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Argument i as read, waiting for its helper; nullptr when none read it.
    ReadFile* Take(size_t i) {
        // Without helpers nothing would ever set ready_[i], and the wait below would not end.
        if (threads_.empty()) return nullptr;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_[i] != 0; });
        // A helper's exception, such as running out of memory, surfaces here on the walk's own
        // thread, at the argument that caused it.
        if (thrown_[i]) std::rethrow_exception(thrown_[i]);
        // The pointer stays valid as long as this object, because files_ is never resized. Once
        // ready_[i] is set no helper touches the entry again, so the caller may move its contents
        // out without the lock.
        return ready_[i] == kRead ? &files_[i] : nullptr;
    }

   private:
    // kRead means the attempt was made, even if it failed with ok == false. kLeft means the entry
    // was not filled: standard input, an interrupt, or an exception.
    static constexpr char kRead = 1;
    static constexpr char kLeft = 2;

    void Work() {
        // fetch_add hands each index to exactly one helper, in rising order. With 3 files and 2
        // helpers, indices 0 to 2 are worked on and the helpers leave the loop on drawing 3 and 4.
        for (size_t i = next_.fetch_add(1); i < files_.size() && !stop_; i = next_.fetch_add(1)) {
            const std::string& path = request_.frames[i];
            char state = kLeft;
            std::exception_ptr thrown;
            // After an interrupt the helper still goes through the remaining indices and marks
            // them kLeft, so a walk waiting in Take is woken.
            if (path != "-" && !Interrupted()) {
                try {
                    // Done outside the lock, so that files decode in parallel; each helper writes
                    // only to its own element of files_.
                    ReadAndDecode(path, global_, &files_[i]);
                    state = kRead;
                } catch (...) {
                    // An exception leaving a thread's function would call std::terminate, so it is
                    // stored for Take to rethrow.
                    thrown = std::current_exception();
                }
            }
            // Setting ready_[i] under the mutex is also what makes the finished files_[i] visible
            // to the walk, so it must come after the decoding.
            std::lock_guard lock(mutex_);
            thrown_[i] = thrown;
            ready_[i] = state;
            changed_.notify_all();
        }
    }

    const Request& request_;
    const GlobalOptions& global_;
    std::vector<ReadFile> files_;
    std::vector<char> ready_;  // 0 while a helper may still read it
    std::vector<std::exception_ptr> thrown_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The frames of one argument: an image, or every frame of a GIF.
bool ReadArgument(const GifPlugin& plugin, const Request& request, size_t argument, ReadFile* file,
                  const GlobalOptions& global, uint32_t progressParam,
                  const std::function<bool(double)>& progress, std::vector<SourceFrame>* frames,
                  std::string* error) {
    if (!file->ok) {
        *error = std::move(file->error);
        return false;
    }
    if (file->gif) {
        GifSource source;
        source.path = request.frames[argument];
        source.memory = true;
        const bool copied = BlockOfBytes(file->bytes, &source.block);
        // The block now holds a copy, so the vector is freed before the frames are decoded rather
        // than kept beside them.
        std::vector<uint8_t>().swap(file->bytes);
        if (!copied) {
            *error = "out of memory";
            return false;
        }
        FrameRecord stream;
        return ReadGifFrames(plugin, source, request.settings.raw, FrameSelection{},
                             global.maxPixels, progressParam, progress, frames, &stream, error);
    }
    SourceFrame frame;
    frame.picture = std::move(file->picture);
    frames->push_back(std::move(frame));
    // An image has no steps of its own, so its whole share is reported at once. A false result
    // here means cancelled and leaves *error empty; the caller therefore tests Interrupted()
    // before it uses the text.
    return progress(1.0);
}

// Sets each frame's delay: FILE@CS, then --delays, --fps or --delay, then a
// GIF's own, then the default.
bool SettleDelays(const Request& request, const std::vector<size_t>& argumentOf,
                  std::vector<SourceFrame>* frames, std::string* error) {
    // Counted against frames, not arguments, because one GIF may bring many. This is the check
    // that holds when Define had to let the list through.
    if (!request.listedDelays.empty() && request.listedDelays.size() != frames->size()) {
        *error = "--delays lists " + std::to_string(request.listedDelays.size()) + " delays for " +
                 std::to_string(frames->size()) + " frames";
        return false;
    }
    for (size_t i = 0; i < frames->size(); ++i) {
        SourceFrame& frame = (*frames)[i];
        // argumentOf leads from a frame back to its argument, so clip.gif@200 gives every frame of
        // clip.gif a delay of 200.
        const int64_t own = request.ownDelays[argumentOf[i]];
        if (own >= 0) {
            frame.delay = static_cast<uint32_t>(own);
        } else if (!request.listedDelays.empty()) {
            frame.delay = request.listedDelays[i];
        } else if (request.framesPerSecond > 0) {
            // i is the place in the whole animation, so frames timed by FILE@CS still count when
            // the rounding of later delays is worked out.
            frame.delay = FpsDelay(request.framesPerSecond, i);
        } else if (request.delayGiven || !frame.ownDelay) {
            // A frame with its own delay reaches this only if --delay was given; otherwise no
            // branch applies and its delay stays as read.
            frame.delay = request.commonDelay;
        }
    }
    return true;
}

// One append of the plug-in per frame, for a plug-in without the writer.
bool WriteByAppends(const GifPlugin& plugin, const Request& request,
                    const std::vector<PalettedFrame>& frames,
                    const std::vector<SourceFrame>& sources, JobProgress* progress,
                    std::vector<uint8_t>* gif, std::string* error) {
    const SaveSettings& settings = request.settings;
    GifBuilder builder;
    if (!builder.Start(true, {}, error)) return false;
    // The appends divide the second half of the bar evenly: with 4 frames each gets 0.125,
    // starting at 0.5, 0.625, 0.75 and 0.875.
    const double share = 0.5 / static_cast<double>(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        progress->SetSpan(0.5 + share * static_cast<double>(i), share);
        OwnedBlock dib;
        if (!BlockOfBytes(frames[i].dib, &dib)) {
            *error = "out of memory";
            return false;
        }
        // Only the last append carries the comment, so it is passed once however many frames there
        // are; an empty comment becomes a null pointer.
        const bool last = i + 1 == frames.size();
        const char* comment =
            last && !settings.comment.empty() ? settings.comment.c_str() : nullptr;
        if (!builder.Add(plugin, dib.Get(), settings, frames[i].transparentIndex, true,
                         sources[i].delay, comment, progress->Param())) {
            *error = "frame " + std::to_string(i) + ": " +
                     builder.FailureText(plugin, "the animation could not be written");
            return false;
        }
        if (Interrupted()) {
            *error = "cancelled";
            return false;
        }
    }
    return builder.Result(gif, error);
}

// Decoding the frames gains little past eight threads, and the writer
// waits for them all.
constexpr unsigned kMostReading = 8;

// One job is left for the walk itself: 4 jobs and 10 arguments give 3 helpers, 16 jobs and 20
// arguments give 7. A single argument gets none, as there is nothing to read ahead. jobs must be
// at least 1, because the subtraction is unsigned.
unsigned ReadingHelpers(unsigned jobs, size_t arguments) {
    if (arguments < 2) return 0;
    return static_cast<unsigned>(std::min<size_t>({jobs, kMostReading, arguments}) - 1);
}

// Returns the exit code. Once the bar may have been drawn, each way out calls bar.Finish() before
// Report, and nothing is delivered until the last statement.
int RunAnimate(const GifPlugin& plugin, const Request& request, const GlobalOptions& global) {
    ProgressBar bar("Building animation");
    JobProgress progress(&bar, "writing " + request.output);
    if (progress.Param() == 0) return Report("no progress receiver could be registered");
    // Reading is the first third of the bar, the colours the next sixth.
    std::vector<SourceFrame> sources;
    std::vector<size_t> argumentOf;
    std::string error;
    // Each argument gets an equal part of the first third, 1/12 each for four. The division is
    // sound because Define refuses an empty frame list.
    const double share = 1.0 / 3.0 / static_cast<double>(request.frames.size());
    ReadAhead ahead(request, global, ReadingHelpers(global.jobs, request.frames.size()));
    for (size_t i = 0; i < request.frames.size(); ++i) {
        const std::string label = "reading " + SafeForTerminal(request.frames[i]);
        // Draws the bar and polls for cancelling in one call; it is used here and handed to
        // ReadGifFrames, which can report parts of a long GIF.
        const auto shown = [&](double part) {
            bar.Show(share * (static_cast<double>(i) + part), label);
            return !Interrupted();
        };
        ReadFile own;
        ReadFile* file = shown(0) ? ahead.Take(i) : nullptr;
        // Take gives nullptr for standard input and when no helper runs, so the file is read here,
        // in its turn. After an interrupt file stays null, which the next test treats as a
        // failure.
        if (file == nullptr && !Interrupted()) {
            ReadAndDecode(request.frames[i], global, &own);
            file = &own;
        }
        if (file == nullptr || !ReadArgument(plugin, request, i, file, global, progress.Param(),
                                             shown, &sources, &error)) {
            bar.Finish();
            if (Interrupted()) return Report("cancelled", CancelledExit());
            return Report(request.frames[i] + ": " + error);
        }
        // resize fills only the new slots and leaves earlier ones alone. An image followed by a
        // GIF of three frames gives 0, 1, 1, 1.
        argumentOf.resize(sources.size(), i);
    }
    if (!SettleDelays(request, argumentOf, &sources, &error)) {
        bar.Finish();
        return Report(error);
    }
    PaletteSettings palette;
    palette.quantize = request.settings.quantize;
    palette.perFrame = request.palette == "per-frame";
    palette.threads = std::min(global.jobs, kMostReading);
    // Frames of one size, each a picture of its own, show just as they are:
    // no trail of one frame behind the transparent pixels of the next.
    bool whole = request.disposalMethod < 0;
    for (const SourceFrame& source : sources) {
        // One frame that differs in size, is placed off the corner or has a disposal of its own
        // turns this off for the whole animation. The sizes are read here while the pictures are
        // still in sources.
        whole = whole && source.left == 0 && source.top == 0 && source.disposal < 0 &&
                source.picture.width == sources[0].picture.width &&
                source.picture.height == sources[0].picture.height;
    }
    std::vector<Picture> pictures;
    pictures.reserve(sources.size());
    // From here on sources serves only for what goes with a picture, such as its delay and place.
    // Its order must not change, since the writers pair sources[i] with frames[i].
    for (SourceFrame& source : sources) pictures.push_back(std::move(source.picture));
    std::vector<PalettedFrame> frames;
    const bool chosen = PaletteFrames(
        pictures, palette,
        [&](double part) {
            // part runs from 0 to 1, so this covers 1/3 to 1/2, where the writing takes over.
            bar.Show(1.0 / 3.0 + part / 6.0, "choosing the colours");
            return !Interrupted();
        },
        &frames, &error);
    // The decoded pictures can be far larger than the paletted frames, so they are released before
    // the writing begins.
    std::vector<Picture>().swap(pictures);
    if (!chosen) {
        bar.Finish();
        if (Interrupted()) return Report("cancelled", CancelledExit());
        return Report(request.output + ": " + error);
    }
    if (request.settings.transparent) {
        bool found = false;
        for (PalettedFrame& frame : frames) {
            // A negative index means this frame's table lacks the colour. With per-frame tables
            // that is normal for some frames: they keep the transparent index they had, and one
            // match anywhere is enough.
            const int index = FindTableColor(frame.dib, request.settings.transparentColor);
            if (index >= 0) frame.transparentIndex = index;
            found = found || index >= 0;
        }
        if (!found) {
            bar.Finish();
            return Report("--transparent " + request.options.transparent +
                          ": no frame has this colour");
        }
    }
    std::vector<uint8_t> gif;
    AnimationLayout layout;
    layout.loopCount = request.loopCount;
    layout.optimize = !request.noOptimize;
    layout.mergeRepeats = !request.keepRepeats;
    layout.sharedTable = !palette.perFrame;
    layout.disposal = request.disposalMethod;
    layout.interlace = request.settings.interlace;
    layout.comment = request.settings.comment;
    layout.lossy = request.lossiness;
    // Maps the plug-in's own progress messages onto the second half of the bar, the same half the
    // callback below draws.
    progress.SetSpan(0.5, 0.5);
    const auto shown = [&](double part) {
        bar.Show(0.5 + 0.5 * part, "writing " + SafeForTerminal(request.output));
        return !Interrupted();
    };
    // HasWriter is tested first because both other paths need the animation writer.
    // WriteWholeFrames is taken only when the frames passed the test above; mixed sizes, offsets
    // or a chosen disposal go to WriteAnimation.
    const bool written = !plugin.HasWriter() ? WriteByAppends(plugin, request, frames, sources,
                                                              &progress, &gif, &error)
                         : whole             ? WriteWholeFrames(plugin, frames, sources, layout,
                                                                progress.Param(), shown, &gif, &error)
                                 : WriteAnimation(plugin, frames, sources, layout, progress.Param(),
                                                  shown, &gif, &error);
    bar.Finish();
    if (!written) {
        // Either sign of a cancel leads to the cancelled exit, so that stopping the job is not
        // reported as a failed write.
        if (Interrupted() || CallCancelled()) {
            return Report("writing " + request.output + ": cancelled", CancelledExit());
        }
        return Report("writing " + request.output + ": " + error);
    }
    return DeliverAnimation(request.output, gif);
}

// FILE@CENTISECONDS, when FILE exists and the whole argument does not.
bool SplitFrameDelay(const std::string& argument, std::string* file, uint32_t* delay) {
    const size_t at = argument.rfind('@');
    if (at == std::string::npos || at + 1 == argument.size() || FileExists(argument)) return false;
    const std::string name = argument.substr(0, at);
    // Standard input is no file to look up, so '-' is let through by name and -@50 works.
    if (!FileExists(name) && name != "-") return false;
    *delay = ParseNumber(argument.substr(at + 1), "the delay of " + name, 65535);
    *file = name;
    return true;
}

// Goes by the name alone, because nothing has been read when the options are checked. It only
// decides whether the --delays count can be judged that early.
bool NamesGif(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for non-ASCII bytes; hence the cast.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".gif";
}

Prepare Define(CLI::App* command) {
    // The options bind to fields of this object and are filled in after Define has returned, so it
    // must live on the heap; the lambdas below share its ownership.
    auto request = std::make_shared<Request>();
    command->add_option("frames", request->frames);
    command->add_option("-o,--output", request->output);
    command->add_option("--delay", request->delay);
    command->add_option("--delays", request->delays);
    command->add_option("--fps", request->fps);
    command->add_option("--loop", request->loop);
    command->add_option("--disposal", request->disposal);
    command->add_option("--palette", request->palette);
    // Without the override a form such as --no-optimize=false is refused, so the flag can only
    // switch the option on.
    command->add_flag("--no-optimize", request->noOptimize)->disable_flag_override();
    command->add_flag("--keep-repeats", request->keepRepeats)->disable_flag_override();
    command->add_option("--lossy", request->lossy);
    DefineSaveOptions(command, &request->options);
    return [request]() -> Job {
        if (request->output.empty()) throw UsageError{"missing -o ANIM.gif"};
        if (request->frames.empty()) throw UsageError{"missing the frames"};
        if (!request->delay.empty() && !request->delays.empty()) {
            throw UsageError{"give --delay or --delays, not both"};
        }
        if (!request->fps.empty() && (!request->delay.empty() || !request->delays.empty())) {
            throw UsageError{"give --fps or --delay, not both"};
        }
        std::string error;
        // A failure here is not thrown but kept in error, so the usage checks that follow still
        // come first; the returned job then reports it.
        request->settings = ParseSaveSettings(request->options, &error);
        request->delayGiven = !request->delay.empty();
        if (request->delayGiven)
            request->commonDelay = ParseNumber(request->delay, "--delay", 65535);
        if (!request->fps.empty()) request->framesPerSecond = ParseFps(request->fps);
        request->listedDelays = ParseDelayList(request->delays, "--delays");
        request->loopCount = ParseLoop(request->loop);
        request->disposalMethod = ParseDisposal(request->disposal);
        request->lossiness = ParseLossy(request->lossy);
        if (!request->palette.empty() && request->palette != "shared" &&
            request->palette != "per-frame") {
            throw UsageError{"--palette takes shared or per-frame, not '" + request->palette + "'"};
        }
        request->ownDelays.assign(request->frames.size(), -1);
        bool anyGif = false;
        for (size_t i = 0; i < request->frames.size(); ++i) {
            std::string file;
            uint32_t delay = 0;
            if (SplitFrameDelay(request->frames[i], &file, &delay)) {
                // The suffix is dropped before NamesGif looks at the name, so clip.gif@5 counts as
                // a GIF, and the reading later opens the bare file.
                request->frames[i] = file;
                request->ownDelays[i] = delay;
            }
            anyGif = anyGif || NamesGif(request->frames[i]);
        }
        // A GIF may hold any number of frames: their count is known once read.
        if (!anyGif && !request->listedDelays.empty() &&
            request->listedDelays.size() != request->frames.size()) {
            throw UsageError{"--delays lists " + std::to_string(request->listedDelays.size()) +
                             " delays for " + std::to_string(request->frames.size()) + " frames"};
        }
        if (!error.empty()) {
            return [error](const GifPlugin&, const GlobalOptions&) { return Report(error); };
        }
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            // Checked in the job because the plug-in is not at hand while options are parsed.
            // WriteByAppends passes on neither setting, so a request for them is refused rather
            // than ignored; a loop count of 0 is the default and passes.
            if (!plugin.HasWriter() && (request->loopCount != 0 || request->disposalMethod >= 0)) {
                return Report("--loop and --disposal need a plug-in with the animation writer");
            }
            return RunAnimate(plugin, *request, global);
        };
    };
}

}  // namespace

CommandEntry AnimateCommand() {
    return {"animate", "build an animated GIF from image frames and GIFs", kHelp, Define};
}

}  // namespace qxgif
