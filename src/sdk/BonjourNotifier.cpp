#include "BonjourNotifier.h"

#include "Functions.h"

#include <dns_sd.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace
{
// The reply is never processed, so this never runs; it exists because the call needs one.
void DNSSD_API RegisterReplyCallback (DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*, const char*,
                                      const char*, void*)
{
}
} // namespace

int systemDnsSdRegister (const DnsSdRegistration& r)
{
    // An empty name asks for the system's default instance name. Avahi's compatibility layer
    // refuses it (kDNSServiceErr_BadParam), so name the instance after the machine, which is
    // the default that the empty name stands for.
    std::string machine;
    const char* name = r.name;
    if (name != nullptr && *name == '\0')
    {
        char buffer[256] = {};
        if (gethostname (buffer, sizeof (buffer) - 1) == 0)
            machine = buffer;
        if (machine.empty())
            machine = "Velora Player";
        name = machine.c_str();
    }
    DNSServiceRef serviceRef = nullptr;
    return DNSServiceRegister (&serviceRef, r.flags, r.interfaceIndex, name, r.regtype, r.domain, r.host,
                               r.portNetworkOrder, r.txtLength, r.txtRecord, RegisterReplyCallback, r.context);
}

BonjourNotifier::BonjourNotifier() : m_register (systemDnsSdRegister) {}

BonjourNotifier::BonjourNotifier (DnsSdRegisterFunction registerFunction)
    : m_register (registerFunction ? std::move (registerFunction) : DnsSdRegisterFunction (systemDnsSdRegister))
{
}

BonjourNotifier::~BonjourNotifier() = default;

int BonjourNotifier::pubishService (int port)
{
    // The low 16 bits of the port with their two bytes swapped: network byte order.
    const uint16_t hostOrder = static_cast<uint16_t> (port & 0xffff);
    DnsSdRegistration registration;
    registration.name = "";
    registration.regtype = "_veloraplayer._tcp.";
    registration.domain = "local.";
    registration.portNetworkOrder = static_cast<uint16_t> ((hostOrder >> 8) | (hostOrder << 8));
    registration.context = this;

    // One line says what became of the publication, whichever way it went.
    const int status = m_register (registration);
    const std::string where = std::string (registration.regtype) + " on port " + std::to_string (hostOrder);
    if (status == 0)
    {
        log_str ("DNS-SD: the service is advertised as " + where);
        m_listeners.stable_fire (&IServiceNotifierListener::onServicePublishSuccess);
    }
    else
        log_str ("DNS-SD registration failed (status " + std::to_string (status) +
                 "; is the Avahi daemon running?): the service answers on port " + std::to_string (hostOrder) +
                 " but is not advertised");
    return status;
}

void BonjourNotifier::registerForNotification (IServiceNotifierListener* listener)
{
    m_listeners.subscribe (listener);
}

void BonjourNotifier::unregisterFromNotification (IServiceNotifierListener* listener)
{
    m_listeners.cancel_subscription (listener);
}
