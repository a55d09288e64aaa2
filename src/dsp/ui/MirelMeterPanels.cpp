/*
 * Builds the gain panels and moves values between their controls, the parameter set and the
 * processor. The base class makes the controls and handles the callbacks, while the subclasses
 * choose ranges, layout and timer rate. A moved slider writes the gain parameter and the stored
 * main gain; a changed parameter comes back through valueChanged in panels that listen. On the
 * panel's timer, peak levels go to the meters, which repaint on a timer of their own. Constructors
 * must make the controls before setSize, because that calls resized, which uses them unchecked.
 */
#include "dsp/ui/MirelMeterPanels.h"

#include "core/CAppSettings.h"
#include "core/CParamSet.h"
#include "dsp/MirelMeterAudioProcessor.h"
#include "dsp/ui/EditorImages.h"

#include <cmath>

using namespace juce;

MirelMeterPanelBase::MirelMeterPanelBase (int meterMode, GainEcho echo) : m_meterMode (meterMode), m_echo (echo) {}

// The parameter set is not owned and has to outlive a listening panel, as it is used here.
// m_listening is set only by a registration that succeeded.
MirelMeterPanelBase::~MirelMeterPanelBase()
{
    stopTimer();
    if (m_paramSet != nullptr && m_listening)
        m_paramSet->removeValueListener (MirelMeterAudioProcessor::kGain, this);
}

void MirelMeterPanelBase::makeSlider (Slider::SliderStyle style, double minimum, double maximum, bool withSkew,
                                      Slider::TextEntryBoxPosition box, int boxW, int boxH, const String& tooltip)
{
    m_slider = std::make_unique<Slider> ("new slider");
    m_slider->setSliderStyle (style);
    m_slider->setTextBoxStyle (box, false, boxW, boxH);
    // Whole steps. With the skew of 4, the middle of a -100 to 0 slider stands at -100 + 100 *
    // 0.5^(1/4), about -16, so the upper end gets most of the travel.
    m_slider->setRange (minimum, maximum, 1.0);
    if (withSkew)
        m_slider->setSkewFactor (4.0);
    m_slider->setTooltip (tooltip);
    m_slider->setColour (Slider::thumbColourId, Colours::blue);
    m_slider->setColour (Slider::textBoxTextColourId, Colours::blue);
    m_slider->setColour (Slider::textBoxBackgroundColourId, Colours::black);
    m_slider->addListener (this);
    addAndMakeVisible (*m_slider);
}

void MirelMeterPanelBase::makeMeters (int style, int ticks1, int ticks2, int tickWidth)
{
    // Meter mode 1 overrides the caller's style and ticks with a horizontal bar of 100 segments
    // and one pixel separators.
    const bool horizontal = m_meterMode == 1;
    const int ticks[2] = { ticks1, ticks2 };
    for (int i = 0; i < 2; ++i)
    {
        m_meters[i] = std::make_unique<MirelMeterComponent> (horizontal ? 1 : style, horizontal ? 100 : ticks[i],
                                                             horizontal ? 1 : tickWidth, Colours::green,
                                                             Colours::yellow, Colours::red, Colours::black, 0.707f);
        // The colour split applies to the shown position: 0.707 there stands for a level of about
        // 0.707^3 = 0.35.
        m_meters[i]->m_skew = 3.0f;
        addAndMakeVisible (*m_meters[i]);
    }
}

void MirelMeterPanelBase::makeMuteSwitch()
{
    m_mute = std::make_unique<ImageButton> ("new button");
    m_mute->setTooltip ("On/Off Mutes audio");
    // The lamp passed as the down image is also what an ImageButton draws while toggled on.
    m_mute->setImages (false, true, true, EditorImages::lampButton (false), 1.0f, Colour(), Image(), 1.0f, Colour(),
                       EditorImages::lampButton (true), 1.0f, Colour());
    m_mute->setClickingTogglesState (true);
    // Set before the listener is added and without notification, so building the switch does not
    // write the bypass parameter.
    m_mute->setToggleState (true, dontSendNotification);
    m_mute->addListener (this);
    addAndMakeVisible (*m_mute);
}

