#pragma once

#include "app/VeloraForTavoApplication.h"

#include <memory>

namespace shelltest
{
/** The application object with its graph and its hidden main window, as the start-up leaves them,
    without the page (the embedded browser would start a helper process). */
inline std::unique_ptr<VeloraForTavoApplication> makeApplicationWithWindow()
{
    juce::JUCEApplicationBase::createInstance = &createVeloraApplication;
    auto app = std::make_unique<VeloraForTavoApplication>();
    app->addInternalFormats();
    app->createGraph();
    app->createMainWindow();
    return app;
}
} // namespace shelltest
