// Fuzzes the start-up's conversion of received bytes into wide text. For any
// input: decoding yields no more characters than bytes, only Unicode scalar
// values or the escapes U+DC80..U+DCFF, and encoding gives back exactly the
// bytes; and the wide vectors built from the input split into strings hold
// every string, converted the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wide_text.h"
#include "wide_vectors.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::wstring widen_checked(const char *bytes, size_t size)
{
    std::wstring text(size, L'\0');
    wchar_t *const end = compat::widen(bytes, size, text.data());
    require(end >= text.data() && end <= text.data() + size);
    text.resize(static_cast<size_t>(end - text.data()));

    for (const wchar_t c : text) {
        const auto value = static_cast<uint32_t>(c);
        const bool escape = value >= 0xDC80 && value <= 0xDCFF;
        const bool scalar = value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
        require(escape || scalar);
    }

    std::string back(4 * text.size(), '\0');
    char *const back_end = compat::narrow(text.data(), text.size(), back.data());
    back.resize(static_cast<size_t>(back_end - back.data()));
    require(back == std::string(bytes, size));
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    widen_checked(bytes, size);

    // As the start-up sees it: NUL-separated strings, the first byte saying
    // how many of them are arguments and the rest the environment.
    if (size == 0)
        return 0;
    std::vector<std::string> strings;
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (bytes[i] == '\0') {
            strings.push_back(current);
            current.clear();
        } else {
            current.push_back(bytes[i]);
        }
    }
    strings.push_back(current);
    const size_t arg_count = static_cast<unsigned char>(bytes[0]) % (strings.size() + 1);

    std::vector<char *> argv, envp;
    for (size_t i = 0; i < strings.size(); ++i)
        (i < arg_count ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    compat::WideVectors vectors =
        compat::make_wide_vectors(static_cast<int>(arg_count), argv.data(), envp.data());
    require(vectors.argc == static_cast<int>(arg_count));
    require(vectors.argv[arg_count] == nullptr);
    require(vectors.envp[strings.size() - arg_count] == nullptr);
    for (size_t i = 0; i < strings.size(); ++i) {
        const wchar_t *got = i < arg_count ? vectors.argv[i] : vectors.envp[i - arg_count];
        require(std::wstring(got) == widen_checked(strings[i].data(), strings[i].size()));
    }
    compat::free_wide_vectors(vectors);
    return 0;
}
