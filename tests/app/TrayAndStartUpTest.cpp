// The tray menu's choices reaching the main window, and what the application's own start-up hands
// to the core before anything else runs.

#include "app/VTPMainWindow.h"
#include "app/VeloraForTavoApplication.h"
#include "app/VeloraTaskBarComponent.h"
#include "core/CCoreServices.h"
#include "engine/MirelInternalPluginFormat.h"

#include "HarbellTestSupport.h"
#include "ShellTestSupport.h"

#include <gtest/gtest.h>

namespace
{
constexpr int kPlayState = 1;
}

TEST (VeloraTaskBarComponent, AForwardedChoiceRunsItsCommandAndOthersRunNothing)
{
    auto app = shelltest::makeApplicationWithWindow();
    ASSERT_EQ (getApp(), app.get());
    app->getCommandManager().registerAllCommandsForTarget (app->getMainWindow());
    auto* playState = app->getProcessor (kMirelFilePlayer)->getParamSet()->getParam (kPlayState);

    juce::Image icon (juce::Image::ARGB, 16, 16, true);
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (icon, png);
    VeloraTaskBarComponent tray ("harbell", png.getData(), (int) png.getDataSize());

    struct Case
    {
        int id;
        int before, after;
    };
    const Case cases[] = {
        { 0, 0, 0 },       // the menu dismissed
        { 0x12345, 0, 0 }, // not a menu item
        { 0x50001, 0, 2 }, // Play/Pause while stopped plays
        { 0x50001, 2, 0 }, // and while playing stops
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.id));
        playState->setValue (c.before);
        VeloraTaskBarComponent::menuItemChosen (c.id, &tray);
        EXPECT_EQ ((int) playState->getValue(), c.after);
    }
    playState->setValue (0);
    app->shutdown();
    app.reset();
}

TEST (ApplicationStartUp, InitialiseRegistersTheQuitStateAndShutdownWithdrawsIt)
{
    juce::JUCEApplicationBase::createInstance = &createVeloraApplication;
    auto app = std::make_unique<VeloraForTavoApplication>();
    CCoreServices::setQuitState (nullptr);
    // "-c": start-up without window, device, graph, library or remote service.
    app->initialise ("-c");
    EXPECT_EQ (CCoreServices::getQuitState(), static_cast<CQuitState*> (app.get()));
    EXPECT_NE (CCoreServices::getAudioFileProbe(), nullptr);
    harbell::test::pumpMessageLoop (50);
    EXPECT_FALSE (CCoreServices::isQuitting());
    app->shutdown();
    EXPECT_EQ (CCoreServices::getQuitState(), nullptr);
    EXPECT_EQ (CCoreServices::getAudioFileProbe(), nullptr);
    app.reset();
}
