// The real libpxalarms.so.6, loaded the way the host loads it: this program
// exports the host's memory functions, the library finds them at load time
// and writes its reports through them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "hostRuntime.h"
#include "pxalarms.h"

TEST(SharedLibrary, EachLoadStartsEmptyReportsThroughTheHostAndUnloadsCleanly)
{
    hostsub::reset();
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        void* library = dlopen(PXALARMS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        const auto alarmNew = reinterpret_cast<decltype(&AlarmNew__DRAVICON_pxalarms)>(
            dlsym(library, "AlarmNew__DRAVICON_pxalarms"));
        const auto alarmDeleteRef = reinterpret_cast<decltype(&AlarmDeleteRef__DRAVICON_pxalarms)>(
            dlsym(library, "AlarmDeleteRef__DRAVICON_pxalarms"));
        ASSERT_TRUE(alarmNew && alarmDeleteRef);

        ErrorCluster report{0, 0, nullptr};
        AlarmRef first{0, 0, -7};
        AlarmRef second{0, 0, -7};
        alarmNew("a", 0, &first, &report);
        alarmNew("b", 0, &second, &report);
        EXPECT_EQ(first.ticket, 0);
        EXPECT_EQ(second.ticket, 1);  // stays sold: unloading must not care
        AlarmRef unknown{0, 0, 200};
        alarmDeleteRef(&unknown, &report);
        EXPECT_EQ(report.code, -804);
        EXPECT_EQ(hostsub::callCount(hostsub::HostCall::kNumericArrayResize), load + 1)
            << "the library did not use the host's resize";
        EXPECT_NE(report.source, nullptr);
        hostsub::disposeHandle(report.source);

        EXPECT_EQ(dlclose(library), 0) << dlerror();
        EXPECT_EQ(dlopen(PXALARMS_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "dlclose kept the library loaded";
    }
}