void MirelMeterPanelBase::makeSpareControls()
{
    for (int i = 0; i < 2; ++i)
    {
        auto spare = std::make_unique<ImageButton> ("new button");
        spare->addListener (this);
        addAndMakeVisible (*spare);
        // The negative x keeps these left of the panel's visible area. m_spares owns them, as
        // addAndMakeVisible takes no ownership, and buttonClicked ignores their clicks.
        spare->setBounds (-1400 + 50 * i, 400, 30, 30);
        m_spares.push_back (std::move (spare));
    }
    auto version = std::make_unique<Label> ("new label", "1.1");
    version->setFont (Font (10.0f));
    version->setJustificationType (Justification::centred);
    version->setColour (Label::textColourId, Colours::lightgrey);
    addAndMakeVisible (*version);
    version->setBounds (-1300, 400, 40, 16);
    m_spares.push_back (std::move (version));
}

void MirelMeterPanelBase::attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                                  CParamSet* params)
{
    m_editor = editor;
    m_processor = processor;
    m_paramSet = params;
    if (m_paramSet != nullptr && m_echo != GainEcho::none)
        m_listening = m_paramSet->addValueListener (MirelMeterAudioProcessor::kGain, this).ok();
}

void MirelMeterPanelBase::timerCallback()
{
    // Without a processor or two prepared channels no level is passed on, and the meters keep
    // their last target.
    if (m_processor == nullptr || m_processor->getPreparedChannels() < 2)
        return;
    for (int i = 0; i < 2; ++i)
        if (m_meters[i] != nullptr)
            m_meters[i]->setLevel (m_processor->getPeakLevel (i));
}

void MirelMeterPanelBase::valueChanged (Value& value)
{
    const double x = (double) value.getValue();
    if (m_slider == nullptr || ! std::isfinite (x))
        return;
    // The slider rounds to whole steps. In a writeBack panel a gain of -12.4 moves it to -12, and
    // its later callback writes -12 to the parameter; if that change comes back here, the slider
    // already stands at -12 and sends nothing, which ends the loop. In a silent panel the
    // parameter keeps -12.4.
    m_slider->setValue (x, m_echo == GainEcho::writeBack ? sendNotificationAsync : dontSendNotification);
}

void MirelMeterPanelBase::sliderValueChanged (Slider* slider)
{
    if (slider != m_slider.get() || m_paramSet == nullptr)
        return;
    const double v = slider->getValue();
    if (auto* gain = m_paramSet->getParam (MirelMeterAudioProcessor::kGain))
        gain->setValue (v);
    CAppSettings::getInstance()->setMainGain ((float) v);
}

void MirelMeterPanelBase::buttonClicked (Button* button)
{
    // Panels without a switch have a null m_mute, which a null button would match, so null is
    // tested first.
    if (button == nullptr || button != m_mute.get() || m_paramSet == nullptr)
        return;
    // The switch shows sound on: toggled on writes false to the bypass, toggled off writes true.
    if (auto* bypass = m_paramSet->getParam (MirelMeterAudioProcessor::kGainBypass))
        bypass->setValue (! m_mute->getToggleState());
}

//==============================================================================
MirelMeterPanelComponent::MirelMeterPanelComponent (int meterMode) : MirelMeterPanelBase (meterMode, GainEcho::silent)
{
    makeSlider (Slider::LinearHorizontal, -100.0, 0.0, true, Slider::TextBoxRight, 50, 24, "Main Gain");
    makeMeters (meterMode, 10, 20, 1);
    makeMuteSwitch();
    makeSpareControls();
    setSize (280, 100);
    startTimer (40);
}

void MirelMeterPanelComponent::resized()
{
    m_slider->setBounds (11, 65, 260, 20);
    if (m_meterMode != 0)
    {
        m_meters[0]->setMeterBounds (22, 18, 240, 15);
        m_meters[1]->setMeterBounds (22, 35, 240, 15);
    }
    else
    {
        m_meters[0]->setMeterBounds (300, 5, 15, 180);
        m_meters[1]->setMeterBounds (325, 5, 15, 180);
    }
    m_mute->setBounds (-1425, 366, 36, 36);
}

void MirelMeterPanelComponent::paint (Graphics& g)
{
    g.setColour (Colours::black);
    // Frames the two meters of the horizontal layout, which span x 22 to 262 and y 18 to 50. Child
    // components are painted on top of it.
    g.fillRoundedRectangle (14.0f, 14.0f, 255.0f, 40.0f, 8.0f);
    g.setColour (Colour (0xff505860));
    g.drawRoundedRectangle (14.0f, 14.0f, 255.0f, 40.0f, 8.0f, 1.0f);
}

