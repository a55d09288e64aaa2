// The SDK as a developer gets it: `cmake --install` into a prefix, then a host program built
// against the installed files alone, once through pkg-config and once through find_package, and
// run: it obtains the service and registers a listener.

#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace
{
std::string runAndCapture (const std::string& command, int& exitCode)
{
    return velora::test::runAndCapture (command + " 2>&1", exitCode);
}

bool exists (const std::string& path)
{
    struct stat info;
    return ::lstat (path.c_str(), &info) == 0;
}

std::string quoted (const std::string& text)
{
    return "'" + text + "'";
}
} // namespace

TEST (SdkInstall, hostsBuiltThroughPkgConfigAndFindPackageRunAgainstTheInstalledLibrary)
{
    velora::test::TempFolder tmp;
    ASSERT_FALSE (tmp.path().empty());
    const std::string prefix = tmp.path() + "/prefix";
    const std::string lib = prefix + "/" HARBELL_INSTALL_LIBDIR;
    int exitCode = -1;

    std::string output = runAndCapture (std::string (CMAKE_COMMAND) + " --install " + quoted (HARBELL_BUILD_DIR) +
                                            " --prefix " + quoted (prefix) + " --component sdk",
                                        exitCode);
    ASSERT_EQ (0, exitCode) << output;

    // The library under its versioned name, with the two links a system library has; the soname
    // carries the interface version; headers, pkg-config file and CMake package beside it.
    for (const std::string& file :
         { lib + "/libVeloraPlayer_sdk_TAVO.so." HARBELL_SDK_VERSION, lib + "/libVeloraPlayer_sdk_TAVO.so.1",
           lib + "/libVeloraPlayer_sdk_TAVO.so", prefix + "/include/VeloraPlayer_sdk_TAVO/VeloraRemoteSDK.h",
           prefix + "/include/VeloraPlayer_sdk_TAVO/VeloraExport.h", lib + "/pkgconfig/VeloraPlayer_sdk_TAVO.pc",
           lib + "/cmake/VeloraPlayer_sdk_TAVO/VeloraPlayer_sdk_TAVOConfig.cmake",
           lib + "/cmake/VeloraPlayer_sdk_TAVO/VeloraPlayer_sdk_TAVOConfigVersion.cmake" })
        EXPECT_TRUE (exists (file)) << file;
    output = runAndCapture ("readelf -d " + quoted (lib + "/libVeloraPlayer_sdk_TAVO.so"), exitCode);
    EXPECT_NE (std::string::npos, output.find ("Library soname: [libVeloraPlayer_sdk_TAVO.so.1]")) << output;
    EXPECT_FALSE (exists (prefix + "/bin")) << "the sdk component installs no program";

    const std::string host = quoted (HARBELL_SDK_HOST_SOURCE);

    // pkg-config: the flags it gives are all the host needs to compile and link.
    output = runAndCapture ("PKG_CONFIG_PATH=" + quoted (lib + "/pkgconfig") + " " + CXX_COMPILER + " -std=c++17 " +
                                HARBELL_SDK_HOST_FLAGS + " " + host + " -o " + quoted (tmp.path() + "/host-pkgconfig") +
                                " $(PKG_CONFIG_PATH=" + quoted (lib + "/pkgconfig") +
                                " pkg-config --cflags --libs VeloraPlayer_sdk_TAVO)",
                            exitCode);
    ASSERT_EQ (0, exitCode) << output;
    output = runAndCapture ("AVAHI_COMPAT_NOWARN=1 LD_LIBRARY_PATH=" + quoted (lib) + " " +
                                quoted (tmp.path() + "/host-pkgconfig"),
                            exitCode);
    EXPECT_EQ (0, exitCode) << output;
    EXPECT_NE (std::string::npos, output.find ("public-api-host: ok")) << output;

    // find_package: the imported target brings the include folder and the library (and CMake's
    // run path to it, so the host runs without LD_LIBRARY_PATH).
    tmp.file ("CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\n"
                                "project(installed_sdk_host CXX)\n"
                                "find_package(VeloraPlayer_sdk_TAVO 0.6 CONFIG REQUIRED)\n"
                                "add_executable(host " HARBELL_SDK_HOST_SOURCE ")\n"
                                "target_compile_features(host PRIVATE cxx_std_17)\n"
                                "target_link_libraries(host PRIVATE VeloraPlayer::sdk_TAVO)\n");
    output = runAndCapture (std::string (CMAKE_COMMAND) + " -S " + quoted (tmp.path()) + " -B " +
                                quoted (tmp.path() + "/host-build") + " -DCMAKE_PREFIX_PATH=" + quoted (prefix) +
                                " -DCMAKE_CXX_COMPILER=" + CXX_COMPILER +
                                " -DCMAKE_CXX_FLAGS=" + quoted (HARBELL_SDK_HOST_FLAGS) + " && " + CMAKE_COMMAND +
                                " --build " + quoted (tmp.path() + "/host-build"),
                            exitCode);
    ASSERT_EQ (0, exitCode) << output;
    output = runAndCapture ("AVAHI_COMPAT_NOWARN=1 " + quoted (tmp.path() + "/host-build/host"), exitCode);
    EXPECT_EQ (0, exitCode) << output;
    EXPECT_NE (std::string::npos, output.find ("public-api-host: ok")) << output;
}
