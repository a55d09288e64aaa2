#pragma once

#include "IServiceNotifier.h"
#include "Observable.h"

#include <cstdint>
#include <functional>

// Everything one DNS-SD registration call is given, so that tests can check it without a daemon.
struct DnsSdRegistration
{
    uint32_t flags = 0;
    uint32_t interfaceIndex = 0;
    const char* name = nullptr;
    const char* regtype = nullptr;
    const char* domain = nullptr;
    const char* host = nullptr;
    uint16_t portNetworkOrder = 0;
    uint16_t txtLength = 0;
    const void* txtRecord = nullptr;
    void* context = nullptr;
};

// Performs one registration and returns the DNS-SD error code.
using DnsSdRegisterFunction = std::function<int (const DnsSdRegistration&)>;

// The system's DNS-SD client (Avahi's compatibility library on Linux). The service reference is
// neither processed nor released: the registration stays in force until the process ends.
int systemDnsSdRegister (const DnsSdRegistration& registration);

// Publishes the REST service as "_veloraplayer._tcp." in "local.", with the default instance name
// and no TXT record, and tells its listeners when the registration was accepted. A failure is
// logged and returned; the REST service itself runs on unadvertised.
class BonjourNotifier : public IServiceNotifier
{
public:
    BonjourNotifier();
    explicit BonjourNotifier (DnsSdRegisterFunction registerFunction);
    virtual ~BonjourNotifier();

    int pubishService (int port) override;
    void registerForNotification (IServiceNotifierListener* listener) override;
    void unregisterFromNotification (IServiceNotifierListener* listener) override;

private:
    Observable<IServiceNotifierListener> m_listeners;
    DnsSdRegisterFunction m_register;
};
