// Preloaded into the helper by the interrupt tests: as a desktop library does when it loads, it starts
// a thread before the program's main with SIGINT, SIGTERM and SIGHUP unblocked, so that the system
// may hand such a signal to that thread rather than to one the program set up to take it. The thread
// is named "early-thread", so that a test can also send a signal to it alone. Plain C with no
// libraries of its own; only the helper's own processes start the thread, not the programs it runs.
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

static void* sleep_for_ever(void* unused) {
    (void)unused;
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGHUP);
    pthread_sigmask(SIG_UNBLOCK, &interrupts, NULL);
    for (;;) pause();
    return NULL;
}

__attribute__((constructor)) static void start_early_thread(void) {
    if (strcmp(program_invocation_short_name, "palvenor-helper") != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, NULL, sleep_for_ever, NULL) != 0) return;
    pthread_setname_np(thread, "early-thread");
    pthread_detach(thread);
}
