// main.cpp - pxloop: runs timed loops through libpxalarms.so.6 and reports
// how late each wake-up was.  Parses the options, blocks the signals the run
// waits for, runs the session and leaves the host's cleanups for the end,
// as the host runtime does.
#include <signal.h>

#include <cstdio>

#include "chaosDriver.h"
#include "hostRuntime.h"
#include "options.h"
#include "session.h"

#ifndef PXLOOP_VERSION
#define PXLOOP_VERSION "unknown"
#endif

int main(int argc, char** argv)
{
    using pxloop::ParseResult;
    const ParseResult parsed = pxloop::parseOptions(argc, argv);
    switch (parsed.action) {
    case ParseResult::Action::kHelp: std::fputs(pxloop::usageText(), stdout); return 0;
    case ParseResult::Action::kVersion: std::printf("pxloop %s\n", PXLOOP_VERSION); return 0;
    case ParseResult::Action::kUsageError:
        std::fprintf(stderr, "pxloop: %s (see pxloop --help)\n", parsed.error.c_str());
        return pxloop::kExitUsage;
    case ParseResult::Action::kRun: break;
    }
    // Blocked before any thread starts, so only the main thread takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int status = parsed.options.chaos ? pxloop::runChaos(parsed.options)
                                            : pxloop::runSession(parsed.options);
    hostsub::runCleanupProcs();
    return status;
}
