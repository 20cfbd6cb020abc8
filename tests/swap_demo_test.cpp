// Tests of the built program, run as a real process under a table of
// conditions: arguments, standard input, the environment, the signal
// dispositions it starts with, and where standard output goes. Every run
// starts in a fresh, empty working directory, which must stay empty.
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
#include <filesystem>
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

// The one line a run writes to standard error when its output was lost.
const char* const kWriteError = "swap_demo: cannot write to standard output\n";

// Empty: /dev/null. IdlePipe and Terminal stay open and are never written
// to, so a program that reads standard input blocks there until the deadline.
enum class Stdin { Empty, IdlePipe, Terminal, Closed, Text };
// ReaderGone: a pipe whose read end was closed before the program started.
enum class Stdout { Pipe, File, Closed, Full, Terminal, ReaderGone };
// UnknownLocale: LANG and LC_ALL name a locale that does not exist.
enum class Env { Inherited, Empty, UnknownLocale };
// How SIGPIPE stands when the program starts.
enum class Sigpipe { Default, Ignored };
// How the run must end: ExitZero with nothing on standard error, WriteError
// with status 1 and kWriteError, KilledBySigpipe with nothing said.
enum class End { ExitZero, WriteError, KilledBySigpipe };

struct Condition {
    const char* name;
    std::vector<std::string> args;
    Stdin in;
    Stdout out;
    Env env = Env::Inherited;
    Sigpipe sigpipe = Sigpipe::Default;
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

// Opens a pipe: the program gets one end, and the test keeps the other.
bool OpenPipe(Fd& read_end, Fd& write_end) {
    std::array<int, 2> fds{-1, -1};
    if (!SucceededErrno(pipe2(fds.data(), O_CLOEXEC), "pipe2")) {
        return false;
    }
    read_end.Reset(fds[0]);
    write_end.Reset(fds[1]);
    return true;
}

// Opens a pseudo-terminal: `master` is the test's side, `child` the side the
// program is given, in raw mode so that the terminal passes bytes through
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

// The environment a run gets under `env`.
std::vector<std::string> Environment(Env env) {
    std::vector<std::string> vars;
    if (env == Env::Empty) {
        return vars;
    }
    for (char** var = environ; *var != nullptr; ++var) {
        const std::string entry(*var);
        const bool locale = entry.rfind("LANG=", 0) == 0 || entry.rfind("LC_", 0) == 0;
        if (env == Env::Inherited || !locale) {
            vars.push_back(entry);
        }
    }
    if (env == Env::UnknownLocale) {
        vars.emplace_back("LANG=xx_XX.UTF-8");
        vars.emplace_back("LC_ALL=xx_XX.UTF-8");
    }
    return vars;
}

// A pointer array for exec, pointing into `strings`.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    std::transform(strings.begin(), strings.end(), std::back_inserter(pointers),
                   [](std::string& a) { return a.data(); });
    pointers.push_back(nullptr);
    return pointers;
}

class SwapDemoProcessTest : public ::testing::TestWithParam<Condition> {
protected:
    void SetUp() override {
        Succeeded(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
        Succeeded(posix_spawnattr_init(&attr_), "posix_spawnattr_init");
        std::string dir = ::testing::TempDir() + "swap_demo_cwd_XXXXXX";
        if (mkdtemp(dir.data()) != nullptr) {
            work_dir_ = dir;
        } else {
            SucceededErrno(-1, "mkdtemp");
        }
    }
    void TearDown() override {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
        if (GetParam().sigpipe == Sigpipe::Ignored) {
            sigaction(SIGPIPE, &saved_sigpipe_, nullptr);
        }
        if (!work_dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir_, ignored);
        }
    }

