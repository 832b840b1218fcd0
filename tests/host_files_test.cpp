// qxgif's files and streams: outputs to standard output, FIFOs, symbolic
// links, device nodes and regular files, standard input, cancelling
// signals, kills at any moment, batches with bad inputs, appends racing for
// one file, and info --json against its published schema.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bmp.h"
#include "host_support.h"
#include "images.h"

namespace {

namespace fs = std::filesystem;

// An 8-bit palette BMP of noise (LZW's worst case, so a save takes a while).
Bytes NoiseBmp(uint32_t width, uint32_t height, uint32_t seed) {
    const uint32_t stride = (width + 3) / 4 * 4;
    Bytes dib(40 + 256 * 4 + uint64_t{stride} * height, 0);
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, width);
    put32(8, height);
    dib[12] = 1;
    dib[14] = 8;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 40; i < dib.size(); ++i) {
        state = state * 1103515245u + 12345u;
        dib[i] = static_cast<uint8_t>(state >> 16);
    }
    for (int i = 0; i < 256; ++i) dib[40 + i * 4 + 3] = 0;
    Bytes file;
    std::string error;
    EXPECT_TRUE(qxgif::BmpFromDib(dib, &file, &error)) << error;
    return file;
}

// A small GIF made by qxgif from a small noise frame.
std::string MakeGif(const ScratchDir& dir, const std::string& name, uint32_t frames = 1) {
    const std::string bmp = dir.File(name + ".bmp");
    WriteFileBytes(bmp, NoiseBmp(9, 7, 3));
    std::vector<std::string> args = {"-q", "animate", "-o", dir.File(name)};
    for (uint32_t i = 0; i < frames; ++i) args.push_back(bmp);
    EXPECT_EQ(RunHost(args).exitCode, 0);
    fs::remove(bmp);
    return dir.File(name);
}

