#pragma once

#include "TavoServiceMock.h"
#include "core/CAppSettings.h"
#include "core/ServiceConstants.h"

#include <gtest/gtest.h>

/** Points every service base of the three families at the mock and configures the program's
    credentials with texts that show whether they ever leak into a trace. */
class TavoServiceFixture : public ::testing::Test
{
protected:
    static constexpr const char* kClientId = "CLIENTIDSECRET0000000001";
    static constexpr const char* kDeveloperKey = "devkeysecret000000000001";
    static constexpr const char* kSalt = "SALTSECRET1234";

    void SetUp() override
    {
        auto& s = *CAppSettings::getInstance();
        const juce::String base (m_mock.base());
        s.setTavoSecureApiBase (base + "/ld");
        s.setTavoDownloadBase (base);
        s.setMarloSecureApiBase (base + "/marlo");
        s.setMarloBaseUrl (base + "/marlo");
        s.setBrakewellSecureApiBase (base + "/brakewell");
        s.setBrakewellBaseUrl (base + "/brakewell");
        s.setServiceClientId (kClientId);
        s.setServiceDeveloperKey (kDeveloperKey);
        s.setDownloadQueueSalt (kSalt);
        selectTavoService ("tavo");
    }

    harbell::mocks::TavoServiceMock m_mock;
};
