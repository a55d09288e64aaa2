/*
 * Turns the far end of a connected socket into address text without the port, giving an empty
 * string when the lookup or the conversion fails.
 */
#include "ConnectionLimits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ServiceSockets
{
std::string peerAddressOf (int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof (address);
    if (::getpeername (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
        return std::string();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
    {
        const auto& v4 = reinterpret_cast<const sockaddr_in&> (address);
        return ::inet_ntop (AF_INET, &v4.sin_addr, text, sizeof (text)) != nullptr ? text : "";
    }
    if (address.ss_family == AF_INET6)
    {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&> (address);
        // The last four of the sixteen bytes hold the IPv4 address, so ::ffff:a.b.c.d gives
        // a.b.c.d and a host has one text on either kind of socket.
        if (IN6_IS_ADDR_V4MAPPED (&v6.sin6_addr))
            return ::inet_ntop (AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof (text)) != nullptr ? text : "";
        return ::inet_ntop (AF_INET6, &v6.sin6_addr, text, sizeof (text)) != nullptr ? text : "";
    }
    return std::string();
}
} // namespace ServiceSockets
