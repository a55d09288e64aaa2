#pragma once

// The DNS-SD publisher's interface and the interface through which it reports to the service.
// Neither declares a destructor among its virtual operations.

class IServiceNotifierListener
{
public:
    virtual void onServicePublishSuccess() = 0;
    virtual void onServicePublishError() = 0;

protected:
    ~IServiceNotifierListener() = default;
};

class IServiceNotifier
{
public:
    // Registers the REST service on port; returns the DNS-SD error code (0 on success).
    virtual int pubishService (int port) = 0;
    virtual void registerForNotification (IServiceNotifierListener* listener) = 0;
    virtual void unregisterFromNotification (IServiceNotifierListener* listener) = 0;

protected:
    ~IServiceNotifier() = default;
};
