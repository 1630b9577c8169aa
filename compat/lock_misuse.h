// Reporting of calls that the platform leaves undefined: a lock entered, left
// or deleted in a state that does not allow it. Only the diagnostics build
// of the lock calls this.
#pragma once

namespace compat {

// Writes "<operation>: <problem>" as one line on standard error and ends the
// process abnormally (SIGABRT), so that a debugger or a death test sees the
// fault where it happened. Uses no stdio and allocates nothing, so it works
// whatever state the caller's streams are in.
[[noreturn]] void report_lock_misuse(const char *operation, const char *problem) noexcept;

} // namespace compat
