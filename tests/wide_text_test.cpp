// Received bytes to wide text and back, and the start-up's wide vectors.

#include <gtest/gtest.h>

#include "support/row_name.h"

#include <string>
#include <vector>

#include "wide_text.h"
#include "wide_vectors.h"

namespace {

// One wide character per byte is room enough, since a valid sequence or a stray byte gives one
// character. The returned end sets the final length: the three bytes e2 82 ac shrink to one
// character. The u32string result compares directly with U"" literals.
std::u32string widened(const std::string &bytes)
{
    std::wstring out(bytes.size(), L'\0');
    out.resize(
        static_cast<size_t>(compat::widen(bytes.data(), bytes.size(), out.data()) - out.data()));
    return std::u32string(out.begin(), out.end());
}

// Allows four bytes per character, the longest encoding, then cuts the string at the returned end.
std::string narrowed(const std::u32string &text)
{
    const std::wstring wide(text.begin(), text.end());
    std::string out(4 * wide.size(), '\0');
    out.resize(
        static_cast<size_t>(compat::narrow(wide.data(), wide.size(), out.data()) - out.data()));
    return out;
}

// A byte that belongs to no valid sequence is expected as U+DC00 plus its value, so 0x80 becomes
// U+DC80.
struct ConversionCase : test_support::NamedRow {
    std::string bytes;
    std::u32string text; // what the bytes decode to
};

// The overlong and out-of-range rows must be escaped byte by byte: c0 af would otherwise decode to
// a slash, and f4 90 80 80 to 0x110000. The encoded_escape_value row spells U+DC80 itself;
// accepting it as one character would turn three bytes into one on the way back. When adding rows,
// note that a hex escape takes in every hex digit that follows it.
const ConversionCase conversion_cases[] = {
    {"empty", "", U""},
    {"ascii", "PATH=/usr/bin:/bin", U"PATH=/usr/bin:/bin"},
    {"two_byte", "caf\xc3\xa9", U"caf\u00e9"},
    {"three_byte", "\xe2\x82\xac 5", U"\u20ac 5"},
    {"four_byte", "\xf0\x9f\x98\x80", U"\U0001F600"},
    {"smallest_of_each_length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", U"\u0080\u0800\U00010000"},
    {"largest_of_each_length", "\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", U"\u07ff\uffff\U0010FFFF"},
    {"stray_continuation", "a\x80z", U"a\xdc80z"},
    {"truncated_three_byte", "\xe2\x82", U"\xdce2\xdc82"},
    {"truncated_then_ascii", "\xf0\x9f\x98!", U"\xdcf0\xdc9f\xdc98!"},
    {"overlong_two_byte", "\xc0\xaf", U"\xdcc0\xdcaf"},
    {"overlong_three_byte", "\xe0\x80\xaf", U"\xdce0\xdc80\xdcaf"},
    {"overlong_four_byte", "\xf0\x80\x80\xaf", U"\xdcf0\xdc80\xdc80\xdcaf"},
    {"encoded_surrogate", "\xed\xa0\x80", U"\xdced\xdca0\xdc80"},
    {"encoded_escape_value", "\xed\xb2\x80", U"\xdced\xdcb2\xdc80"},
    {"past_largest_code_point", "\xf4\x90\x80\x80", U"\xdcf4\xdc90\xdc80\xdc80"},
    {"never_valid_bytes", "\xfe\xff\xf5", U"\xdcfe\xdcff\xdcf5"},
    {"valid_after_invalid", "\xff\xc3\xa9", U"\xdcff\u00e9"},
};

class Conversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, DecodesAsExpected)
{
    EXPECT_EQ(widened(GetParam().bytes), GetParam().text);
}

// Covers the invalid rows too: each escaped character must return to its single original byte, as
// U+DCFF does to ff.
TEST_P(Conversion, RoundTripsWithoutLoss)
{
    EXPECT_EQ(narrowed(widened(GetParam().bytes)), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, Conversion, testing::ValuesIn(conversion_cases),
                         test_support::RowName());

// U+D800 lies outside the range used for escaped bytes, so it must not collapse to a single byte.
TEST(Narrow, EncodesTextThatWidenNeverProduces)
{
    // Other lone surrogates are kept as three bytes; values past the last
    // code point become U+FFFD.
    EXPECT_EQ(narrowed(U"\xd800"), "\xed\xa0\x80");
    EXPECT_EQ(narrowed(std::u32string(1, char32_t{0x110000})), "\xef\xbf\xbd");
}

// ---------------------------------------------------------------------------
// The wide vectors handed to the entry routine.

std::vector<std::u32string> strings_of(wchar_t *const *vector)
{
    // Copies each string, so the result does not depend on the vector's lifetime. The vector must
    // end with a null pointer.
    std::vector<std::u32string> strings;
    for (; *vector != nullptr; ++vector) {
        const std::wstring s(*vector);
        strings.emplace_back(s.begin(), s.end());
    }
    return strings;
}

// When null_environment is set, a null pointer is passed in place of a vector. The environment
// list must then be empty, because the expected strings are still built from it.
struct VectorsCase : test_support::NamedRow {
    std::vector<std::string> arguments;
    bool null_environment;
    std::vector<std::string> environment;
};

const VectorsCase vectors_cases[] = {
    {"program_name_only", {"lock-lifecycle"}, false, {"HOME=/root"}},
    {"no_arguments_at_all", {}, false, {"A=1", "B=2"}},
    {"empty_strings", {"", "", ""}, false, {""}},
    {"invalid_and_valid_bytes", {"x\xff", "\xe2\x82\xac"}, false, {"V=\xc0\xaf"}},
    {"no_environment", {"p"}, false, {}},
    {"null_environment", {"p", "q"}, true, {}},
};

class Vectors : public testing::TestWithParam<VectorsCase> {};

// Expected strings come from widened, so this test checks counts, order and termination, and
// leaves the decoding itself to the Conversion tests.
TEST_P(Vectors, HoldEveryStringWidenedAndTerminated)
{
    const VectorsCase &c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    std::vector<std::string> environment = c.environment;
    // These point into the local copies above, which must not change size or contents until the
    // wide vectors are made.
    std::vector<char *> argv, envp;
    for (auto &s : arguments)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto &s : environment)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    compat::WideVectors vectors =
        compat::make_wide_vectors(static_cast<int>(arguments.size()), argv.data(),
                                  c.null_environment ? nullptr : envp.data());

    // Checked before argv is indexed by argc or walked to its terminator, since a wrong count or a
    // missing null would send those reads astray.
    ASSERT_EQ(vectors.argc, static_cast<int>(arguments.size()));
    ASSERT_EQ(vectors.argv[vectors.argc], nullptr);
    std::vector<std::u32string> expected_arguments, expected_environment;
    for (const auto &s : arguments)
        expected_arguments.push_back(widened(s));
    for (const auto &s : environment)
        expected_environment.push_back(widened(s));
    EXPECT_EQ(strings_of(vectors.argv), expected_arguments);
    EXPECT_EQ(strings_of(vectors.envp), expected_environment);

    // Freeing must leave the struct readable as an empty vector: argc is 0 and argv still points
    // at a null terminator.
    compat::free_wide_vectors(vectors);
    EXPECT_EQ(vectors.argc, 0);
    EXPECT_EQ(vectors.argv[0], nullptr);
}

// Row names become part of the test names, as in
// Cases/Vectors.HoldEveryStringWidenedAndTerminated/empty_strings, so they must be unique within
// the table and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Vectors, testing::ValuesIn(vectors_cases), test_support::RowName());

} // namespace
