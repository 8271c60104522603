// traceFs.cpp - tracefs found from the mount table, its two files held open.
#include "traceFs.h"

#include <fcntl.h>
#include <mntent.h>
#include <unistd.h>

#include <cstdio>

namespace pxloop {

namespace {

constexpr char kLibraryMarker[] = "/sys/kernel/debug/tracing/trace_dr_ptk_marker";

// The tracing directory: a tracefs mount, or "tracing" in a debugfs mount.
std::string findTracingDirectory()
{
    std::FILE* mounts = setmntent("/proc/self/mounts", "r");
    if (mounts == nullptr)
        return "";
    std::string found;
    while (const mntent* m = getmntent(mounts)) {
        const std::string type = m->mnt_type;
        if (type == "tracefs") {
            found = m->mnt_dir;
            break;
        }
        if (type == "debugfs" && found.empty())
            found = std::string(m->mnt_dir) + "/tracing";
    }
    endmntent(mounts);
    return found;
}

}  // namespace

TraceFs::TraceFs() : directory_(findTracingDirectory())
{
    if (directory_.empty())
        return;
    markerFd_ = ::open((directory_ + "/trace_marker").c_str(), O_WRONLY | O_CLOEXEC);
    tracingOnFd_ = ::open((directory_ + "/tracing_on").c_str(), O_WRONLY | O_CLOEXEC);
}

TraceFs::~TraceFs()
{
    for (int fd : {markerFd_, tracingOnFd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void TraceFs::breakTrace(const char* line, size_t length) const
{
    // A trace that refuses the writes must not hold up the stop.
    if (markerFd_ >= 0 && ::write(markerFd_, line, length) < 0) {
    }
    if (tracingOnFd_ >= 0 && ::write(tracingOnFd_, "0", 1) < 0) {
    }
}

bool libraryMarkerPresent()
{
    return ::access(kLibraryMarker, W_OK) == 0;
}

const char* libraryMarkerPath()
{
    return kLibraryMarker;
}

}  // namespace pxloop
