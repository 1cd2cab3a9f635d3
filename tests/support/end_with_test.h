#pragma once
// A process a test starts (an X server, termsim, the TDS test server, the service)
// must end with the test however the test ends: a failed assertion, ctest's kill at
// the time-out, a kill -9. The last two run no destructor, so the kernel does it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// Called in the child between fork and exec, with the test's process id taken before
// the fork: the child gets `signal` when the thread that forked it ends, so start it
// from the thread that outlives it (a test's own). When the test ended before the
// setting took, the child already has another parent and stops at once. The setting
// outlives exec, but not a change of user: call it after setuid.
inline void EndWithTest(pid_t test, int signal = SIGKILL) {
    if (prctl(PR_SET_PDEATHSIG, signal) != 0 || getppid() != test) _exit(126);
}
