// Tests of Number and of the demonstration run, in-process.
//
// The program is one source file, so it is compiled into this test with its
// entry point renamed; gtest_main supplies the test binary's own main. The
// rename needs `main` to be an ordinary `int main()`, taking no parameters,
// so that it can be called as demo_main(). Every header is included first,
// so that the rename reaches main.cpp's own code and nothing else.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_fault.h"

#define main demo_main
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): the program is this one file
#undef main

namespace {

// A stream buffer that keeps every byte written to it and, for each flush,
// how many bytes had been written by then. It has no put area, so every
// write reaches it at once and the flush positions are exact. Given a
// capacity, it takes that many bytes and fails every write after them, as a
// full disk does.
class RecordingBuf : public std::streambuf {
public:
    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
    static constexpr std::size_t kReserved = 4096;

    std::string bytes;
    std::vector<std::size_t> flushes;
    std::size_t capacity = kUnlimited;

    // Room for far more than a run writes, taken ahead, so that recording
    // allocates nothing while a test counts the run's allocations.
    RecordingBuf() {
        bytes.reserve(kReserved);
        flushes.reserve(kReserved);
    }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        if (bytes.size() >= capacity) {
            return traits_type::eof();
        }
        bytes.push_back(traits_type::to_char_type(ch));
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize count) override {
        const std::size_t room = capacity - bytes.size();
        const std::size_t taken = std::min(room, static_cast<std::size_t>(count));
        bytes.append(s, taken);
        return static_cast<std::streamsize>(taken);
    }

    int sync() override {
        flushes.push_back(bytes.size());
        return 0;
    }
};

// Where a stream that flushes at the end of every line, and nowhere else,
// has flushed after writing `text`: just past each line feed.
std::vector<std::size_t> EndsOfLines(const std::string& text) {
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ends.push_back(i + 1);
        }
    }
    return ends;
}

// The points at which a reader saw output arrive: each flush that handed
// over new bytes. A flush with nothing new since the last one (a second
// flush at the same place, or one before anything was written) changes
// nothing that a reader can see, so it is not counted.
std::vector<std::size_t> DeliveryPoints(const std::vector<std::size_t>& flushes) {
    std::vector<std::size_t> points;
    std::copy_if(flushes.begin(), flushes.end(), std::back_inserter(points),
                 [](std::size_t at) { return at != 0; });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

// Sends std::cout and std::cerr to RecordingBufs for the length of each test.
class CoutRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        saved_out_ = std::cout.rdbuf(&out_);
        saved_err_ = std::cerr.rdbuf(&err_);
    }
    void TearDown() override {
        std::cout.rdbuf(saved_out_);
        std::cerr.rdbuf(saved_err_);
        std::cout.clear();
        std::cerr.clear();
    }

    [[nodiscard]] const std::string& Written() const {
        return out_.bytes;
    }
    [[nodiscard]] std::vector<std::size_t> Deliveries() const {
        return DeliveryPoints(out_.flushes);
    }
    [[nodiscard]] const std::string& ErrorsWritten() const {
        return err_.bytes;
    }
    // Standard output takes `bytes` bytes and then fails.
    void LimitOutput(std::size_t bytes) {
        out_.capacity = bytes;
    }

private:
    RecordingBuf out_;
    RecordingBuf err_;
    std::streambuf* saved_out_ = nullptr;
    std::streambuf* saved_err_ = nullptr;
};

// Table rows carry a name, used for the test's name and when it fails.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class NumberTest : public CoutRecorder {};
class DemoMainTest : public CoutRecorder {};

TEST_F(NumberTest, ConstructorWritesNothing) {
    Number* n = new Number(42);
    EXPECT_EQ(42, n->val);
    EXPECT_EQ("", Written());
    EXPECT_TRUE(Deliveries().empty());
    delete n;
}

// The farewell line for a table of held values.
struct FarewellCase {
    const char* name;
    int value;
    const char* line;
};

std::ostream& operator<<(std::ostream& os, const FarewellCase& c) {
    return os << c.name << " (" << c.value << ")";
}

class NumberFarewellTest : public CoutRecorder,
                           public ::testing::WithParamInterface<FarewellCase> {};

