/*
 * Keeps the controls of four filter slots and a parameter set in step in both directions. Changes
 * to the slider or a gain box go through sliderMoved and gainBoxChanged into the gain parameters,
 * and changed parameters come back through echoParameter and presetChangeIn. "Preset" decides
 * which slot the slider belongs to: 0 stands for slot 1 and 3 for slot 4. The parameter set is
 * borrowed and must outlive a panel that listens to it. The file checks at the end do not depend
 * on the panel.
 */
#include "dsp/ui/FilterSlotPanel.h"

#include "core/CParamSet.h"
#include "core/DebugTrace.h"
#include "dsp/ui/EditorImages.h"

#include <cmath>
#include <filesystem>

using namespace juce;

FilterSlotPanel::FilterSlotPanel (bool withSlider)
{
    m_onOff = std::make_unique<ImageButton> ("new button");
    m_onOff->setImages (false, true, true, EditorImages::onOffSwitch (false), 1.0f, Colour(), Image(), 1.0f, Colour(),
                        EditorImages::onOffSwitch (true), 1.0f, Colour());
    m_onOff->setClickingTogglesState (true);
    m_onOff->setToggleState (true, dontSendNotification);
    m_onOff->addListener (this);
    addAndMakeVisible (*m_onOff);

    // Without the slider m_slider stays null, so gainBoxChanged and echoParameter test it before
    // use.
    if (withSlider)
    {
        m_slider = std::make_unique<Slider> ("new slider");
        m_slider->setSliderStyle (Slider::LinearHorizontal);
        m_slider->setTextBoxStyle (Slider::NoTextBox, false, 80, 20);
        m_slider->setRange (-20.0, 6.0, 0.5);
        m_slider->setColour (Slider::thumbColourId, selectedColour());
        m_slider->addListener (this);
        addAndMakeVisible (*m_slider);
    }

    for (size_t i = 0; i < 4; ++i)
    {
        m_select[i] = std::make_unique<ImageButton> ("new button");
        m_select[i]->setImages (false, true, true, EditorImages::lampButton (false), 1.0f, Colour(), Image(), 1.0f,
                                Colour(), EditorImages::lampButton (true), 1.0f, Colour());
        m_select[i]->setClickingTogglesState (true);
        m_select[i]->addListener (this);
        addAndMakeVisible (*m_select[i]);

        m_name[i] = std::make_unique<TextButton> ("new button");
        m_name[i]->setButtonText ("-");
        m_name[i]->setLookAndFeel (&m_lookAndFeel);
        m_name[i]->setColour (TextButton::buttonColourId, Colours::transparentBlack);
        m_name[i]->setColour (TextButton::textColourOffId, unselectedColour());
        m_name[i]->addListener (this);
        addAndMakeVisible (*m_name[i]);

        m_gain[i] = std::make_unique<TextBoxSlider> ("Gain");
        m_gain[i]->setFont (Font (14.0f));
        m_gain[i]->setJustificationType (Justification::centred);
        m_gain[i]->setEditable (false, false, false);
        m_gain[i]->setRange (-20.0, 6.0, 1.0);
        m_gain[i]->m_interval = 0.01;
        m_gain[i]->m_resetValue = 0.0;
        m_gain[i]->m_numDecimalPlaces = 1;
        m_gain[i]->setColour (Label::textColourId, unselectedColour());
        m_gain[i]->addChangeListener (this);
        addAndMakeVisible (*m_gain[i]);
    }
}

FilterSlotPanel::~FilterSlotPanel()
{
    // The indices must match those in listenToParameters, or the set would keep a pointer to a
    // destroyed panel.
    if (m_paramSet != nullptr && m_listening)
        for (int index : { 0, 5, 6, 7, 8, 9 })
            m_paramSet->removeValueListener (index, this);
    for (auto& box : m_gain)
        box->removeChangeListener (this);
    // The buttons only borrow m_lookAndFeel, so they let go of it before the members are
    // destroyed.
    for (auto& name : m_name)
        name->setLookAndFeel (nullptr);
}

void FilterSlotPanel::listenToParameters (CParamSet* params)
{
    m_paramSet = params;
    if (m_paramSet == nullptr)
        return;
    for (int index : { 0, 5, 6, 7, 8, 9 })
        m_paramSet->addValueListener (index, this);
    m_listening = true;
}

// Truncates, so 2.7 gives 2. A value that is not finite gives -1, which matches no slot, because
// casting it to int would be undefined. A missing parameter reads as 0 through paramDouble and so
// counts as slot 1.
int FilterSlotPanel::presetValue() const
{
    const double v = paramDouble (kPreset);
    return std::isfinite (v) ? (int) v : -1;
}

String FilterSlotPanel::paramText (int index) const
{
    if (m_paramSet != nullptr)
        if (auto* p = m_paramSet->getParam (index))
            return p->toString();
    return {};
}

double FilterSlotPanel::paramDouble (int index) const
{
    if (m_paramSet != nullptr)
        if (auto* p = m_paramSet->getParam (index))
            return (double) p->getValue();
    return 0.0;
}

void FilterSlotPanel::setParam (int index, const var& value)
{
    if (m_paramSet != nullptr)
        if (auto* p = m_paramSet->getParam (index))
            p->setValue (value);
}

void FilterSlotPanel::updateGainBoxes()
{
    if (m_paramSet == nullptr)
        return;
    for (int k = 1; k <= 4; ++k)
        if (auto* p = m_paramSet->getParam (gainParam (k)))
        {
            getGainBox (k)->setRange (p->minimum, p->maximum, 0.5);
            getGainBox (k)->setValue ((double) p->getValue(), true, false);
        }
}

void FilterSlotPanel::toggleBypass()
{
    setParam (kBypass, paramDouble (kBypass) == 0.0);
}

