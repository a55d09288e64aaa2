#pragma once

/** Writes one diagnostic line: the arguments formatted as printf does, followed by a newline,
    to standard error in a single write so that lines from different threads do not interleave.
    Uses a 32768-byte buffer on the caller's stack and allocates nothing; a longer text is cut
    to fit. Callable from any thread, including the audio thread. */
void debugTrace (const char* format, ...)
#if defined(__GNUC__)
    __attribute__ ((format (printf, 1, 2)))
#endif
    ;
