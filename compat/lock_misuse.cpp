#include "lock_misuse.h"

#include <cstddef>
#include <cstdlib>

#include <unistd.h>

namespace compat {

namespace {

// Appends text to the line, dropping what does not fit; returns the new end.
char *append(char *end, const char *limit, const char *text) noexcept
{
    while (*text != '\0' && end < limit)
        *end++ = *text++;
    return end;
}

} // namespace

void report_lock_misuse(const char *operation, const char *problem) noexcept
{
    // The line is assembled first and written with one call, so that output
    // from other threads cannot land in the middle of it.
    char line[256] = {};
    const char *limit = line + sizeof line - 1;
    char *end = append(line, limit, "critical section misuse: ");
    end = append(end, limit, operation);
    end = append(end, limit, ": ");
    end = append(end, limit, problem);
    *end++ = '\n';

    const char *next = line;
    while (next < end) {
        const ssize_t written = ::write(STDERR_FILENO, next, static_cast<size_t>(end - next));
        if (written <= 0)
            break; // standard error is gone; there is nowhere else to say it
        next += written;
    }
    std::abort();
}

} // namespace compat
