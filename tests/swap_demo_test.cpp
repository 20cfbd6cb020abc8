// Tests of the built program, run as a real process under a table of
// conditions: arguments, standard input and where standard output goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* const kExpected =
    "The final value of A is 2\n"
    "The final value of B is 1\n"
    "GOODBYE from the Number with val = 2\n"
    "GOODBYE from the Number with val = 1\n";

// Bytes read from the pipe at a time.
constexpr std::size_t kChunk = 4096;

enum class Stdin { Inherited, Closed, Empty, Text };
enum class Stdout { Pipe, File, Closed, Full };

struct Condition {
    const char* name;
    std::vector<std::string> args;
    Stdin in;
    Stdout out;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const Condition& c) {
    return os << c.name;
}

struct Outcome {
    int status;  // as waitpid reports it
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Makes an empty file in the test's temporary directory; removes it at the end.
class TempFile {
public:
    TempFile() : path_(::testing::TempDir() + "swap_demo_test_XXXXXX") {
        const int fd = mkstemp(path_.data());
        if (fd >= 0) {
            close(fd);
        } else {
            ADD_FAILURE() << "mkstemp failed: errno " << errno;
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

class SwapDemoProcessTest : public ::testing::TestWithParam<Condition> {
protected:
    // Runs the program under `c`; standard error always goes to a file.
    Outcome Run(const Condition& c) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);

        switch (c.in) {
            case Stdin::Inherited:
                break;
            case Stdin::Closed:
                posix_spawn_file_actions_addclose(&actions, 0);
                break;
            case Stdin::Empty:
                posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
                break;
            case Stdin::Text:
                std::ofstream(input_.path()) << "3 4\nswap these\n";
                posix_spawn_file_actions_addopen(&actions, 0, input_.path().c_str(), O_RDONLY, 0);
                break;
        }

        std::array<int, 2> pipe_fds{-1, -1};
        switch (c.out) {
            case Stdout::Pipe:
                if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
                    ADD_FAILURE() << "pipe2 failed: errno " << errno;
                    return Outcome{-1, "", ""};
                }
                posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
                break;
            case Stdout::File:
                posix_spawn_file_actions_addopen(&actions, 1, output_.path().c_str(),
                                                 O_WRONLY | O_TRUNC, 0);
                break;
            case Stdout::Closed:
                posix_spawn_file_actions_addclose(&actions, 1);
                break;
            case Stdout::Full:
                posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
                break;
        }
        posix_spawn_file_actions_addopen(&actions, 2, error_.path().c_str(), O_WRONLY | O_TRUNC, 0);

        std::vector<std::string> args{SWAP_DEMO_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](std::string& a) { return a.data(); });
        argv.push_back(nullptr);

        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);

        Outcome result{-1, "", ""};
        if (c.out == Stdout::Pipe) {
            close(pipe_fds[1]);
            std::array<char, kChunk> buf{};
            ssize_t got = 0;
            while ((got = read(pipe_fds[0], buf.data(), buf.size())) > 0) {
                result.out.append(buf.data(), static_cast<std::size_t>(got));
            }
            close(pipe_fds[0]);
        }
        if (spawned != 0) {
            ADD_FAILURE() << "posix_spawn " << argv[0] << " failed: error " << spawned;
            return result;
        }
        if (waitpid(pid, &result.status, 0) != pid) {
            ADD_FAILURE() << "waitpid failed: errno " << errno;
        }
        if (c.out == Stdout::File) {
            result.out = ReadFile(output_.path());
        }
        result.err = ReadFile(error_.path());
        return result;
    }

private:
    TempFile input_;
    TempFile output_;
    TempFile error_;
};

TEST_P(SwapDemoProcessTest, ExitsZeroWithExactOutputAndNoErrors) {
    const Condition& c = GetParam();
    if (c.out == Stdout::Full && access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "/dev/full is not available here";
    }

    const Outcome result = Run(c);

    ASSERT_TRUE(WIFEXITED(result.status)) << "wait status " << result.status;
    EXPECT_EQ(0, WEXITSTATUS(result.status));
    EXPECT_EQ("", result.err);
    if (c.out == Stdout::Pipe || c.out == Stdout::File) {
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
                      Condition{"StdoutToFile", {}, Stdin::Inherited, Stdout::File},
                      Condition{"StdoutClosed", {}, Stdin::Inherited, Stdout::Closed},
                      Condition{"StdoutFullDevice", {}, Stdin::Inherited, Stdout::Full}),
    [](const ::testing::TestParamInfo<Condition>& p) { return std::string(p.param.name); });

}  // namespace
