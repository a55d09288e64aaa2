#include "HarbellTestSupport.h"
#include "tidal/TidalNotices.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// The boxes themselves, shown on the X display the suite runs on (no hook set).

namespace
{
juce::AlertWindow* shownAlert()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
            if (alert->isVisible())
                return alert;
    return nullptr;
}

/** Closes the first box that shows up, from inside whatever modal loop shows it, and notes
    whether the worker that showed it had returned by then. */
struct Dismisser : juce::Timer
{
    juce::String title;
    const std::atomic<bool>* returned = nullptr;
    bool returnedWhileShown = false;
    void timerCallback() override
    {
        if (auto* alert = shownAlert())
        {
            title = alert->getName();
            returnedWhileShown = returned != nullptr && returned->load();
            alert->exitModalState (0);
            stopTimer();
        }
    }
};
} // namespace

TEST (TidalNotices, BoxesAreShownWithTheirTitleAndTheWorkerWaitsForModalOnes)
{
    setTidalNoticeHook ({});
    ASSERT_EQ (shownAlert(), nullptr);

    // Asynchronous: the caller goes on at once and the box appears once the message loop turns.
    showTidalNotice (TidalNoticeKind::async, "User Information", "User / Password are invalid.");
    ASSERT_TRUE (harbell::test::pumpUntil ([] { return shownAlert() != nullptr; }));
    EXPECT_EQ (shownAlert()->getName(), "User Information");
    EXPECT_EQ (shownAlert()->getNumButtons(), 1);
    shownAlert()->exitModalState (0);
    ASSERT_TRUE (harbell::test::pumpUntil ([] { return shownAlert() == nullptr; }));

    // From a worker: it waits until the box has been closed on the message thread.
    Dismisser dismisser;
    std::atomic<bool> returned{ false };
    std::thread worker (
        [&]
        {
            showTidalNotice (TidalNoticeKind::modalFromThread, "User Information", "User: \"listener\"");
            returned = true;
        });
    dismisser.returned = &returned;
    dismisser.startTimer (100);
    ASSERT_TRUE (harbell::test::pumpUntil ([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ (dismisser.title, "User Information");
    EXPECT_FALSE (dismisser.returnedWhileShown) << "the worker went on while its box was shown";
}
