#pragma once

#include "ChangeCounter.h"
#include "dsp/ui/EditorPrompts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <set>

namespace editortest
{
/** Creates the window-manager atoms on the X server. A bare Xvfb has no window manager, so
    names like "_NET_WM_WINDOW_TYPE" do not exist yet, and JUCE, which only looks them up, then
    sets window properties with atom 0 and the X server kills the process. The connection is
    kept open: a server whose last client leaves resets and forgets its atoms. */
inline void ensureWindowManagerAtoms()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static juce::DynamicLibrary x11 ("libX11.so.6");
    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*) (void*, const char*, int);
    auto open = (OpenDisplay) x11.getFunction ("XOpenDisplay");
    auto intern = (InternAtom) x11.getFunction ("XInternAtom");
    if (open == nullptr || intern == nullptr)
        return;
    if (void* display = open (nullptr))
    {
        for (const char* name : { "WM_PROTOCOLS",
                                  "WM_TAKE_FOCUS",
                                  "WM_DELETE_WINDOW",
                                  "_NET_WM_PING",
                                  "WM_CHANGE_STATE",
                                  "WM_STATE",
                                  "_NET_WM_WINDOW_TYPE",
                                  "_NET_WM_STATE",
                                  "_NET_WM_STATE_HIDDEN",
                                  "_NET_WM_STATE_FULLSCREEN",
                                  "_NET_FRAME_EXTENTS",
                                  "_NET_WORKAREA",
                                  "_MOTIF_WM_HINTS",
                                  "_NET_WM_ALLOWED_ACTIONS",
                                  "_NET_WM_WINDOW_TYPE_NORMAL",
                                  "_NET_WM_WINDOW_TYPE_DIALOG",
                                  "_NET_WM_STATE_SKIP_TASKBAR",
                                  "_NET_WM_STATE_ABOVE",
                                  "_NET_WM_ACTION_MOVE",
                                  "_NET_WM_ACTION_RESIZE",
                                  "_NET_WM_ACTION_CLOSE",
                                  "_NET_WM_ACTION_MINIMIZE",
                                  "_NET_WM_ACTION_FULLSCREEN",
                                  "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                  "_NET_WM_ACTION_MAXIMIZE_VERT",
                                  "_NET_WM_WINDOW_TYPE_COMBO",
                                  "_NET_WM_WINDOW_TYPE_TOOLTIP",
                                  "_NET_WM_WINDOW_TYPE_POPUP_MENU" })
            intern (display, name, 0);
    }
}

/** A mouse event on `component` at (x, y) in its coordinates, with the left button held. */
inline juce::MouseEvent mouseAt (juce::Component& component, float x, float y,
                                 juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier,
                                 juce::Point<float> downAt = { -1.0f, -1.0f })
{
    const auto now = juce::Time::getCurrentTime();
    const auto down = downAt.x < 0 ? juce::Point<float> (x, y) : downAt;
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), { x, y }, mods,
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                             now, down, now, 1, false);
}

/** Counts the change messages of a broadcaster. */
/** Answers the editors' prompts for the user: the next chosen file, and the warnings shown. */
struct ScriptedPrompts : EditorPrompts::Handler
{
    ScriptedPrompts() : previous (EditorPrompts::getHandler()) { EditorPrompts::setHandler (this); }
    ~ScriptedPrompts() override { EditorPrompts::setHandler (previous); }

    void showWarning (const juce::String& title, const juce::String& text) override
    {
        warnings.add (title + "|" + text);
    }
    juce::File chooseFile (bool forSaving, const juce::String& title, const juce::File& folder,
                           const juce::String& pattern) override
    {
        asked.add ((forSaving ? "save|" : "open|") + title + "|" + folder.getFullPathName() + "|" + pattern);
        return nextFile;
    }

    EditorPrompts::Handler* previous;
    juce::File nextFile;
    juce::StringArray warnings;
    juce::StringArray asked;
};

/** The component drawn into an image, saved as a PNG under the test artifacts folder. */
inline juce::Image snapshotToArtifact (juce::Component& component, const juce::String& fileName)
{
    auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    const juce::File folder (HARBELL_TEST_ARTIFACTS);
    folder.createDirectory();
    const auto file = folder.getChildFile (fileName);
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    return image;
}

/** Number of pixels in the area whose colour is within `tolerance` per channel of `colour`. */
inline int countPixels (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24)
{
    int n = 0;
    area = area.getIntersection (image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            if (std::abs ((int) p.getRed() - (int) colour.getRed()) <= tolerance &&
                std::abs ((int) p.getGreen() - (int) colour.getGreen()) <= tolerance &&
                std::abs ((int) p.getBlue() - (int) colour.getBlue()) <= tolerance)
                ++n;
        }
    return n;
}

/** Number of distinct colours in the image (a blank window has one or two). */
inline int countDistinctColours (const juce::Image& image)
{
    std::set<juce::uint32> colours;
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
            colours.insert (image.getPixelAt (x, y).getARGB());
    return (int) colours.size();
}
} // namespace editortest