//==============================================================================
MirelMeterPanelComponent1::MirelMeterPanelComponent1 (int meterMode)
    : MirelMeterPanelBase (meterMode, GainEcho::writeBack)
{
    makeSlider (Slider::LinearVertical, -100.0, 0.0, true, Slider::TextBoxAbove, 50, 26, "Main Volume");
    m_slider->setColour (Slider::thumbColourId, Colours::darkblue);
    makeMeters (0, 48, 48, 2);
    setSize (90, 520);
    startTimer (32);
}

// Being static, the object that attach hands to linkValue outlives the panel that passed it.
juce::Value MirelMeterPanelComponent1::sPanelNullValue;
juce::Value MirelMeterPanelComponent2::sPanelNullValue;
juce::Value MirelMeterPanelComponent3::sPanelNullValue;

void MirelMeterPanelComponent2::attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                                        CParamSet* params)
{
    MirelMeterPanelBase::attach (editor, processor, params);
    if (params != nullptr)
        params->linkValue (MirelMeterAudioProcessor::kGainBypass, sPanelNullValue);
}

void MirelMeterPanelComponent1::attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                                        CParamSet* params)
{
    MirelMeterPanelBase::attach (editor, processor, params);
    // A listener hears of later changes, so the current gain is applied here by hand, through the
    // same path and with the same write-back.
    if (m_paramSet != nullptr)
        if (auto* gain = m_paramSet->getParam (MirelMeterAudioProcessor::kGain))
            valueChanged (gain->getValueObject());
}

void MirelMeterPanelComponent1::resized()
{
    m_slider->setBounds (0, 4, 40, 380);
    m_meters[0]->setMeterBounds (47, 4, 17, 375);
    m_meters[1]->setMeterBounds (72, 4, 17, 375);
}

//==============================================================================
MirelMeterPanelComponent2::MirelMeterPanelComponent2 (int meterMode)
    : MirelMeterPanelBase (meterMode, GainEcho::writeBack)
{
    // Without a skew the middle of the travel is simply -72.
    makeSlider (Slider::LinearVertical, -144.0, 0.0, false, Slider::NoTextBox, 0, 0, "Main Gain");
    makeMeters (0, 100, 100, 1);
    makeSpareControls();
    setSize (198, 505);
    startTimer (24);
}

void MirelMeterPanelComponent2::resized()
{
    m_slider->setBounds (32, 8, 24, 496);
    m_meters[0]->setMeterBounds (104, 8, 24, 488);
    m_meters[1]->setMeterBounds (164, 8, 24, 488);
}

void MirelMeterPanelComponent2::paint (Graphics& g)
{
    // The picture size repeats the size set in the constructor, so the two have to change
    // together.
    g.drawImageAt (EditorImages::panelBackground (198, 505), 0, 0);
    g.setColour (Colours::white);
    g.setFont (Font ("Myriad Pro", 15.0f, Font::plain));
    g.drawText ("LF", 12, 398, 60, 30, Justification::centred);
}

//==============================================================================
MirelMeterPanelComponent3::MirelMeterPanelComponent3 (int meterMode) : MirelMeterPanelBase (meterMode, GainEcho::none)
{
    makeSlider (Slider::LinearHorizontal, -144.0, 6.0, true, Slider::TextBoxRight, 50, 24, "Main Gain");
    makeMuteSwitch();
    makeMeters (meterMode, 10, 20, 1);
    makeSpareControls();
    setSize (280, 90);
    startTimer (24);
}

void MirelMeterPanelComponent3::attach (MirelMeterAudioProcessorEditor* editor, MirelMeterAudioProcessor* processor,
                                        CParamSet* params)
{
    // For GainEcho::none the base version would do the same: keep the pointers and register
    // nothing. The slider therefore writes the gain without following it.
    m_editor = editor;
    m_processor = processor;
    m_paramSet = params;
}

void MirelMeterPanelComponent3::resized()
{
    m_slider->setBounds (24, 50, 220, 20);
    m_mute->setBounds (-100, 16, 36, 36);
    if (m_meterMode != 0)
    {
        m_meters[0]->setMeterBounds (50, 13, 200, 12);
        m_meters[1]->setMeterBounds (50, 25, 200, 12);
    }
    else
    {
        m_meters[0]->setMeterBounds (300, 5, 15, 180);
        m_meters[1]->setMeterBounds (325, 5, 15, 180);
    }
}

void MirelMeterPanelComponent3::paint (Graphics& g)
{
    g.drawImageAt (EditorImages::panelBackground (215, 30), 29, 10);
}
