// Tests of the built program, run as a real process under a table of
// conditions: arguments, standard input, the environment and where standard
// output goes.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kExpected =
    "The final value of A is 2\n"
    "The final value of B is 1\n"
    "GOODBYE from the Number with val = 2\n"
    "GOODBYE from the Number with val = 1\n";

// A run still going after this long is killed and fails its test, so a
// program that hangs fails quickly rather than at the test's timeout.
constexpr std::chrono::seconds kDeadline{10};

// Bytes read from standard output at a time.
constexpr std::size_t kChunk = 4096;

enum class Stdin { Inherited, Closed, Empty, Text };
// ReaderGone: a pipe whose read end was closed before the program started.
enum class Stdout { Pipe, File, Closed, Full, Terminal, ReaderGone };
enum class Env { Inherited, Empty };
// How the run must end.
enum class End { ExitZero, KilledBySigpipe };

struct Condition {
    const char* name;
    std::vector<std::string> args;
    Stdin in;
    Stdout out;
    Env env = Env::Inherited;
    End end = End::ExitZero;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const Condition& c) {
    return os << c.name;
}

// Where the test can read back everything the program wrote.
bool OutputIsReadable(Stdout out) {
    return out == Stdout::Pipe || out == Stdout::File || out == Stdout::Terminal;
}

struct Outcome {
    int status = -1;  // as waitpid reports it
    std::string out;
    std::string err;
};

// A wait status in words, for failure messages.
std::string Describe(int status) {
    std::ostringstream s;
    if (WIFEXITED(status)) {
        s << "exited with status " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s << "killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status)) << ")";
    } else {
        s << "wait status " << status;
    }
    return s.str();
}

// Calls that return an error number: true on success, a test failure otherwise.
bool Succeeded(int error, const char* what) {
    if (error != 0) {
        ADD_FAILURE() << what << " failed: " << std::strerror(error);
        return false;
    }
    return true;
}

// Calls that return -1 and set errno.
bool SucceededErrno(int result, const char* what) {
    return Succeeded(result == -1 ? errno : 0, what);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Appends what `fd` delivers to `out` until its writers have all gone: end
// of file on a pipe, EIO on a terminal's master side. Past the deadline,
// stops and fails the test.
void ReadUntilClosed(int fd, Clock::time_point deadline, std::string& out) {
    std::array<char, kChunk> buf{};
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, MillisecondsLeft(deadline));
        if (polled == 0) {
            ADD_FAILURE() << "standard output still open after " << kDeadline.count() << " s";
            return;
        }
        if (polled < 0) {
            if (errno != EINTR) {
                SucceededErrno(-1, "poll");
                return;
            }
            continue;
        }
        const ssize_t got = read(fd, buf.data(), buf.size());
        if (got > 0) {
            out.append(buf.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno == EIO) {
            return;
        } else if (errno != EINTR) {
            SucceededErrno(-1, "read");
            return;
        }
    }
}