    // Runs the program under `c` in the empty working directory; standard
    // error always goes to a file.
    Outcome Run(const Condition& c) {
        Outcome result;
        if (work_dir_.empty() || !SetUpStdin(c.in) || !SetUpStdout(c.out) ||
            !Succeeded(posix_spawn_file_actions_addopen(&actions_, 2, error_.path().c_str(),
                                                        O_WRONLY | O_TRUNC, 0),
                       "open standard error") ||
            !Succeeded(posix_spawn_file_actions_addchdir_np(&actions_, work_dir_.c_str()),
                       "chdir") ||
            !SetUpSignals(c.sigpipe)) {
            return result;
        }

        std::vector<std::string> args{SWAP_DEMO_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv = NullTerminated(args);
        std::vector<std::string> vars = Environment(c.env);
        std::vector<char*> envp = NullTerminated(vars);

        pid_t pid = -1;
        const Clock::time_point deadline = Clock::now() + kDeadline;
        const int spawned = posix_spawn(&pid, argv[0], &actions_, &attr_, argv.data(), envp.data());
        // The program holds its own copies now; the test keeps only its sides.
        child_out_.Close();
        child_in_.Close();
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

    // What the run left in its working directory.
    [[nodiscard]] std::vector<std::string> FilesLeft() const {
        std::vector<std::string> names;
        std::error_code error;
        std::transform(std::filesystem::directory_iterator(work_dir_, error),
                       std::filesystem::directory_iterator(), std::back_inserter(names),
                       [](const std::filesystem::directory_entry& entry) {
                           return entry.path().filename().string();
                       });
        if (error) {
            ADD_FAILURE() << "could not list " << work_dir_ << ": " << error.message();
        }
        return names;
    }

private:
    // The program gets `fd` as its descriptor `target`.
    bool Redirect(const Fd& fd, int target, const char* what) {
        return Succeeded(posix_spawn_file_actions_adddup2(&actions_, fd.get(), target), what);
    }

    bool SetUpStdin(Stdin in) {
        switch (in) {
            case Stdin::Empty:
                return Succeeded(
                    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0),
                    "open /dev/null");
            case Stdin::IdlePipe:
                return OpenPipe(child_in_, idle_in_) && Redirect(child_in_, 0, "dup2 stdin pipe");
            case Stdin::Terminal:
                return OpenTerminal(idle_in_, child_in_) &&
                       Redirect(child_in_, 0, "dup2 stdin terminal");
            case Stdin::Closed:
                return Succeeded(posix_spawn_file_actions_addclose(&actions_, 0), "close stdin");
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
        switch (out) {
            case Stdout::Pipe:
            case Stdout::ReaderGone:
                if (!OpenPipe(read_side_, child_out_)) {
                    return false;
                }
                if (out == Stdout::ReaderGone) {
                    read_side_.Close();
                }
                return Redirect(child_out_, 1, "dup2 pipe");
            case Stdout::Terminal:
                return OpenTerminal(read_side_, child_out_) &&
                       Redirect(child_out_, 1, "dup2 terminal");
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

    // The program starts with no signal blocked and SIGPIPE at its default
    // action, as a program started from a shell does, whatever this test
    // process has; or, as some parents start their children, with SIGPIPE
    // ignored. An ignored signal stays ignored across exec, so for that the
    // test ignores it itself, until TearDown.
    bool SetUpSignals(Sigpipe sigpipe) {
        sigset_t to_default;
        sigset_t none;
        sigemptyset(&to_default);
        sigemptyset(&none);
        if (sigpipe == Sigpipe::Default) {
            sigaddset(&to_default, SIGPIPE);
        } else {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            if (!SucceededErrno(sigaction(SIGPIPE, &ignore, &saved_sigpipe_), "sigaction")) {
                return false;
            }
        }
        return Succeeded(posix_spawnattr_setsigdefault(&attr_, &to_default), "setsigdefault") &&
               Succeeded(posix_spawnattr_setsigmask(&attr_, &none), "setsigmask") &&
               Succeeded(
                   posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
                   "setflags");
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    struct sigaction saved_sigpipe_ {};
    std::string work_dir_;
    Fd read_side_;  // the test's end of the program's standard output
    Fd child_out_;  // the program's end of it, closed here once it has started
    Fd idle_in_;    // the test's end of an idle standard input, open to the end
    Fd child_in_;   // the program's end of it, closed here once it has started
    TempFile input_;
    TempFile output_;
    TempFile error_;
};

// The device a condition needs, where this machine lacks it; null otherwise.
const char* MissingDevice(const Condition& c) {
    if (c.out == Stdout::Full && access("/dev/full", W_OK) != 0) {
        return "/dev/full";
    }
    if ((c.out == Stdout::Terminal || c.in == Stdin::Terminal) &&
        access("/dev/ptmx", R_OK | W_OK) != 0) {
        return "/dev/ptmx";
    }
    return nullptr;
}

// Whether a run whose wait status is `status` ended as `end` says.
bool EndedAs(End end, int status) {
    switch (end) {
        case End::ExitZero:
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        case End::WriteError:
            return WIFEXITED(status) && WEXITSTATUS(status) == 1;
        case End::KilledBySigpipe:
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
    }
    return false;
}

TEST_P(SwapDemoProcessTest, EndsAsExpectedWithExactOutputAndLeavesNoFiles) {
    const Condition& c = GetParam();
    if (const char* missing = MissingDevice(c)) {
        GTEST_SKIP() << missing << " is not available here";
    }

    const Outcome result = Run(c);

    EXPECT_TRUE(EndedAs(c.end, result.status)) << Describe(result.status);
    EXPECT_EQ(c.end == End::WriteError ? kWriteError : "", result.err);
    if (OutputIsReadable(c.out)) {
        EXPECT_EQ(kExpected, result.out);
    }
    EXPECT_EQ(std::vector<std::string>{}, FilesLeft()) << "the program wrote files";
}

// One row a line, so that the table reads as a table.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Conditions, SwapDemoProcessTest,
    ::testing::Values(
        Condition{"Plain",            {}, Stdin::Empty,    Stdout::Pipe},
        Condition{"WithArguments",    {"--help", "-v", "", "two words"}, Stdin::Empty, Stdout::Pipe},
        Condition{"StdinIdlePipe",    {}, Stdin::IdlePipe, Stdout::Pipe},
        Condition{"StdinTerminal",    {}, Stdin::Terminal, Stdout::Pipe},
        Condition{"StdinClosed",      {}, Stdin::Closed,   Stdout::Pipe},
        Condition{"StdinWithText",    {}, Stdin::Text,     Stdout::Pipe},
        Condition{"EmptyEnvironment", {}, Stdin::Empty,    Stdout::Pipe, Env::Empty},
        Condition{"UnknownLocale",    {}, Stdin::Empty,    Stdout::Pipe, Env::UnknownLocale},
        Condition{"StdoutToFile",     {}, Stdin::Empty,    Stdout::File},
        Condition{"StdoutToTerminal", {}, Stdin::Empty,    Stdout::Terminal},
        // Output that cannot be written: the run says so and fails.
        Condition{"StdoutClosed",     {}, Stdin::Empty, Stdout::Closed, Env::Inherited,
                  Sigpipe::Default, End::WriteError},
        Condition{"StdoutFullDevice", {}, Stdin::Empty, Stdout::Full,   Env::Inherited,
                  Sigpipe::Default, End::WriteError},
        // Nobody will read the output: the first write raises SIGPIPE, whose
        // default action ends the run, and nothing is said on standard error.
        Condition{"StdoutPipeReaderGone", {}, Stdin::Empty, Stdout::ReaderGone, Env::Inherited,
                  Sigpipe::Default, End::KilledBySigpipe},
        // With SIGPIPE ignored, the writes fail with EPIPE instead.
        Condition{"StdoutPipeReaderGoneSigpipeIgnored", {}, Stdin::Empty, Stdout::ReaderGone,
                  Env::Inherited, Sigpipe::Ignored, End::WriteError}),
    [](const ::testing::TestParamInfo<Condition>& p) { return std::string(p.param.name); });
// clang-format on

}  // namespace
