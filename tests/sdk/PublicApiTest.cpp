// The shared library as a host sees it: a program built against the public headers alone, and
// the list of what the library exports.

#include "SdkTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace
{

using velora::test::runAndCapture;

TEST (SdkPublicApi, aHostBuiltOnThePublicHeadersObtainsTheServiceAndRegistersAListener)
{
    int exitCode = 0;
    // The host runs as a separate process, so a crash in it fails this test without ending the
    // test run. The quotes keep a path with spaces whole in the shell, and 2>&1 puts stderr into
    // the text shown on failure.
    const std::string output =
        runAndCapture (std::string ("AVAHI_COMPAT_NOWARN=1 '") + SDK_PUBLIC_API_HOST + "' 2>&1", exitCode);
    EXPECT_EQ (0, exitCode) << output;
    EXPECT_NE (std::string::npos, output.find ("public-api-host: ok")) << output;
}

TEST (SdkPublicApi, theServiceIsMadeOnceWhenLoadedButNotInABrowserHelperProcess)
{
    const std::string startUpLine = "Velora Remote Service initiated";
    int exitCode = 0;
    std::string output =
        runAndCapture (std::string ("AVAHI_COMPAT_NOWARN=1 '") + SDK_PUBLIC_API_HOST + "' 2>&1", exitCode);
    ASSERT_EQ (0, exitCode) << output;
    const auto first = output.find (startUpLine);
    EXPECT_NE (std::string::npos, first) << output;
    // When the line is missing, first is npos and first + 1 wraps to 0: this search then covers
    // the whole output and passes, leaving the check above to report the absence.
    EXPECT_EQ (std::string::npos, output.find (startUpLine, first + 1)) << output;

    // In this mode the host returns before it calls getVeloraService, so a start-up line here
    // could only come from loading the library.
    output = runAndCapture (std::string ("AVAHI_COMPAT_NOWARN=1 '") + SDK_PUBLIC_API_HOST +
                                "' --juce-gtkwebkitfork-child 7 8 2>&1",
                            exitCode);
    EXPECT_EQ (0, exitCode) << output;
    EXPECT_NE (std::string::npos, output.find ("public-api-host: helper")) << output;
    EXPECT_EQ (std::string::npos, output.find (startUpLine)) << output;
}

TEST (SdkPublicApi, onlyThePublicSurfaceIsExported)
{
    // RTLD_NOW resolves function references at once, so an undefined one fails here and not at a
    // later call.
    void* library = dlopen (SDK_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (nullptr, library) << dlerror();
    // dlsym takes linker names. Functions are listed mangled with their parameter types, so
    // changing a signature breaks its entry; global variables keep their plain names.
    const char* exported[] = {
        "ZIP_THRESHOLD",
        "mServicePort",
        "_ZN15VeloraRemoteSDK16getVeloraServiceEv", // VeloraRemoteSDK::getVeloraService()
        "_ZN5Track8getTrackEPKc",                   // Track::getTrack(const char*)
        "_ZN5Track7ReleaseEv",                      // Track::Release()
        "_ZN4Mood7getMoodEPKc",                     // Mood::getMood(const char*)
    };
    for (const char* name : exported)
        EXPECT_NE (nullptr, dlsym (library, name)) << name;
    const char* hidden[] = {
        "_Z7log_strRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE", // log_str(const std::string&)
        "_Z6toBoolRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",  // toBool
        "_ZN4sha14calcEPKviPh",                                             // sha1::calc
        "_ZN17VeloraRestService6NotifyEv",                                  // VeloraRestService::Notify()
        "_Z19systemDnsSdRegisterRK17DnsSdRegistration",
    };
    // Lookup through a handle also searches the library's dependencies, so none of them may export
    // these names either.
    for (const char* name : hidden)
        EXPECT_EQ (nullptr, dlsym (library, name)) << name;
    int* threshold = static_cast<int*> (dlsym (library, "ZIP_THRESHOLD"));
    // Stops the test before a null pointer is dereferenced below.
    ASSERT_NE (nullptr, threshold);
    EXPECT_EQ (104857600, *threshold);
    // The library stays loaded: its service lives until the process ends.
}

} // namespace
