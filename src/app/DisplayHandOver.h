#pragma once

/** The run command starts the program while its virtual X display is still starting, so that the
    program's own start (loading its libraries, several hundred milliseconds) and the server's
    overlap. The server writes its display number to a pipe as soon as it accepts clients; the
    program gets that pipe's descriptor in HARBELL_DISPLAY_FD and takes the number before anything
    opens the display. */
enum class DisplayHandOver
{
    notAsked, // no HARBELL_DISPLAY_FD: DISPLAY is left as it is
    taken,    // DISPLAY is now ":<number>"
    failed    // the pipe closed, the wait timed out, or it held no display number
};

/** Waits at most timeoutMs for the number. In every case the variable is removed and the
    descriptor closed, so that no process this one starts inherits either. */
DisplayHandOver takeDisplayFromRunCommand (int timeoutMs);