TEST_P(NumberFarewellTest, DeleteWritesOneFlushedLine) {
    const FarewellCase& c = GetParam();
    delete new Number(c.value);
    EXPECT_EQ(c.line, Written());
    // Flushed right after the line feed: not before, and not only when the
    // stream happens to be flushed later.
    EXPECT_EQ(EndsOfLines(c.line), Deliveries());
    EXPECT_EQ("", ErrorsWritten());
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumberFarewellTest,
    ::testing::Values(
        FarewellCase{"Two", 2, "GOODBYE from the Number with val = 2\n"},
        FarewellCase{"One", 1, "GOODBYE from the Number with val = 1\n"},
        FarewellCase{"Zero", 0, "GOODBYE from the Number with val = 0\n"},
        FarewellCase{"Negative", -7, "GOODBYE from the Number with val = -7\n"},
        FarewellCase{"Million", 1000000, "GOODBYE from the Number with val = 1000000\n"},
        FarewellCase{"IntMax", INT_MAX, "GOODBYE from the Number with val = 2147483647\n"},
        FarewellCase{"IntMin", INT_MIN, "GOODBYE from the Number with val = -2147483648\n"}),
    CaseName<FarewellCase>);

// An exchange between two objects, made by either of them.
enum class Caller { First, Second };

struct SwapCase {
    const char* name;
    int first;
    int second;
    Caller caller;
};

std::ostream& operator<<(std::ostream& os, const SwapCase& c) {
    return os << c.name << " (" << c.first << ", " << c.second << ")";
}

class NumberSwapTest : public CoutRecorder, public ::testing::WithParamInterface<SwapCase> {
protected:
    // a and b exchange values, the call made by the case's caller.
    static void Exchange(Caller caller, Number* a, Number* b) {
        if (caller == Caller::First) {
            a->swap(b);
        } else {
            b->swap(a);
        }
    }
};

TEST_P(NumberSwapTest, ExchangesBothValuesAndWritesNothing) {
    const SwapCase& c = GetParam();
    Number* a = new Number(c.first);
    Number* b = new Number(c.second);

    Exchange(c.caller, a, b);

    EXPECT_EQ(c.second, a->val);
    EXPECT_EQ(c.first, b->val);
    EXPECT_EQ("", Written());
    delete a;
    delete b;
}

TEST_P(NumberSwapTest, SecondExchangeRestoresBoth) {
    const SwapCase& c = GetParam();
    Number* a = new Number(c.first);
    Number* b = new Number(c.second);

    Exchange(c.caller, a, b);
    Exchange(c.caller, a, b);

    EXPECT_EQ(c.first, a->val);
    EXPECT_EQ(c.second, b->val);
    delete a;
    delete b;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, NumberSwapTest,
    ::testing::Values(SwapCase{"OneTwoByFirst", 1, 2, Caller::First},
                      SwapCase{"OneTwoBySecond", 1, 2, Caller::Second},
                      SwapCase{"NegativeAndZero", -7, 0, Caller::First},
                      SwapCase{"EqualValues", 5, 5, Caller::First},
                      SwapCase{"MinMaxByFirst", INT_MIN, INT_MAX, Caller::First},
                      SwapCase{"MaxMinBySecond", INT_MAX, INT_MIN, Caller::Second},
                      SwapCase{"MaxMaxBySecond", INT_MAX, INT_MAX, Caller::Second}),
    CaseName<SwapCase>);

// An object exchanging with itself: an exchange done without the temporary
// (by XOR, or by adding and subtracting) would leave it holding zero.
struct SelfSwapCase {
    const char* name;
    int value;
};

std::ostream& operator<<(std::ostream& os, const SelfSwapCase& c) {
    return os << c.name << " (" << c.value << ")";
}

class NumberSelfSwapTest : public CoutRecorder,
                           public ::testing::WithParamInterface<SelfSwapCase> {};

TEST_P(NumberSelfSwapTest, KeepsValue) {
    const SelfSwapCase& c = GetParam();
    Number* n = new Number(c.value);
    n->swap(n);
    EXPECT_EQ(c.value, n->val);
    EXPECT_EQ("", Written());
    delete n;
}

INSTANTIATE_TEST_SUITE_P(Values, NumberSelfSwapTest,
                         ::testing::Values(SelfSwapCase{"One", 1}, SelfSwapCase{"Zero", 0},
                                           SelfSwapCase{"Negative", -7},
                                           SelfSwapCase{"IntMin", INT_MIN},
                                           SelfSwapCase{"IntMax", INT_MAX}),
                         CaseName<SelfSwapCase>);

TEST_F(NumberTest, FarewellShowsValueHeldAfterExchange) {
    Number* a = new Number(1);
    Number* b = new Number(2);
    a->swap(b);

    delete a;
    EXPECT_EQ("GOODBYE from the Number with val = 2\n", Written());
    delete b;
    EXPECT_EQ(
        "GOODBYE from the Number with val = 2\n"
        "GOODBYE from the Number with val = 1\n",
        Written());
}

const char* const kRunOutput =
    "The final value of A is 2\n"
    "The final value of B is 1\n"
    "GOODBYE from the Number with val = 2\n"
    "GOODBYE from the Number with val = 1\n";

