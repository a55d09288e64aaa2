#pragma once

#include "HarbellTestSupport.h"
#include "TidalCatalogueMock.h"
#include "tidal/CVLXTrackScannerTidal.h"
#include "tidal/TidalEndpoints.h"

#include <gtest/gtest.h>

/** A catalogue mock with one account ("listener" / "pass word&1"), every endpoint base pointed
    at it, the account stored in the settings, the feature on and both qualities at "LOSSLESS". */
class TidalFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    /** Points every base at a port where nothing listens. */
    static void pointAtClosedPort();
    static juce::String str (const std::string& text) { return juce::String (text); }

    static constexpr const char* kUser = "listener";
    static constexpr const char* kPassword = "pass word&1";
    std::unique_ptr<harbell::mocks::TidalCatalogueMock> mock;
};

/** A JSON track object with the given id, served at a page URL. */
std::string trackJson (int id, bool withCover = true);
