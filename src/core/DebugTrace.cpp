/*
 * Formats a message into a stack buffer, adds a newline and writes it to standard error.
 */
#include "DebugTrace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void debugTrace (const char* format, ...)
{
    constexpr size_t bufferSize = 32768;
    char buffer[bufferSize];

    va_list args;
    va_start (args, format);
    const int written = std::vsnprintf (buffer, bufferSize - 1, format, args);
    va_end (args);

    // Stays 0 when formatting fails, so only the newline is written.
    size_t length = 0;
    if (written > 0)
        length = std::min ((size_t) written, bufferSize - 2); // vsnprintf cut it; keep room for "\n"
    buffer[length++] = '\n';

    const char* cursor = buffer;
    while (length > 0)
    {
        // A partial write continues from where it stopped; an error ends the loop.
        const ssize_t n = ::write (STDERR_FILENO, cursor, length);
        if (n <= 0)
            break;
        cursor += n;
        length -= (size_t) n;
    }
}
