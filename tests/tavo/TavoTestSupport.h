#pragma once

#include "TavoServiceMock.h"
#include "core/CAppSettings.h"
#include "core/ServiceConstants.h"

#include <gtest/gtest.h>

namespace tavotest
{
constexpr const char* kClientId = "CLIENTIDSECRET0000000001";
constexpr const char* kDeveloperKey = "devkeysecret000000000001";
constexpr const char* kSalt = "SALTSECRET1234";

/** Points every service base of the three families at the mock and configures the program's
    credentials with texts that show whether they ever leak into a trace. */
inline void pointServiceAt (const harbell::mocks::TavoServiceMock& mock)
{
    auto& s = *CAppSettings::getInstance();
    const juce::String base (mock.base());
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
} // namespace tavotest

class TavoServiceFixture : public ::testing::Test
{
protected:
    static constexpr const char* kClientId = tavotest::kClientId;
    static constexpr const char* kDeveloperKey = tavotest::kDeveloperKey;
    static constexpr const char* kSalt = tavotest::kSalt;

    void SetUp() override { tavotest::pointServiceAt (m_mock); }

    harbell::mocks::TavoServiceMock m_mock;
};
