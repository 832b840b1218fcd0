// Running the built qxgif in tests: a child process whose standard output,
// standard error and exit code are captured, with a chosen TMPDIR, standard
// input, and a Ctrl-C already waiting when asked. Shared by the host's test
// files; header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// ---- running qxgif ----------------------------------------------------------

struct HostRun {
    int exitCode = -1;  // -1 when the child did not exit normally
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string tempDir;            // TMPDIR of the child; empty keeps ours
    bool interruptPending = false;  // start with a Ctrl-C waiting to be delivered
    std::string input;              // the file on standard input; empty: /dev/null
};

// What else a child is started with.
struct ChildSetup {
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
    bool interruptIgnored = false;  // start with SIGINT ignored, as a background job
    int expectedSignal = 0;         // the signal that is to end the child, if any
};

// The environment that preloads the signal shim (tests/host_signal_shim.cpp)
// so that signal arrives inside call on a file under folder, before the call
// or, with after, once it returned. A sanitizer's runtime then no longer
// comes first among the libraries, which it is told to accept.
inline std::vector<std::pair<std::string, std::string>> SignalAt(const std::string& call,
                                                                 const std::string& folder,
                                                                 int signal = SIGINT,
                                                                 bool after = false) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::pair<std::string, std::string>> environment = {
        {"LD_PRELOAD", QX_SIGNAL_SHIM},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
        {"QX_SHIM_CALL", call},
        {"QX_SHIM_DIR", folder},
        {"QX_SHIM_SIGNAL", std::to_string(signal)}};
    if (after) environment.emplace_back("QX_SHIM_AFTER", "1");
    return environment;
}

// The same, but call fails once with the system error instead (ENOSPC: a
// full disk).
inline std::vector<std::pair<std::string, std::string>> FailAt(const std::string& call,
                                                               const std::string& folder,
                                                               int error) {
    std::vector<std::pair<std::string, std::string>> environment = SignalAt(call, folder);
    environment.emplace_back("QX_SHIM_ERRNO", std::to_string(error));
    return environment;
}

// A temporary folder of this test process's own, the children's TMPDIR when a
// test names none: qxgif removes the scratch folders that no live run holds,
// and the runs of other builds on the machine are no business of ours.
inline const std::string& PrivateTempDir() {
    struct Folder {
        std::string path;
        Folder() {
            const char* base = std::getenv("TMPDIR");
            std::string pattern =
                std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qxhost-XXXXXX";
            path = mkdtemp(pattern.data()) != nullptr ? pattern.c_str() : "/tmp";
        }
        ~Folder() {
            if (path == "/tmp") return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// qxgif's command line and environment, made before a fork: a child of a
// process with other threads must not allocate (a lock that another thread
// held at the fork stays held in the child), so it only executes this.
struct QxgifCommand {
    std::string program = QX_BIN_DIR "/qxgif";
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;

    QxgifCommand(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& overrides) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const auto& [key, value] : overrides) replaced = replaced || key == name;
            if (!replaced) environment.push_back(text);
        }
        for (const auto& [key, value] : overrides) environment.push_back(key + "=" + value);
        strings = args;
        strings.insert(strings.end(), environment.begin(), environment.end());
        argv.push_back(program.data());
        for (size_t i = 0; i < args.size(); ++i) argv.push_back(strings[i].data());
        argv.push_back(nullptr);
        for (size_t i = args.size(); i < strings.size(); ++i) envp.push_back(strings[i].data());
        envp.push_back(nullptr);
    }

    // In the child: becomes qxgif (exit 127 if it cannot).
    [[noreturn]] void Exec() {
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
};

inline HostRun RunHost(const std::vector<std::string>& args, const RunOptions& options = {},
                       const ChildSetup& setup = {}) {
    int outPipe[2];
    int errPipe[2];
    HostRun run;
    const std::string& tempDir = options.tempDir.empty() ? PrivateTempDir() : options.tempDir;
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return run;
    std::vector<std::pair<std::string, std::string>> overrides = {{"TMPDIR", tempDir}};
    overrides.insert(overrides.end(), setup.environment.begin(), setup.environment.end());
    QxgifCommand command(args, overrides);
    const pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        const int null =
            open(options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY);
        dup2(null, STDIN_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        if (setup.interruptIgnored) signal(SIGINT, SIG_IGN);
        if (options.interruptPending) {
            // A blocked signal stays pending across exec; qxgif unblocks
            // SIGINT once it catches it, and so sees the Ctrl-C at once.
            sigset_t interrupt;
            sigemptyset(&interrupt);
            sigaddset(&interrupt, SIGINT);
            sigprocmask(SIG_BLOCK, &interrupt, nullptr);
            raise(SIGINT);
        }
        command.Exec();
    }
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    // In the sanitizer build qxgif is instrumented too; a report would
    // otherwise pass for an ordinary failure with exit code 1.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error:"), std::string::npos) << run.err;
    EXPECT_EQ(run.signal, setup.expectedSignal) << "qxgif died of a signal";
    return run;
}

// The files of a directory, names and bytes, to show that nothing changed.
inline std::map<std::string, Bytes> Snapshot(const ScratchDir& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        if (entry.is_regular_file()) files[entry.path().string()] = ReadFileBytes(entry.path());
    }
    return files;
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The JSON objects of an info --json, one per line; a test failure when a
// line is not JSON.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> objects;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto parsed = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text.substr(start, end - start);
        objects.push_back(parsed);
        start = end + 1;
    }
    return objects;
}

inline nlohmann::json InfoJson(const std::string& gif) {
    const HostRun run = RunHost({"info", gif, "--json", "--image", "all"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<nlohmann::json> objects = JsonLines(run.out);
    return objects.size() == 1 ? objects[0] : nlohmann::json();
}

// Every pixel of a PNG as RGBA8, through libspng alone.
inline Bytes PngPixels(const Bytes& png, uint32_t* width = nullptr, uint32_t* height = nullptr) {
    spng_ctx* decoder = spng_ctx_new(0);
    spng_set_png_buffer(decoder, png.data(), png.size());
    spng_ihdr header{};
    EXPECT_EQ(spng_get_ihdr(decoder, &header), 0);
    size_t size = 0;
    spng_decoded_image_size(decoder, SPNG_FMT_RGBA8, &size);
    Bytes rgba(size);
    EXPECT_EQ(spng_decode_image(decoder, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), 0);
    spng_ctx_free(decoder);
    if (width != nullptr) *width = header.width;
    if (height != nullptr) *height = header.height;
    return rgba;
}

}  // namespace
