// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef TIDEWIRE_FUZZ_FUZZFAILURE_H
#define TIDEWIRE_FUZZ_FUZZFAILURE_H

#include <cstdio>
#include <cstdlib>

// Ends the run on a broken invariant, saying which: a bare trap shows only
// SIGILL. abort() is what libFuzzer and the sanitizers report as a crash,
// with the input that caused it.
[[noreturn]] inline void fuzzFailure(const char *what)
{
    std::fprintf(stderr, "fuzz target failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

#endif // TIDEWIRE_FUZZ_FUZZFAILURE_H
