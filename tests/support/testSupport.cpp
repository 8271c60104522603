// testSupport.cpp - shared test fixtures.
#include "testSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "hostRuntime.h"
#include "platformSeams.h"

namespace testsupport {

// Frees whatever text handle the library left in the cluster's source when the fixture leaves
// scope.
HostError::~HostError() { hostsub::disposeHandle(cluster.source); }
std::string HostError::text() const { return hostsub::text(cluster.source); }

TempTree::TempTree()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array;
    // afterwards it names the directory just created.
    char pattern[] = "/tmp/pxalarms-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
}

// remove_all deletes the whole tree, including every file written under it.
TempTree::~TempTree() { std::filesystem::remove_all(root_); }

void TempTree::write(const std::string& absolute, const std::string& content) const
{
    // path() prefixes the root, so "/sys/a" becomes root + "/sys/a"; its parent directories are
    // created first because ofstream does not create them.
    std::filesystem::create_directories(std::filesystem::path(path(absolute)).parent_path());
    std::ofstream(path(absolute), std::ios::binary | std::ios::trunc) << content;
}

std::string TempTree::read(const std::string& absolute) const
{
    std::ostringstream content;
    content << std::ifstream(path(absolute), std::ios::binary).rdbuf();
    return content.str();
}

namespace {
void reload(const std::string& rootPrefix)
{
    // Unloading comes before the prefix changes, so the objects are loaded again under the new
    // prefix.
    pxalarms::unloadProcessObjects();
    pxalarms::testing::setRootPrefix(rootPrefix);
    pxalarms::loadProcessObjects();
}
}  // namespace

ReloadedLibrary::ReloadedLibrary(const std::string& rootPrefix) { reload(rootPrefix); }
// An empty prefix restores the real root for later tests.
ReloadedLibrary::~ReloadedLibrary() { reload(""); }

namespace {
std::mutex captureMutex;
std::vector<std::string> captured;  // guarded by captureMutex
}  // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(captureMutex);
    // Lines from an earlier capture are dropped before the new sink is installed.
    captured.clear();
    pxalarms::testing::setLogSink([](int priority, const char* text) {
        // The sink takes the same mutex, so a line pushed from another thread cannot race a copy
        // made by lines().
        std::lock_guard<std::mutex> lock(captureMutex);
        captured.push_back("<" + std::to_string(priority) + ">" + text);
    });
}

LogCapture::~LogCapture() { pxalarms::testing::setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(captureMutex);
    return captured;
}

void chooseDeathTestStyle()
{
#ifdef __arm__
    ::testing::FLAGS_gtest_death_test_style = "fast";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
#endif
}

}  // namespace testsupport
