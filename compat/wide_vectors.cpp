#include "wide_vectors.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "wide_text.h"

namespace compat {

namespace {

wchar_t *empty_vector[] = {nullptr};

size_t count_strings(char *const *strings) noexcept
{
    size_t count = 0;
    if (strings != nullptr)
        while (strings[count] != nullptr)
            ++count;
    return count;
}

// Adds the room that strings[0..count) need once widened and terminated, in
// wide characters, to total. Returns false if the sum does not fit a size_t.
bool add_text_room(char *const *strings, size_t count, size_t &total) noexcept
{
    for (size_t i = 0; i < count; ++i)
        if (__builtin_add_overflow(total, std::strlen(strings[i]) + 1, &total))
            return false;
    return true;
}

// Widens strings[0..count) one after another from text on, fills vector with
// their addresses and a null terminator, and returns where the text ends.
wchar_t *widen_strings(char *const *strings, size_t count, wchar_t **vector, wchar_t *text) noexcept
{
    for (size_t i = 0; i < count; ++i) {
        vector[i] = text;
        text = widen(strings[i], std::strlen(strings[i]), text);
        *text++ = L'\0';
    }
    vector[count] = nullptr;
    return text;
}

WideVectors empty_vectors() noexcept
{
    return WideVectors{0, empty_vector, empty_vector, nullptr};
}

} // namespace

WideVectors make_wide_vectors(int argc, char *const *argv, char *const *envp) noexcept
{
    const size_t arg_count = argc > 0 && argv != nullptr ? static_cast<size_t>(argc) : 0;
    const size_t env_count = count_strings(envp);

    // One block: both pointer vectors first (their alignment is the
    // stricter), then the text. Widening never yields more characters than
    // it reads bytes, so the byte lengths bound the text. Sizes are checked
    // for overflow, which a 32-bit process with a huge environment could
    // otherwise reach.
    size_t pointers = 0;
    size_t characters = 0;
    size_t pointer_bytes = 0;
    size_t text_bytes = 0;
    size_t bytes = 0;
    if (__builtin_add_overflow(arg_count, env_count + 2, &pointers) ||
        !add_text_room(argv, arg_count, characters) ||
        !add_text_room(envp, env_count, characters) ||
        __builtin_mul_overflow(pointers, sizeof(wchar_t *), &pointer_bytes) ||
        __builtin_mul_overflow(characters, sizeof(wchar_t), &text_bytes) ||
        __builtin_add_overflow(pointer_bytes, text_bytes, &bytes))
        return empty_vectors();

    void *storage = std::malloc(bytes);
    if (storage == nullptr)
        return empty_vectors();

    auto **wide_argv = static_cast<wchar_t **>(storage);
    wchar_t **wide_envp = wide_argv + arg_count + 1;
    auto *text = reinterpret_cast<wchar_t *>(wide_envp + env_count + 1);
    text = widen_strings(argv, arg_count, wide_argv, text);
    widen_strings(envp, env_count, wide_envp, text);

    return WideVectors{static_cast<int>(arg_count), wide_argv, wide_envp, storage};
}

void free_wide_vectors(WideVectors &vectors) noexcept
{
    std::free(vectors.storage);
    vectors = empty_vectors();
}

} // namespace compat