// Waits for `pid` to end; past the deadline, kills it and fails the test.
void WaitForEnd(pid_t pid, Clock::time_point deadline, int& status) {
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return;
        }
        if (got == -1 && errno != EINTR) {
            SucceededErrno(-1, "waitpid");
            return;
        }
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << "still running after " << kDeadline.count() << " s; killed";
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Makes an empty file in the test's temporary directory; removes it at the end.
class TempFile {
public:
    TempFile() : path_(::testing::TempDir() + "swap_demo_test_XXXXXX") {
        const int fd = mkstemp(path_.data());
        if (SucceededErrno(fd, "mkstemp")) {
            close(fd);
        }
    }
    ~TempFile() {
        std::remove(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    [[nodiscard]] const std::string& path() const {
        return path_;
    }

private:
    std::string path_;
};

// A file descriptor closed when it goes out of scope, or earlier by Close().
class Fd {
public:
    Fd() = default;
    ~Fd() {
        Close();
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    void Reset(int fd) {
        Close();
        fd_ = fd;
    }
    void Close() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    [[nodiscard]] int get() const {
        return fd_;
    }

private:
    int fd_ = -1;
};

// Opens a pseudo-terminal: `master` is the test's side, `child` the side the
// program writes to, in raw mode so that the terminal passes bytes through
// unchanged (no carriage return added before each line feed).
bool OpenTerminal(Fd& master, Fd& child) {
    master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!SucceededErrno(master.get(), "posix_openpt") ||
        !SucceededErrno(grantpt(master.get()), "grantpt") ||
        !SucceededErrno(unlockpt(master.get()), "unlockpt")) {
        return false;
    }
    std::array<char, 128> name{};
    if (!Succeeded(ptsname_r(master.get(), name.data(), name.size()), "ptsname_r")) {
        return false;
    }
    child.Reset(open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!SucceededErrno(child.get(), "open terminal")) {
        return false;
    }
    termios mode{};
    if (!SucceededErrno(tcgetattr(child.get(), &mode), "tcgetattr")) {
        return false;
    }
    cfmakeraw(&mode);
    return SucceededErrno(tcsetattr(child.get(), TCSANOW, &mode), "tcsetattr");
}

class SwapDemoProcessTest : public ::testing::TestWithParam<Condition> {
protected:
    void SetUp() override {
        Succeeded(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        Succeeded(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
    }
    void TearDown() override {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }

    // Runs the program under `c`; standard error always goes to a file.
    Outcome Run(const Condition& c) {
        Outcome result;
        if (!SetUpStdin(c.in) || !SetUpStdout(c.out) ||
            !Succeeded(posix_spawn_file_actions_addopen(&actions_, 2, error_.path().c_str(),
                                                        O_WRONLY | O_TRUNC, 0),
                       "open standard error") ||
            !DefaultSigpipe()) {
            return result;
        }

        std::vector<std::string> args{SWAP_DEMO_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](std::string& a) { return a.data(); });
        argv.push_back(nullptr);
        std::array<char*, 1> no_env{nullptr};
        char* const* envp = c.env == Env::Empty ? no_env.data() : environ;

        pid_t pid = -1;
        const Clock::time_point deadline = Clock::now() + kDeadline;
        const int spawned = posix_spawn(&pid, argv[0], &actions_, &attr_, argv.data(), envp);
        // The program holds its own copies now; the test keeps only its read side.
        child_side_.Close();
        if (!Succeeded(spawned, "posix_spawn")) {
            return result;
        }

        if (read_side_.get() >= 0) {
            ReadUntilClosed(read_side_.get(), deadline, result.out);
        }
        WaitForEnd(pid, deadline, result.status);
        if (c.out == Stdout::File) {
            result.out = ReadFile(output_.path());
        }
        result.err = ReadFile(error_.path());
        return result;
    }

private:
    bool SetUpStdin(Stdin in) {
        switch (in) {
            case Stdin::Inherited:
                return true;
            case Stdin::Closed:
                return Succeeded(posix_spawn_file_actions_addclose(&actions_, 0), "close stdin");
            case Stdin::Empty:
                return Succeeded(
                    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0),
                    "open /dev/null");
            case Stdin::Text: {
                std::ofstream text(input_.path());
                text << "3 4\nswap these\n";
                text.close();
                if (!text) {
                    ADD_FAILURE() << "could not write " << input_.path();
                    return false;
                }
                return Succeeded(posix_spawn_file_actions_addopen(
                                     &actions_, 0, input_.path().c_str(), O_RDONLY, 0),
                                 "open input file");
            }
        }
        return false;
    }

    bool SetUpStdout(Stdout out) {
        std::array<int, 2> pipe_fds{-1, -1};
        switch (out) {
            case Stdout::Pipe:
            case Stdout::ReaderGone:
                if (!SucceededErrno(pipe2(pipe_fds.data(), O_CLOEXEC), "pipe2")) {
                    return false;
                }
                read_side_.Reset(pipe_fds[0]);
                child_side_.Reset(pipe_fds[1]);
                if (out == Stdout::ReaderGone) {
                    read_side_.Close();
                }
                return Succeeded(posix_spawn_file_actions_adddup2(&actions_, child_side_.get(), 1),
                                 "dup2 pipe");
            case Stdout::Terminal:
                return OpenTerminal(read_side_, child_side_) &&
                       Succeeded(posix_spawn_file_actions_adddup2(&actions_, child_side_.get(), 1),
                                 "dup2 terminal");
            case Stdout::File:
                return Succeeded(posix_spawn_file_actions_addopen(
                                     &actions_, 1, output_.path().c_str(), O_WRONLY | O_TRUNC, 0),
                                 "open output file");
            case Stdout::Closed:
                return Succeeded(posix_spawn_file_actions_addclose(&actions_, 1), "close stdout");
            case Stdout::Full:
                return Succeeded(
                    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/full", O_WRONLY, 0),
                    "open /dev/full");
        }
        return false;
    }

    // The program starts with SIGPIPE at its default action and unblocked,
    // whatever this test process has, as a program started from a shell does.
    bool DefaultSigpipe() {
        sigset_t sigpipe;
        sigset_t none;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        sigemptyset(&none);
        return Succeeded(posix_spawnattr_setsigdefault(&attr_, &sigpipe), "setsigdefault") &&
               Succeeded(posix_spawnattr_setsigmask(&attr_, &none), "setsigmask") &&
               Succeeded(
                   posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                   "setflags");
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    Fd read_side_;   // the test's end of the program's standard output
    Fd child_side_;  // the program's end, closed here once it has started
    TempFile input_;
    TempFile output_;
    TempFile error_;
};

// The device a condition needs, where this machine lacks it; null otherwise.
const char* MissingDevice(Stdout out) {
    if (out == Stdout::Full && access("/dev/full", W_OK) != 0) {
        return "/dev/full";
    }
    if (out == Stdout::Terminal && access("/dev/ptmx", R_OK | W_OK) != 0) {
        return "/dev/ptmx";
    }
    return nullptr;
}

// Whether a run whose wait status is `status` ended as `end` says.
bool EndedAs(End end, int status) {
    if (end == End::ExitZero) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
}

TEST_P(SwapDemoProcessTest, EndsAsExpectedWithExactOutputAndNoErrors) {
    const Condition& c = GetParam();
    if (const char* missing = MissingDevice(c.out)) {
        GTEST_SKIP() << missing << " is not available here";
    }

    const Outcome result = Run(c);

    EXPECT_TRUE(EndedAs(c.end, result.status)) << Describe(result.status);
    EXPECT_EQ("", result.err);
    if (OutputIsReadable(c.out)) {
        EXPECT_EQ(kExpected, result.out);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, SwapDemoProcessTest,
    ::testing::Values(Condition{"Plain", {}, Stdin::Inherited, Stdout::Pipe},
                      Condition{"WithArguments",
                                {"--help", "-v", "", "two words"},
                                Stdin::Inherited,
                                Stdout::Pipe},
                      Condition{"StdinClosed", {}, Stdin::Closed, Stdout::Pipe},
                      Condition{"StdinEmpty", {}, Stdin::Empty, Stdout::Pipe},
                      Condition{"StdinWithText", {}, Stdin::Text, Stdout::Pipe},
                      Condition{"EmptyEnvironment", {}, Stdin::Inherited, Stdout::Pipe, Env::Empty},
                      Condition{"StdoutToFile", {}, Stdin::Inherited, Stdout::File},
                      Condition{"StdoutToTerminal", {}, Stdin::Inherited, Stdout::Terminal},
                      Condition{"StdoutClosed", {}, Stdin::Inherited, Stdout::Closed},
                      Condition{"StdoutFullDevice", {}, Stdin::Inherited, Stdout::Full},
                      // Nobody will read the output: the first write raises SIGPIPE, whose
                      // default action ends the run, and nothing is said on standard error.
                      Condition{"StdoutPipeReaderGone",
                                {},
                                Stdin::Inherited,
                                Stdout::ReaderGone,
                                Env::Inherited,
                                End::KilledBySigpipe}),
    [](const ::testing::TestParamInfo<Condition>& p) { return std::string(p.param.name); });

}  // namespace
