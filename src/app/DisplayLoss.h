#pragma once

/** The program's connection to its X display can break while it runs (the display server ends,
    as a virtual display does when its session is interrupted). The X library's default then ends
    the process on the spot, from inside the call that noticed, so the program's own quit (playback
    stopped, the library saved, the REST service closed) never ran. Watched, the process goes on:
    JUCE ends its message loop when the connection breaks, and the application's shutdown runs the
    quit. */
namespace displayloss
{
/** Takes over the end of the process when the display connection breaks. Nothing happens without
    a display, or with an X library too old to allow it (the old behaviour stays). */
void watch();

/** The display connection broke: nothing may be shown or asked any more. */
bool wasLost();
} // namespace displayloss
