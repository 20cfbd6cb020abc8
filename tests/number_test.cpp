// Tests of Number and of the demonstration run, in-process.
//
// The program is one source file, so it is compiled into this test with its
// entry point renamed; gtest_main supplies the test binary's own main.
#define main demo_main
#include "main.cpp"  // NOLINT(bugprone-suspicious-include): the program is this one file
#undef main

#include <climits>
#include <cstddef>
#include <iostream>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A stream buffer that keeps every byte written to it and, for each flush,
// how many bytes had been written by then. It has no put area, so every
// write reaches it at once and the flush positions are exact.
class RecordingBuf : public std::streambuf {
public:
    std::string bytes;
    std::vector<std::size_t> flushes;

protected:
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            bytes.push_back(traits_type::to_char_type(ch));
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* s, std::streamsize count) override {
        bytes.append(s, static_cast<std::size_t>(count));
        return count;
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

// Sends std::cout to a RecordingBuf for the length of each test.
class CoutRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = std::cout.rdbuf(&out_);
    }
    void TearDown() override {
        std::cout.rdbuf(saved_);
        std::cout.clear();
    }

    [[nodiscard]] const std::string& Written() const {
        return out_.bytes;
    }
    [[nodiscard]] const std::vector<std::size_t>& Flushes() const {
        return out_.flushes;
    }

private:
    RecordingBuf out_;
    std::streambuf* saved_ = nullptr;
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
    EXPECT_TRUE(Flushes().empty());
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
    // Flushed once, right after the line feed: not before, and not only
    // when the stream happens to be flushed later.
    EXPECT_EQ(EndsOfLines(c.line), Flushes());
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

TEST_F(DemoMainTest, WritesFourFlushedLinesAndReturnsZero) {
    const std::string expected =
        "The final value of A is 2\n"
        "The final value of B is 1\n"
        "GOODBYE from the Number with val = 2\n"
        "GOODBYE from the Number with val = 1\n";

    EXPECT_EQ(0, demo_main());
    EXPECT_EQ(expected, Written());
    EXPECT_EQ(EndsOfLines(expected), Flushes());
}

}  // namespace
