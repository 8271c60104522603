// The real libpxalarms.so.6, loaded the way the host loads it: this program
// exports the host's memory functions, the library finds them at load time
// and writes its reports through them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "hostSubstitute.h"
#include "pxalarms.h"

namespace {

// The library opened for one scope, with the entry points the tests use.
class LoadedLibrary {
public:
    LoadedLibrary() : handle_(dlopen(PXALARMS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        alarmNew = find<decltype(&AlarmNew__DRAVICON_pxalarms)>("AlarmNew__DRAVICON_pxalarms");
        alarmDeleteRef = find<decltype(&AlarmDeleteRef__DRAVICON_pxalarms)>(
            "AlarmDeleteRef__DRAVICON_pxalarms");
        tsrcDeleteName = find<decltype(&TSrcDeleteName__DRAVICON_pxalarms)>(
            "TSrcDeleteName__DRAVICON_pxalarms");
    }
    ~LoadedLibrary()
    {
        if (handle_ != nullptr) {
            EXPECT_EQ(dlclose(handle_), 0) << dlerror();
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const
    {
        return alarmNew != nullptr && alarmDeleteRef != nullptr && tsrcDeleteName != nullptr;
    }

    decltype(&AlarmNew__DRAVICON_pxalarms) alarmNew = nullptr;
    decltype(&AlarmDeleteRef__DRAVICON_pxalarms) alarmDeleteRef = nullptr;
    decltype(&TSrcDeleteName__DRAVICON_pxalarms) tsrcDeleteName = nullptr;

private:
    template <class F>
    F find(const char* name)
    {
        void* symbol = dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F>(symbol);
    }

    void* handle_;
};

// An error record whose text handle the host frees.
struct Report {
    ErrorCluster cluster{0, 0, nullptr};
    Report() = default;
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    ~Report() { hostsub::disposeHandle(cluster.source); }
};

bool libraryIsResident()
{
    void* handle = dlopen(PXALARMS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

}  // namespace

TEST(SharedLibrary, ReportsAnUnknownTicketThroughTheHostsHandles)
{
    hostsub::reset();
    LoadedLibrary library;
    ASSERT_TRUE(library.loaded());

    Report report;
    AlarmRef ref{0, 0, 200};
    library.alarmDeleteRef(&ref, &report.cluster);
    EXPECT_EQ(report.cluster.status, 1);
    EXPECT_EQ(report.cluster.code, -804);
    EXPECT_EQ(hostsub::text(report.cluster.source),
              std::string("<append>\n\r<b>Timed structure(s):</b> unknown") + '\0');
    EXPECT_EQ(hostsub::callCount(hostsub::HostCall::kNumericArrayResize), 1)
        << "the library did not use the host's resize";

    TSrcRef tsrc{0, 0, 0};
    library.tsrcDeleteName("nowhere", &tsrc, &report.cluster);
    EXPECT_EQ(report.cluster.code, -805);
    EXPECT_EQ(hostsub::text(report.cluster.source),
              std::string("<append>\n\r<b>Timing source:</b> nowhere") + '\0');
    EXPECT_EQ(hostsub::callCount(hostsub::HostCall::kNumericArrayResize), 2);
}

TEST(SharedLibrary, EachLoadStartsWithAnEmptyTableAndUnloadsCleanly)
{
    for (int load = 0; load < 2; ++load) {
        {
            LoadedLibrary library;
            ASSERT_TRUE(library.loaded());
            Report report;
            AlarmRef first{0, 0, -7};
            AlarmRef second{0, 0, -7};
            library.alarmNew("a", 0, &first, &report.cluster);
            library.alarmNew("b", 0, &second, &report.cluster);
            EXPECT_EQ(report.cluster.status, 0);
            EXPECT_EQ(first.ticket, 0) << "load " << load;
            EXPECT_EQ(second.ticket, 1) << "load " << load;
            // Ticket 1 stays sold: unloading must not care.
            library.alarmDeleteRef(&first, &report.cluster);
            EXPECT_EQ(report.cluster.status, 0);
        }
        EXPECT_FALSE(libraryIsResident()) << "dlclose kept the library loaded, load " << load;
    }
}
