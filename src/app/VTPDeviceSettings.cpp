/*
 * Lays out a settings page: a title strip with a back arrow above an audio settings panel that
 * sits in a viewport. The constructor builds the children first and sets the size last, which
 * brings resized() in to place them. The back arrow sends the library command through the
 * application, so the page never switches panels itself.
 */
#include "app/VTPDeviceSettings.h"

#include "app/AudioSettingsComponent.h"
#include "app/CommandIds.h"
#include "app/VeloraForTavoApplication.h"
#include "dsp/ui/EditorImages.h"

using namespace juce;

VTPDeviceSettings::VTPDeviceSettings (AudioDeviceManager& manager, CDeviceManager* deviceList)
{
    m_titleBar.setFont (Font (15.0f, Font::bold));
    m_titleBar.setJustificationType (Justification::centredLeft);
    m_titleBar.setEditable (false, false, false);
    m_titleBar.setColour (Label::backgroundColourId, Colour (0xff4189ab));
    addAndMakeVisible (m_titleBar);

    m_label.setFont (Font ("Arial", 22.0f, Font::bold));
    m_label.setJustificationType (Justification::centredLeft);
    m_label.setColour (Label::textColourId, Colour (0xfff5f5f5));
    addAndMakeVisible (m_label);

    const Image arrow = EditorImages::backArrow();
    m_back.setImages (false, true, true, arrow, 1.0f, Colour(), arrow, 0.84f, Colour(), arrow, 1.0f, Colour());
    m_back.addListener (this);
    addAndMakeVisible (m_back);

    for (auto* viewport : { &m_viewport1, &m_viewport2 })
    {
        viewport->setScrollBarsShown (false, false);
        addAndMakeVisible (*viewport);
    }

    m_settings = std::make_unique<AudioSettingsComponent> (manager, deviceList, 0, 2, 0, 2, false, false, true, false);
    m_settings->setVisible (true);
    m_settings->setSize (500, 480);
    // False leaves ownership with m_settings; the viewport only shows the panel.
    m_viewport1.setViewedComponent (m_settings.get(), false);
    // Must follow the creation of m_settings, because it triggers resized(), which uses that
    // pointer unchecked.
    setSize (600, 480);
}

VTPDeviceSettings::~VTPDeviceSettings()
{
    // Members are destroyed in reverse order, so m_settings goes before the viewports; it is
    // detached while both still exist.
    m_viewport1.setViewedComponent (nullptr, false);
}

void VTPDeviceSettings::paint (Graphics& g)
{
    g.fillAll (Colour (0xffffdead));
}

void VTPDeviceSettings::resized()
{
    m_viewport1.setBounds (160, 60, 450, 470);
    // Out of sight: it spans x = -1080 to -985, left of the page.
    m_viewport2.setBounds (-1080, 60, 95, 420);
    m_titleBar.setBounds (160, 0, getWidth() - 160, 36);
    m_label.setBounds (225, 8, 300, 24);
    m_back.setBounds (160, 0, 60, 36);
    m_settings->setBounds (160, 20, 450, 450);
}

void VTPDeviceSettings::buttonClicked (Button* button)
{
    if (button == &m_back)
        if (auto* app = getApp())
            app->invokeCommand (kCmdLibrary, 0);
}
