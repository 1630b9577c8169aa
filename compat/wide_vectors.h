// The wide argument and environment vectors of the console start-up, built
// from the byte strings the process received.
#pragma once

namespace compat {

struct WideVectors {
    int argc;       // how many entries argv has before its null terminator
    wchar_t **argv; // argc strings, then a null pointer
    wchar_t **envp; // the environment's strings, then a null pointer
    void *storage;  // the one block that holds all of the above; may be null
};

// Converts argv[0..argc) and the null-terminated envp (which may itself be
// null) with widen(), every string null-terminated, into a single block.
// When that block cannot be had, returns argc 0 and two empty vectors
// instead: the caller still gets valid vectors, and the program still runs.
WideVectors make_wide_vectors(int argc, char *const *argv, char *const *envp) noexcept;

// Frees what make_wide_vectors() allocated; the vectors are invalid after.
void free_wide_vectors(WideVectors &vectors) noexcept;

} // namespace compat