std::vector<std::string> EntriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(HostFiles, SpecialOutputsAreWrittenInPlaceAndLinksThrough) {
    ScratchDir dir;
    const std::string gif = MakeGif(dir, "in.gif");
    ASSERT_EQ(RunHost({"load", gif, "-o", dir.File("want.png")}).exitCode, 0);
    const Bytes want = ReadFileBytes(dir.File("want.png"));

    // Standard output by its /dev name: the bytes arrive on the pipe, and the
    // name stays the link it is.
    const HostRun toStdout = RunHost({"load", gif, "-o", "/dev/stdout"});
    EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
    EXPECT_EQ(Bytes(toStdout.out.begin(), toStdout.out.end()), want);
    struct stat info {};
    ASSERT_EQ(lstat("/dev/stdout", &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    // A FIFO: its reader gets the PNG, and it stays a FIFO.
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes fromFifo;
    std::thread reader([&] { fromFifo = ReadFileBytes(fifo); });
    EXPECT_EQ(RunHost({"load", gif, "-o", fifo}).exitCode, 0);
    reader.join();
    EXPECT_EQ(fromFifo, want);
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // Links: the file they name is replaced (keeping its mode), the links stay.
    const std::string target = dir.File("target.png");
    WriteFileBytes(target, Bytes{'o', 'l', 'd'});
    chmod(target.c_str(), 0640);
    fs::create_symlink("target.png", dir.File("link.png"));
    fs::create_symlink("link.png", dir.File("chain.png"));
    fs::create_symlink("made.png", dir.File("dangling.png"));
    for (const char* name : {"link.png", "chain.png", "dangling.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RunHost({"load", gif, "-o", dir.File(name)}).exitCode, 0);
        EXPECT_TRUE(fs::is_symlink(dir.File(name)));
    }
    EXPECT_EQ(ReadFileBytes(target), want);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(ReadFileBytes(dir.File("made.png")), want);

    // A device node made here stays a node (only root may make one).
    if (geteuid() == 0) {
        const std::string node = dir.File("null");
        ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        EXPECT_EQ(RunHost({"load", gif, "-o", node}).exitCode, 0);
        ASSERT_EQ(lstat(node.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
    }
    // A full disk is named as such (/dev/full fails every write so).
    if (fs::exists("/dev/full")) {
        const HostRun full = RunHost({"load", gif, "-o", "/dev/full"});
        EXPECT_EQ(full.exitCode, 1);
        EXPECT_TRUE(Contains(full.err, "writing /dev/full: No space left on device")) << full.err;
    }
    // A folder is never replaced.
    fs::create_directory(dir.File("folder.png"));
    const HostRun intoFolder = RunHost({"load", gif, "-o", dir.File("folder.png")});
    EXPECT_EQ(intoFolder.exitCode, 1);
    EXPECT_TRUE(Contains(intoFolder.err, "is a directory")) << intoFolder.err;
    EXPECT_TRUE(fs::is_directory(dir.File("folder.png")));

    // Nothing but what was asked for: no temporary file anywhere.
    std::vector<std::string> expected = {"chain.png", "dangling.png", "folder.png",
                                         "in.gif",    "link.png",     "made.png",
                                         "pipe",      "target.png",   "want.png"};
    if (geteuid() == 0) expected.push_back("null");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntriesOf(dir.path), expected);
}

TEST(HostFiles, StandardInputAndOutputCarryEveryCommand) {
    ScratchDir dir;
    const std::string bmp = dir.File("frame.bmp");
    WriteFileBytes(bmp, NoiseBmp(12, 5, 1));
    // BMP on standard input -> GIF on standard output.
    const HostRun saved =
        RunHost({"save", "-", "-o", "-"}, {.tempDir = {}, .interruptPending = false, .input = bmp});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    const std::string gif = dir.File("piped.gif");
    WriteFileBytes(gif, Bytes(saved.out.begin(), saved.out.end()));
    // GIF on standard input -> information and a PNG.
    const HostRun info =
        RunHost({"info", "-", "--json"}, {.tempDir = {}, .interruptPending = false, .input = gif});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(JsonLines(info.out).at(0)["images"][0]["width"], 12);
    const HostRun loaded =
        RunHost({"load", "-", "-o", "-"}, {.tempDir = {}, .interruptPending = false, .input = gif});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
    EXPECT_EQ(qxgif::SniffFormat(Bytes(loaded.out.begin(), loaded.out.end())), "PNG");
    // An animation on standard input gets a frame and goes to standard output.
    const HostRun appended =
        RunHost({"append", bmp, "-"}, {.tempDir = {}, .interruptPending = false, .input = gif});
    ASSERT_EQ(appended.exitCode, 0) << appended.err;
    WriteFileBytes(gif, Bytes(appended.out.begin(), appended.out.end()));
    EXPECT_EQ(InfoJson(gif)["imageCount"], 2);
}

// The entries of the temporary folder but ThreadSanitizer's own file, which
// its runtime makes there at start-up and removes at once: a signal that ends
// qxgif in between, long before its handlers are set, leaves that file,
// which is none of ours.
std::vector<std::string> OurEntriesOf(const fs::path& folder) {
    std::vector<std::string> names = EntriesOf(folder);
    std::erase_if(names, [](const std::string& name) { return name.starts_with("tsan.rodata."); });
    return names;
}

// Runs qxgif, sends signal after the given pause, and returns its exit code.
int RunAndSignal(const std::vector<std::string>& args, int signal, int microseconds,
                 const std::string& tempDir) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("TMPDIR", tempDir.c_str(), 1);
        std::vector<std::string> copies = args;
        std::string program = QX_BIN_DIR "/qxgif";
        std::vector<char*> argv = {program.data()};
        for (std::string& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    usleep(static_cast<useconds_t>(microseconds));
    kill(child, signal);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return 256 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(HostFiles, SignalsAndKillsLeaveNothingBehind) {
    ScratchDir dir;
    const std::string tempDir = dir.File("tmp");
    const std::string out = dir.File("out");
    fs::create_directory(tempDir);
    fs::create_directory(out);
    const std::string big = dir.File("big.bmp");
    WriteFileBytes(big, NoiseBmp(2000, 1500, 7));
    ASSERT_EQ(RunHost({"save", big, "-o", dir.File("big.gif")}).exitCode, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string output;  // what a finished run leaves in out/
    } jobs[] = {
        {"save", {"save", big, "-o", out + "/x.gif"}, "x.gif"},
        {"load", {"load", dir.File("big.gif"), "-o", out + "/x.png"}, "x.png"},
        {"animate", {"animate", "-o", out + "/x.gif", big, big, "--memory"}, "x.gif"},
    };
    int cancelled = 0;
    for (const Case& job : jobs) {
        // What a finished run writes: a signal that comes once the output
        // is in place is too late to stop it, and must find it whole.
        ASSERT_EQ(RunHost(job.args).exitCode, 0);
        const Bytes finished = ReadFileBytes(out + "/" + job.output);
        fs::remove(out + "/" + job.output);
        for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
            for (const int pause : {0, 2000, 20000, 80000}) {
                SCOPED_TRACE(testing::Message()
                             << job.what << ", signal " << signal << " after " << pause << " us");
                const int code = RunAndSignal(job.args, signal, pause, tempDir);
                const std::vector<std::string> left = EntriesOf(out);
                if (code == 0) {
                    EXPECT_EQ(left, std::vector<std::string>{job.output});
                } else {
                    // A cancel exits 128 + the signal (a signal that comes
                    // before qxgif has set its handlers ends it as the
                    // signal's default does); a kill leaves no file of
                    // ours, not even an unnamed one's name, unless it came
                    // after the finished output took its name.
                    if (signal == SIGKILL) {
                        EXPECT_EQ(code, 256 + SIGKILL);
                    } else {
                        EXPECT_TRUE(code == 128 + signal || code == 256 + signal) << code;
                        if (code == 128 + signal) ++cancelled;
                    }
                    if (!left.empty()) {
                        EXPECT_EQ(left, std::vector<std::string>{job.output});
                        EXPECT_EQ(ReadFileBytes(out + "/" + job.output), finished);
                    }
                }
                for (const std::string& name : left) fs::remove(out + "/" + name);
                if (signal != SIGKILL) {
                    EXPECT_EQ(OurEntriesOf(tempDir), std::vector<std::string>{});
                }
                for (const auto& entry : fs::directory_iterator(tempDir)) fs::remove_all(entry);
            }
        }
    }
    // The jobs last far longer than the middle pauses, so some were
    // cancelled through qxgif's handlers.
    EXPECT_GT(cancelled, 0);
}

TEST(HostFiles, BatchesReportEachBadInputAndFinishTheRest) {
    ScratchDir dir;
    const std::string good1 = dir.File("one.bmp");
    const std::string good2 = dir.File("two.bmp");
    const std::string bad = dir.File("bad.bmp");
    WriteFileBytes(good1, NoiseBmp(5, 4, 1));
    WriteFileBytes(good2, NoiseBmp(6, 3, 2));
    WriteFileBytes(bad, Bytes{'B', 'M', 1, 2, 3});
    fs::create_directory(dir.File("gifs"));
    const HostRun saved = RunHost({"-j", "3", "save", good1, bad, dir.File("missing.bmp"), good2,
                                   "-o", dir.File("gifs/%s.gif")});
    EXPECT_EQ(saved.exitCode, 1);
    EXPECT_TRUE(Contains(saved.err, bad + ": ")) << saved.err;
    EXPECT_TRUE(Contains(saved.err, dir.File("missing.bmp") + ": No such file")) << saved.err;
    EXPECT_EQ(EntriesOf(dir.File("gifs")), (std::vector<std::string>{"one.gif", "two.gif"}));

    // load and info: the good GIFs, in the order given, and one message per bad one.
    const std::string notGif = dir.File("gifs/not.gif");
    WriteFileBytes(notGif, Bytes{'n', 'o', 't', 'e', 's'});
    fs::create_directory(dir.File("pngs"));
    const HostRun loaded =
        RunHost({"-j", "2", "load", dir.File("gifs/one.gif"), notGif, dir.File("gifs/two.gif"),
                 "--image", "all", "-o", dir.File("pngs/%s-%02d.png")});
    EXPECT_EQ(loaded.exitCode, 1);
    EXPECT_TRUE(Contains(loaded.err, notGif)) << loaded.err;
    EXPECT_EQ(EntriesOf(dir.File("pngs")), (std::vector<std::string>{"one-00.png", "two-00.png"}));
    const HostRun info = RunHost(
        {"-j", "4", "info", "--json", dir.File("gifs/two.gif"), notGif, dir.File("gifs/one.gif")});
    EXPECT_EQ(info.exitCode, 1);
    const std::vector<nlohmann::json> objects = JsonLines(info.out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["file"], dir.File("gifs/two.gif"));
    EXPECT_EQ(objects[1]["file"], dir.File("gifs/one.gif"));
}

TEST(HostFiles, AppendsRacingForOneFileAllArrive) {
    // Also when the file does not exist yet: there is nothing to lock then,
    // and the append that finds it made by another meanwhile starts again.
    for (const bool memory : {true, false}) {
        for (const bool exists : {true, false}) {
            SCOPED_TRACE(std::string(memory ? "memory" : "file") + (exists ? "" : ", new file"));
            ScratchDir dir;
            const std::string frame = dir.File("frame.bmp");
            WriteFileBytes(frame, NoiseBmp(60, 40, 5));
            const std::string anim = dir.File("anim.gif");
            if (exists) {
                ASSERT_EQ(RunHost({"append", frame, anim}).exitCode, 0);
            }
            constexpr int kWriters = 6;
            std::vector<std::thread> writers;
            std::vector<int> codes(kWriters, -1);
            for (int i = 0; i < kWriters; ++i) {
                writers.emplace_back([&, i] {
                    std::vector<std::string> args = {"append", frame, anim};
                    if (memory) args.push_back("--memory");
                    codes[static_cast<size_t>(i)] = RunHost(args).exitCode;
                });
            }
            for (std::thread& writer : writers) writer.join();
            for (const int code : codes) EXPECT_EQ(code, 0);
            EXPECT_EQ(InfoJson(anim)["imageCount"], kWriters + (exists ? 1 : 0));
        }
    }
}

// The widths of the frames of a GIF, as info --json gives them; empty when
// the file is not a whole GIF.
std::vector<int> FrameWidths(const std::string& gif) {
    const HostRun run = RunHost({"info", gif, "--json", "--image", "all"});
    std::vector<int> widths;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    if (run.exitCode != 0) return widths;
    const std::vector<nlohmann::json> objects = JsonLines(run.out);
    for (const auto& image : objects.at(0)["images"]) widths.push_back(image["width"]);
    return widths;
}

TEST(HostFiles, EveryWriterRacingAppendsKeepsOrderUnderTheLock) {
    // The initial frame is 5 wide, each append's own frame 20 + its number,
    // and the writer's frames 7 (and 8 for animate). Every writer replaces
    // the file under its lock, so the result is some order of them all: the
    // writer's frames first (or, for an append, all of them) and then the
    // frames of the appends that came after it, each once.
    ScratchDir dir;
    const std::string start = dir.File("start.bmp");
    WriteFileBytes(start, NoiseBmp(5, 5, 1));
    constexpr int kAppends = 3;
    std::vector<std::string> frames;
    for (int i = 0; i < kAppends; ++i) {
        frames.push_back(dir.File("frame" + std::to_string(i) + ".bmp"));
        WriteFileBytes(frames.back(), NoiseBmp(20 + static_cast<uint32_t>(i), 300, 2));
    }
    const std::string seven = dir.File("seven.bmp");
    const std::string eight = dir.File("eight.bmp");
    WriteFileBytes(seven, NoiseBmp(7, 900, 3));
    WriteFileBytes(eight, NoiseBmp(8, 900, 4));
    const std::string anim = dir.File("anim.gif");
    struct Writer {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> widths;  // what it puts first
    } writers[] = {
        {"save", {"save", seven, "-o", anim}, {7}},
        {"animate", {"animate", "-o", anim, seven, eight}, {7, 8}},
        {"append", {"append", seven, anim}, {}},
    };
    for (const Writer& writer : writers) {
        for (const bool memory : {false, true}) {
            for (int round = 0; round < 20; ++round) {
                SCOPED_TRACE(testing::Message()
                             << writer.what << (memory ? ", memory" : "") << ", round " << round);
                fs::remove(anim);
                ASSERT_EQ(RunHost({"-q", "save", start, "-o", anim}).exitCode, 0);
                std::vector<std::thread> runs;
                std::vector<HostRun> results(kAppends + 1);
                for (int i = 0; i <= kAppends; ++i) {
                    runs.emplace_back([&, i] {
                        std::vector<std::string> args =
                            i == kAppends ? writer.args
                                          : std::vector<std::string>{
                                                "append", frames[static_cast<size_t>(i)], anim};
                        args.insert(args.begin(), "-q");
                        if (memory) args.push_back("--memory");
                        results[static_cast<size_t>(i)] = RunHost(args);
                    });
                }
                for (std::thread& run : runs) run.join();
                for (const HostRun& result : results) EXPECT_EQ(result.exitCode, 0) << result.err;
                const std::vector<int> widths = FrameWidths(anim);
                ASSERT_FALSE(widths.empty()) << "not a whole GIF";
                std::vector<int> rest = widths;
                if (writer.widths.empty()) {
                    // An append: everything is in, the first frame first.
                    EXPECT_EQ(widths.size(), 2u + kAppends);
                    EXPECT_EQ(widths.front(), 5);
                    rest.erase(rest.begin());
                } else {
                    ASSERT_GE(widths.size(), writer.widths.size());
                    EXPECT_EQ(
                        std::vector<int>(widths.begin(),
                                         widths.begin() + static_cast<long>(writer.widths.size())),
                        writer.widths);
                    rest.erase(rest.begin(),
                               rest.begin() + static_cast<long>(writer.widths.size()));
                }
                std::sort(rest.begin(), rest.end());
                EXPECT_EQ(std::adjacent_find(rest.begin(), rest.end()), rest.end());
                for (const int width : rest) {
                    EXPECT_TRUE((width >= 20 && width < 20 + kAppends) || width == 7) << width;
                }
            }
        }
    }
}

TEST(HostFiles, ACancelBeforeTheOutputHasItsNameLeavesNone) {
    ScratchDir dir;
    const std::string out = dir.File("out");
    const std::string tempDir = dir.File("tmp");
    fs::create_directory(out);
    fs::create_directory(tempDir);
    const std::string frame = dir.File("frame.bmp");
    WriteFileBytes(frame, NoiseBmp(40, 30, 6));
    const std::string gif = dir.File("in.gif");
    ASSERT_EQ(RunHost({"save", frame, "-o", gif}).exitCode, 0);
    struct Job {
        const char* what;
        std::vector<std::string> args;
        std::string output;
        bool exists;  // the output is there before, and must stay as it was
    } jobs[] = {
        {"load", {"load", gif, "-o", out + "/x.png"}, "x.png", false},
        {"save", {"save", frame, "-o", out + "/x.gif"}, "x.gif", false},
        {"save over a file", {"save", frame, "-o", out + "/x.gif"}, "x.gif", true},
        {"append", {"append", frame, out + "/x.gif"}, "x.gif", true},
        {"append in memory", {"append", frame, out + "/x.gif", "--memory"}, "x.gif", true},
    };
    for (const Job& job : jobs) {
        const std::string output = out + "/" + job.output;
        for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry);
        if (job.exists) fs::copy_file(gif, output);
        const Bytes before = job.exists ? ReadFileBytes(output) : Bytes{};
        ASSERT_EQ(RunHost(job.args).exitCode, 0);
        const Bytes finished = ReadFileBytes(output);
        // The rename (over a file) or the link (a new name) is where the
        // output takes its name: a Ctrl-C in it comes too late, and finds
        // the command done. Before it, in the write or the sync, it cancels.
        for (const char* call : {"write", "fsync", "linkat", "rename"}) {
            SCOPED_TRACE(testing::Message() << job.what << ", SIGINT in " << call);
            fs::remove(output);
            if (job.exists) fs::copy_file(gif, output);
            const HostRun run =
                RunHost(job.args, {.tempDir = tempDir, .interruptPending = false, .input = {}},
                        {.environment = SignalAt(call, out)});
            const bool naming =
                std::string(call) == "rename" || (std::string(call) == "linkat" && !job.exists);
            if (naming) {
                EXPECT_EQ(run.exitCode, 0) << run.err;
                EXPECT_EQ(ReadFileBytes(output), finished);
            } else {
                EXPECT_EQ(run.exitCode, 130) << run.err;
                EXPECT_TRUE(Contains(run.err, "cancelled")) << run.err;
                if (job.exists) {
                    EXPECT_EQ(ReadFileBytes(output), before);
                } else {
                    EXPECT_FALSE(fs::exists(output));
                }
            }
            EXPECT_LE(EntriesOf(out).size(), 1u);  // no temporary file of a delivery
            EXPECT_EQ(OurEntriesOf(tempDir), std::vector<std::string>{});
        }
    }
    // A Ctrl-C that a background job inherits as ignored does not cancel it.
    SCOPED_TRACE("SIGINT ignored");
    fs::remove(out + "/x.png");
    const HostRun ignored = RunHost(
        {"load", gif, "-o", out + "/x.png"},
        {.tempDir = tempDir, .interruptPending = false, .input = {}},
        {.environment = SignalAt("fsync", out), .interruptIgnored = true, .expectedSignal = 0});
    EXPECT_EQ(ignored.exitCode, 0) << ignored.err;
    EXPECT_TRUE(fs::exists(out + "/x.png"));
}

TEST(HostFiles, KilledAppendsLeaveNoCopyOnceAnotherRuns) {
    // Each append is killed just after its copy of the animation has its
    // name in the scratch folder; the next run removes what they left. The
    // plug-in's own temporary files are not qxgif's to remove, so only
    // qxgif's folders are counted here.
    ScratchDir dir;
    const std::string tempDir = dir.File("tmp");
    fs::create_directory(tempDir);
    const std::string frame = dir.File("frame.bmp");
    WriteFileBytes(frame, NoiseBmp(30, 20, 8));
    const std::string anim = dir.File("anim.gif");
    ASSERT_EQ(RunHost({"append", frame, anim}).exitCode, 0);
    const auto ours = [&] {
        std::vector<std::string> names = OurEntriesOf(tempDir);
        std::erase_if(names, [](const std::string& name) { return !name.starts_with("qxgif-"); });
        return names;
    };
    for (int kill = 0; kill < 20; ++kill) {
        const HostRun run = RunHost({"-q", "append", frame, anim},
                                    {.tempDir = tempDir, .interruptPending = false, .input = {}},
                                    {.environment = SignalAt("linkat", tempDir, SIGKILL, true),
                                     .interruptIgnored = false,
                                     .expectedSignal = SIGKILL});
        EXPECT_EQ(run.signal, SIGKILL);
    }
    // Each run removes what the kills before it left: the last one's folder,
    // with its copy, is all there is.
    const std::vector<std::string> left = ours();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::exists(tempDir + "/" + left[0] + "/animation.gif"));
    EXPECT_EQ(InfoJson(anim)["imageCount"], 1);
    ASSERT_EQ(RunHost({"append", frame, anim},
                      {.tempDir = tempDir, .interruptPending = false, .input = {}})
                  .exitCode,
              0);
    EXPECT_EQ(ours(), std::vector<std::string>{});
    EXPECT_EQ(InfoJson(anim)["imageCount"], 2);
}

TEST(HostFiles, MessagesNameTheLimitTheOptionAndTheTemporaryFolder) {
    ScratchDir dir;
    const std::string big = dir.File("big.bmp");
    const std::string small = dir.File("small.bmp");
    WriteFileBytes(big, NoiseBmp(100, 100, 1));
    WriteFileBytes(small, NoiseBmp(10, 10, 2));
    // Five frames of 10000 pixels: within a limit of 10000 each, and over
    // four times it in all, the budget of load --image all; four are not.
    const std::string five = dir.File("five.gif");
    const std::string four = dir.File("four.gif");
    // Written whole: optimised, the repeated frames would shrink to nothing.
    ASSERT_EQ(RunHost({"animate", "--no-optimize", "-o", five, big, big, big, big, big}).exitCode,
              0);
    ASSERT_EQ(RunHost({"animate", "--no-optimize", "-o", four, big, big, big, big}).exitCode, 0);
    const HostRun overBudget =
        RunHost({"--max-pixels", "10000", "load", five, "--image", "all", "-o", dir.File("f.png")});
    EXPECT_EQ(overBudget.exitCode, 1);
    EXPECT_TRUE(Contains(overBudget.err,
                         "over the budget of --image all (4 x the pixel limit of "
                         "10000); raise it with --max-pixels"))
        << overBudget.err;
    EXPECT_FALSE(fs::exists(dir.File("f-0.png")));
    const HostRun withinBudget =
        RunHost({"--max-pixels", "10000", "load", four, "--image", "all", "-o", dir.File("f.png")});
    EXPECT_EQ(withinBudget.exitCode, 0) << withinBudget.err;

    // An existing frame over the limit stops an append: the message says
    // which, the limit, and the option.
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "file");
        std::vector<std::string> args = {"--max-pixels", "5000", "append", small, four};
        if (memory) args.push_back("--memory");
        const Bytes before = ReadFileBytes(four);
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Contains(run.err, four + ": frame 0: image of 100x100 is over the pixel limit "
                                             "of 5000; raise it with --max-pixels"))
            << run.err;
        EXPECT_EQ(ReadFileBytes(four), before);
    }

    // A full temporary folder is named as such, not as the destination.
    const std::string tempDir = dir.File("tmp");
    fs::create_directory(tempDir);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"save", {"save", small, "-o", dir.File("out.gif")}},
        {"append", {"append", small, four}},
    };
    for (const Case& c : cases) {
        int failed = 0;
        for (const char* call : {"write", "fsync", "linkat"}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << call << " fails");
            fs::remove(dir.File("out.gif"));
            const Bytes before = ReadFileBytes(four);
            const HostRun run =
                RunHost(c.args, {.tempDir = tempDir, .interruptPending = false, .input = {}},
                        {.environment = FailAt(call, tempDir, ENOSPC),
                         .interruptIgnored = false,
                         .expectedSignal = 0});
            if (run.exitCode == 0) continue;  // the call is not on this command's way
            ++failed;
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(Contains(run.err, "in the temporary folder " + tempDir + " ($TMPDIR)"))
                << run.err;
            EXPECT_TRUE(Contains(run.err, "No space left on device")) << run.err;
            EXPECT_FALSE(Contains(run.err, "destination")) << run.err;
            EXPECT_FALSE(fs::exists(dir.File("out.gif")));
            EXPECT_EQ(ReadFileBytes(four), before);
        }
        EXPECT_GE(failed, 1) << c.what;
    }
}