// What a whole run returned, and how many of the allocations it made it
// left unreleased: an object it never deleted is one.
struct RunResult {
    int status;
    int unreleased;
};

RunResult RunDemo() {
    AllocationFault::Track();
    const int status = demo_main();
    const int unreleased = AllocationFault::Outstanding();
    AllocationFault::Disarm();
    return RunResult{status, unreleased};
}

TEST_F(DemoMainTest, WritesFourFlushedLinesAndReturnsZero) {
    const RunResult run = RunDemo();
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(0, run.unreleased) << "objects the run never released";
    EXPECT_EQ(kRunOutput, Written());
    EXPECT_EQ(EndsOfLines(kRunOutput), Deliveries());
    EXPECT_EQ("", ErrorsWritten());
}

// Standard output that stops taking bytes part-way through the run, as a
// disk that fills up does: whichever line the failure hits, the run says so
// on standard error and returns 1, once it has released both objects.
struct WriteFailureCase {
    const char* name;
    std::size_t bytes_taken;
};

std::ostream& operator<<(std::ostream& os, const WriteFailureCase& c) {
    return os << c.name << " (" << c.bytes_taken << " bytes taken)";
}

class DemoMainWriteFailureTest : public CoutRecorder,
                                 public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(DemoMainWriteFailureTest, ReturnsOneAndSaysSoOnStandardError) {
    const WriteFailureCase& c = GetParam();
    LimitOutput(c.bytes_taken);

    const RunResult run = RunDemo();
    EXPECT_EQ(1, run.status);
    // An early return on the failure would leave both objects behind.
    EXPECT_EQ(0, run.unreleased) << "objects the run never released";
    EXPECT_EQ(std::string(kRunOutput).substr(0, c.bytes_taken), Written());
    EXPECT_EQ("swap_demo: cannot write to standard output\n", ErrorsWritten());
}

// The offset in kRunOutput at which line `n`, counted from 1, starts.
std::size_t StartOfLine(int n) {
    const std::string text(kRunOutput);
    std::size_t at = 0;
    for (int line = 1; line < n; ++line) {
        at = text.find('\n', at) + 1;
    }
    return at;
}

INSTANTIATE_TEST_SUITE_P(
    FailingFrom, DemoMainWriteFailureTest,
    ::testing::Values(WriteFailureCase{"FirstByte", 0}, WriteFailureCase{"MidFirstLine", 10},
                      WriteFailureCase{"SecondLine", StartOfLine(2)},
                      WriteFailureCase{"FirstFarewell", StartOfLine(3)},
                      WriteFailureCase{"LastFarewell", StartOfLine(4)},
                      WriteFailureCase{"LastLineFeed", std::string(kRunOutput).size() - 1}),
    CaseName<WriteFailureCase>);

// When the heap cannot supply A or B, the failure is not caught: the run
// ends by std::bad_alloc before it has written anything.
struct AllocationFailureCase {
    const char* name;
    int allocation;  // 1: A's, 2: B's
};

std::ostream& operator<<(std::ostream& os, const AllocationFailureCase& c) {
    return os << c.name;
}

class DemoMainAllocationFailureTest : public CoutRecorder,
                                      public ::testing::WithParamInterface<AllocationFailureCase> {
};

enum class Ending { Returned, BadAlloc, OtherException };

std::ostream& operator<<(std::ostream& os, Ending e) {
    switch (e) {
        case Ending::Returned:
            return os << "returned";
        case Ending::BadAlloc:
            return os << "ended by std::bad_alloc";
        case Ending::OtherException:
            return os << "ended by another exception";
    }
    return os;
}

TEST_P(DemoMainAllocationFailureTest, EndsByBadAllocBeforeAnyOutput) {
    const AllocationFailureCase& c = GetParam();
    Ending ending = Ending::Returned;
    AllocationFault::Arm(c.allocation);
    try {
        static_cast<void>(demo_main());
    } catch (const std::bad_alloc&) {
        ending = Ending::BadAlloc;
    } catch (...) {
        ending = Ending::OtherException;
    }
    AllocationFault::Disarm();

    ASSERT_TRUE(AllocationFault::Failed()) << "the run made fewer allocations than expected";
    EXPECT_EQ(Ending::BadAlloc, ending);
    EXPECT_EQ("", Written());
    EXPECT_EQ("", ErrorsWritten());
}

INSTANTIATE_TEST_SUITE_P(Objects, DemoMainAllocationFailureTest,
                         ::testing::Values(AllocationFailureCase{"ForA", 1},
                                           AllocationFailureCase{"ForB", 2}),
                         CaseName<AllocationFailureCase>);

}  // namespace
