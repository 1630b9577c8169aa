// The console start-up: what the platform's runtime does before and after a
// wide-character console program's entry routine.

#include <csignal>

#include "wide_vectors.h"

// The program's entry routine, as the platform calls it.
int wmain(int argc, wchar_t *argv[], wchar_t *envp[]);

int main(int argc, char *argv[], char *envp[])
{
    // On the platform, writing to a pipe whose reader has gone is a failed
    // write like any other. Here it would raise SIGPIPE and kill the process,
    // so the signal is ignored and the write fails with EPIPE instead.
    (void)std::signal(SIGPIPE, SIG_IGN); // cannot fail for this signal

    compat::WideVectors vectors = compat::make_wide_vectors(argc, argv, envp);
    const int status = wmain(vectors.argc, vectors.argv, vectors.envp);
    compat::free_wide_vectors(vectors);

    // Returning runs the normal exit processing, which flushes standard
    // output; a flush that fails there leaves the status as it is.
    return status;
}