// A slot outside 1..4, such as 0, turns all four off. The toggles change without notification, so
// lighting a slot is not taken for a click.
void FilterSlotPanel::lightSlot (int slot, bool colourGainBoxes)
{
    for (int k = 1; k <= 4; ++k)
    {
        getSelectButton (k)->setToggleState (k == slot, dontSendNotification);
        const auto colour = k == slot ? selectedColour() : unselectedColour();
        getNameButton (k)->setColour (TextButton::textColourOffId, colour);
        getNameButton (k)->setColour (TextButton::textColourOnId, colour);
        if (colourGainBoxes)
            getGainBox (k)->setColour (Label::textColourId, colour);
    }
}

// Needs the slider to exist; sliderValueChanged calls it only when m_slider is the sender. With
// "Preset" at 2, a slider value of -3.5 goes to box 3 and to parameter 4 + 3 = 7. A preset outside
// 0..3 leaves the gains alone and only sets the spare value.
void FilterSlotPanel::sliderMoved()
{
    const double v = m_slider->getValue();
    const int s = presetValue();
    if (s >= 0 && s <= 3)
    {
        getGainBox (s + 1)->setValue (v, true, false);
        setParam (gainParam (s + 1), v);
    }
    setParam (kSpare, 1);
}

void FilterSlotPanel::gainBoxChanged (int slot, const char* traceFormat)
{
    const double v = getGainBox (slot)->m_value;
    const int s = presetValue();
    if (traceFormat != nullptr)
        debugTrace (traceFormat, v);
    if (slot == 1)
    {
        if (s != 0)
            return;
        setParam (gainParam (1), v);
        // The notification arrives later through sliderValueChanged, and sliderMoved then writes
        // the selected slot's gain once more. JUCE sends it only when the slider's value really
        // changes, so the round trip ends.
        if (m_slider != nullptr)
            m_slider->setValue (v, sendNotificationAsync);
        getGainBox (1)->setValue (v, true, false);
        return;
    }
    setParam (gainParam (slot), v);
    if (s == slot - 1 && m_slider != nullptr)
        m_slider->setValue (v, sendNotificationAsync);
}

// Returns false for a value it does not recognise, such as "Preset", and leaves that to the
// caller. Values are matched by source because JUCE hands a listener a Value that shares the
// source but is not the registered object.
bool FilterSlotPanel::echoParameter (Value& value)
{
    if (m_paramSet == nullptr)
        return false;
    const double x = (double) value.getValue();
    if (auto* bypass = m_paramSet->getParam (kBypass); bypass != nullptr && bypass->refersToSameSourceAs (value))
    {
        m_onOff->setToggleState (x == 0.0, dontSendNotification);
        return true;
    }
    for (int k = 1; k <= 4; ++k)
        if (auto* gain = m_paramSet->getParam (gainParam (k)); gain != nullptr && gain->refersToSameSourceAs (value))
        {
            getGainBox (k)->setValue (x, true, false);
            if (m_slider != nullptr && presetValue() == k - 1 && std::isfinite (x))
                m_slider->setValue (x, sendNotificationAsync);
            return true;
        }
    return false;
}

int FilterSlotPanel::presetChangeIn (Value& value, int first, int last) const
{
    auto* preset = m_paramSet != nullptr ? m_paramSet->getParam (kPreset) : nullptr;
    if (preset == nullptr || ! preset->refersToSameSourceAs (value))
        return -1;
    const double x = (double) value.getValue();
    // Compared as doubles, so 2.5 or a NaN matches nothing and gives -1, where presetValue would
    // truncate 2.5 to 2.
    for (int i = first; i <= last; ++i)
        if (x == (double) i)
            return i;
    return -1;
}

int FilterSlotPanel::slotOfGainBox (ChangeBroadcaster* source) const
{
    for (int k = 1; k <= 4; ++k)
        if (source == static_cast<ChangeBroadcaster*> (getGainBox (k)))
            return k;
    return 0;
}

void FilterSlotPanel::sliderValueChanged (Slider* slider)
{
    if (slider == m_slider.get())
        sliderMoved();
}

//==============================================================================
bool FilterFiles::isInsideFolder (const File& file, const File& folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolves links in the part of the path that exists and folds "..", so /data/filters/../x.txt
    // is compared as /data/x.txt and fails for the folder /data/filters.
    const auto target = fs::weakly_canonical (fs::path (file.getFullPathName().toStdString()), ec);
    if (ec)
        return false;
    const auto base = fs::weakly_canonical (fs::path (folder.getFullPathName().toStdString()), ec);
    if (ec)
        return false;
    auto t = target.begin();
    // Compared part by part and not as text, so /data/filters2/a.txt does not count as inside
    // /data/filters.
    for (const auto& part : base)
    {
        // A trailing separator adds an empty last part: it names no folder of its own.
        if (part.empty())
            continue;
        if (t == target.end() || *t != part)
            return false;
        ++t;
    }
    // Something must remain below the folder, so the folder itself does not count as inside.
    return t != target.end() && ! t->empty();
}

// The first check that fails decides the message. The extension is compared with the end of the
// name, so it needs its dot: ".txt" accepts "A.TXT", while "txt" would also accept "atxt".
String FilterFiles::checkFile (const File& file, const File& folder, const String& extension)
{
    if (file == File())
        return "No file was given.";
    if (! file.getFileName().endsWithIgnoreCase (extension))
        return "The file is not a \"" + extension + "\" file: \n" + file.getFileName();
    if (! isInsideFolder (file, folder))
        return "The file is not in the folder " + folder.getFullPathName() + ": \n" + file.getFullPathName();
    if (! file.getLinkedTarget().existsAsFile())
        return "The file does not exist: \n" + file.getFullPathName();
    return {};
}