// ---- info --json against host/info-schema.json ------------------------------

// The parts of JSON Schema that the info schema uses: type, const, enum,
// required, properties, items, minimum, maximum.
void Validate(const nlohmann::json& value, const nlohmann::json& schema, const std::string& at) {
    if (schema.contains("type")) {
        const nlohmann::json types =
            schema["type"].is_array() ? schema["type"] : nlohmann::json::array({schema["type"]});
        bool matched = false;
        for (const auto& type : types) {
            const std::string t = type;
            matched = matched || (t == "null" && value.is_null()) ||
                      (t == "integer" && value.is_number_integer()) ||
                      (t == "boolean" && value.is_boolean()) ||
                      (t == "string" && value.is_string()) ||
                      (t == "object" && value.is_object()) || (t == "array" && value.is_array());
        }
        ASSERT_TRUE(matched) << at << ": " << value.dump() << " is not " << schema["type"].dump();
    }
    if (schema.contains("const")) {
        EXPECT_EQ(value, schema["const"]) << at;
    }
    if (schema.contains("enum")) {
        const auto& choices = schema["enum"];
        EXPECT_NE(std::find(choices.begin(), choices.end(), value), choices.end()) << at;
    }
    if (value.is_number_integer()) {
        if (schema.contains("minimum")) {
            EXPECT_GE(value, schema["minimum"]) << at;
        }
        if (schema.contains("maximum")) {
            EXPECT_LE(value, schema["maximum"]) << at;
        }
    }
    if (value.is_object()) {
        for (const auto& name : schema.value("required", nlohmann::json::array())) {
            EXPECT_TRUE(value.contains(name)) << at << " lacks " << name;
        }
        const nlohmann::json properties = schema.value("properties", nlohmann::json::object());
        for (const auto& [name, part] : properties.items()) {
            if (value.contains(name)) Validate(value[name], part, at + "." + name);
        }
    }
    if (value.is_array() && schema.contains("items")) {
        for (size_t i = 0; i < value.size(); ++i) {
            Validate(value[i], schema["items"], at + "[" + std::to_string(i) + "]");
        }
    }
}

TEST(HostFiles, InfoJsonFollowsItsSchema) {
    std::ifstream schemaFile(QX_HOST_DIR "/info-schema.json");
    const nlohmann::json schema = nlohmann::json::parse(schemaFile);
    std::vector<std::string> gifs;
    for (const auto& entry : fs::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".gif") gifs.push_back(entry.path().string());
    }
    std::sort(gifs.begin(), gifs.end());
    ASSERT_FALSE(gifs.empty());
    std::vector<std::string> args = {"info", "--json", "--image", "all"};
    args.insert(args.end(), gifs.begin(), gifs.end());
    const HostRun run = RunHost(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<nlohmann::json> objects = JsonLines(run.out);
    ASSERT_EQ(objects.size(), gifs.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        SCOPED_TRACE(gifs[i]);
        Validate(objects[i], schema, "$");
        EXPECT_EQ(objects[i]["images"].size(), objects[i]["imageCount"]);
    }
}

}  // namespace
