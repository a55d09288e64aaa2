// bench_remote: the bridge's conversions of the texts a request hands it (remoteText, one
// character per byte; remoteUnescaped, the form's escapes undone) for values of 1, 4 and 16 MB,
// each beside its peer in the same run: appending the same bytes to a std::string. The ratio to
// the peer stays about the same from one size to the next when the conversion's time grows with
// the length of the text (it grew with its square before).
#include "RemoteTextSamples.h"

#include "remote/VeloraRemoteListener.h"

#include <cstdio>
#include <string>

namespace
{
// The peer: the same bytes appended one at a time to a std::string.
std::size_t appendPeer (const std::string& text)
{
    std::string out;
    for (char c : text)
        out.push_back (c);
    return out.size();
}
} // namespace

int main()
{
    std::printf ("%-16s %8s %12s %12s %8s\n", "conversion", "MB", "seconds", "peer s", "ratio");
    volatile std::size_t sink = 0;
    for (std::size_t mb : { 1u, 4u, 16u })
    {
        const std::string plain = remotetext::plainText (mb << 20);
        const std::string escaped = remotetext::escapedText (mb << 20);
        const double peerPlain = remotetext::fastestRun ([&] { sink = sink + appendPeer (plain); });
        const double text =
            remotetext::fastestRun ([&] { sink = sink + (std::size_t) remoteText (plain.c_str()).length(); });
        std::printf ("%-16s %8zu %12.4f %12.4f %8.1f\n", "remoteText", mb, text, peerPlain, text / peerPlain);
        const juce::String escapedText (escaped);
        const double peerEscaped = remotetext::fastestRun ([&] { sink = sink + appendPeer (escaped); });
        const double unescaped = remotetext::fastestRun (
            [&]
            {
                juce::String result;
                remoteUnescaped (escapedText, result);
                sink = sink + (std::size_t) result.length();
            });
        std::printf ("%-16s %8zu %12.4f %12.4f %8.1f\n", "remoteUnescaped", mb, unescaped, peerEscaped,
                     unescaped / peerEscaped);
    }
    return 0;
}
