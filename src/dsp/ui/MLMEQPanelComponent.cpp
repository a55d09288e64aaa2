/*
 * Builds the equaliser's controls and keeps them in step with the live parameter set in both
 * directions. The constructor creates the controls, and attach must follow to supply the
 * parameters, register the listeners and show the current values. A user's edit arrives in one of
 * the listener callbacks, which finds the band and kind of the control and stores the value
 * through writeParam. A change made elsewhere arrives in valueChanged, which updates the matching
 * control. Layout uses fixed coordinates, and paint draws the background, graph and badge behind
 * the controls.
 */
#include "dsp/ui/MLMEQPanelComponent.h"

#include "core/CParamSet.h"
#include "dsp/MLMEQAudioProcessor.h"
#include "dsp/ui/EditorImages.h"
#include "dsp/ui/EditorValues.h"
#include "dsp/ui/MLDragPanel.h"
#include "dsp/ui/MLMEQAudioProcessorEditor.h"
#include "dsp/ui/MirelEQPresetsComponent.h"

#include <cmath>

using namespace juce;

namespace
{
// Indices 1 to 20 belong to the bands, five each: boxParam and filterParam give 11 to 14 for band
// 2's boxes and 15 for its filter list. Bypass and the preset number lie just past them.
constexpr int kBypassParam = 22;
constexpr int kPresetParam = 21;
// The slot that user files are opened into. savePresetToFile and loadUserPresetIntoCustomSlot
// below spell out the same 15, so the three places must change together.
constexpr int kUserSlot = 15;

// Indexed by band, as is kFreqResets; kBoxNames, kIntervals and the caption texts and tips are
// indexed by BoxKind, so reordering that enum means reordering them as well.
const uint32 kBandColours[4] = { 0xffcd5c5c, 0xccffff55, 0xff90ee90, 0xff60b0e0 };
const char* const kBoxNames[4] = { "Order", "Freq", "Boost", "Q" };
const double kIntervals[4] = { 1.0, 1.0, 0.1, 0.5 };
const double kFreqResets[4] = { 20.0, 1440.0, 4080.0, 12250.0 };

// Layout, panel coordinates.
const int kListX[4] = { 356, 471, 586, 702 };
const int kFreqBoxX[4] = { 356, 471, 585, 701 };
const int kBoostBoxX[4] = { 408, 523, 638, 754 };
const int kOrderBoxX[4] = { 355, 471, 585, 701 };
const int kQBoxX[4] = { 408, 523, 638, 754 };
const Rectangle<int> kCaptionBounds[4][4] = {
    // Order, Freq, Boost, Q captions of each band
    { { 358, 439, 40, 16 }, { 356, 391, 40, 16 }, { 412, 391, 40, 16 }, { 412, 439, 40, 16 } },
    { { 475, 439, 40, 16 }, { 475, 391, 40, 16 }, { 528, 391, 40, 16 }, { 527, 439, 40, 16 } },
    { { 589, 439, 40, 16 }, { 589, 391, 40, 16 }, { 641, 391, 40, 16 }, { 641, 439, 40, 16 } },
    { { 703, 439, 40, 16 }, { 703, 391, 40, 16 }, { 749, 390, 42, 17 }, { 755, 438, 42, 17 } },
};
const char* const kCaptionTexts[4] = { "Order", "Freq", "Boost", "Q" };
const char* const kCaptionTips[4] = { "Adusts the Order setting. Order determines slope of filter curve.",
                                      "Frequency for Filter", "Adusts the Gain setting",
                                      "Adusts the Q setting. Order determines witdh of filter." };
const int kListCaptionX[4] = { 371, 487, 601, 717 };

// A caption of the graph's scales. Frequencies run along the top and are centred; the values from
// 10 to -10 run down the right side and are left-aligned. Their x of 806 is the right edge of the
// graph as paint draws it, 350 + 456, so moving the graph means moving these too.
struct ScaleLabel
{
    const char* text;
    Rectangle<int> bounds;
    bool centredLeft;
};
const ScaleLabel kScaleLabels[] = {
    { "32 HZ", { 400, 52, 40, 16 }, false }, { "100", { 456, 52, 40, 16 }, false },
    { "300", { 528, 52, 40, 16 }, false },   { "1100", { 600, 52, 40, 16 }, false },
    { "4400", { 680, 52, 40, 16 }, false },  { "13500", { 744, 52, 40, 16 }, false },
    { "10", { 806, 80, 20, 16 }, true },     { "6\n", { 806, 122, 24, 16 }, true },
    { "0", { 806, 174, 24, 16 }, true },     { "-6", { 806, 230, 24, 16 }, true },
    { "-10", { 805, 274, 24, 16 }, true },
};

std::unique_ptr<Label> makeCaption (const String& text, const String& tip)
{
    auto label = std::make_unique<Label> ("m_label", text);
    label->setFont (Font ("Helvetica Neue LT Std", 12.0f, Font::plain));
    label->setJustificationType (Justification::centred);
    label->setEditable (false, false, false);
    label->setColour (Label::textColourId, Colours::white);
    label->setTooltip (tip);
    return label;
}

// The images scale with the button and keep their proportions, so the bounds set in resized decide
// the size. An ImageButton shows the `down` image both while pressed and while toggled on, and
// falls back to `normal` when `over` is a null image.
std::unique_ptr<ImageButton> makeImageButton (const String& name, const String& tip, const Image& normal,
                                              const Image& over, float overOpacity, const Image& down)
{
    auto button = std::make_unique<ImageButton> (name);
    button->setTooltip (tip);
    button->setImages (false, true, true, normal, 1.0f, Colour(), over, overOpacity, Colour(), down, 1.0f, Colour());
    return button;
}
} // namespace

MLMEQPanelComponent::MLMEQPanelComponent (FilterGraph* graph) : m_graph (graph)
{
    m_presets = std::make_unique<MirelEQPresetsComponent>();
    addAndMakeVisible (*m_presets);

    m_onOff = makeImageButton ("new button", "Enable EQ", EditorImages::onOffSwitch (false), Image(), 1.0f,
                               EditorImages::onOffSwitch (true));
    // The button flips its own state before it notifies, so buttonClicked already reads the new
    // state.
    m_onOff->setClickingTogglesState (true);
    m_onOff->addListener (this);
    addAndMakeVisible (*m_onOff);

    for (int band = 0; band < 4; ++band)
    {
        auto list = std::make_unique<ComboBox> ("new combo box");
        list->setEditableText (false);
        list->setJustificationType (Justification::centredLeft);
        list->setTextWhenNothingSelected ({});
        list->setTextWhenNoChoicesAvailable ("(no choices)");
        list->setTooltip ("Filter Type");
        list->setColour (ComboBox::backgroundColourId, Colours::black);
        list->setColour (ComboBox::textColourId, Colour (kBandColours[band]));
        list->setColour (ComboBox::arrowColourId, Colour (kBandColours[band]));
        list->setColour (ComboBox::outlineColourId, Colour (kBandColours[band]));
        list->addListener (this);
        addAndMakeVisible (*list);
        m_filterLists[(size_t) band] = std::move (list);
    }

    for (auto& hidden : m_hiddenPresets)
    {
        hidden = std::make_unique<ImageButton> ("new button");
        hidden->setClickingTogglesState (true);
        hidden->addListener (this);
        addAndMakeVisible (*hidden);
    }

    for (int band = 0; band < 4; ++band)
        for (int kind : { kFreq, kBoost, kOrder, kQ })
        {
            auto caption = makeCaption (kCaptionTexts[kind], kCaptionTips[kind]);
            addAndMakeVisible (*caption);
            m_boxCaptions[(size_t) band][(size_t) kind] = std::move (caption);
        }

    // Labels are stored in table order, because resized pairs them with kScaleLabels by index.
    for (const auto& scale : kScaleLabels)
    {
        auto label = makeCaption (scale.text, {});
        label->setTooltip ({});
        if (scale.centredLeft)
            label->setJustificationType (Justification::centredLeft);
        addAndMakeVisible (*label);
        m_scaleLabels.push_back (std::move (label));
    }

    // Unlike the on/off switch, this button does not toggle itself on a click; setDetailsHidden
    // sets its state, which keeps it tied to m_detailsHidden.
    m_detailsButton = makeImageButton ({}, "Show Details", EditorImages::detailsButton (false), Image(), 1.0f,
                                       EditorImages::detailsButton (true));
    m_saveButton = makeImageButton ("new button", "Save Preset to File", EditorImages::saveButton (false),
                                    EditorImages::saveButton (true), 0.862f, EditorImages::saveButton (true));
    m_openButton = makeImageButton ("new button", "Open a Custom Preset", EditorImages::openButton (false),
                                    EditorImages::openButton (true), 1.0f, EditorImages::openButton (true));
    for (auto* b : { m_detailsButton.get(), m_saveButton.get(), m_openButton.get() })
    {
        b->addListener (this);
        addAndMakeVisible (*b);
    }

    m_customCaption = makeCaption ("CUSTOM", {});
    m_customCaption->setFont (Font ("Arial Unicode MS", 15.0f, Font::plain));
    addAndMakeVisible (*m_customCaption);

    for (int band = 0; band < 4; ++band)
        for (int kind : { kOrder, kQ, kBoost, kFreq })
        {
            // The creation order does not matter for lookup: each box is stored under its own
            // kind, which is how getBox finds it.
            auto box = std::make_unique<TextBoxSlider> (kBoxNames[kind]);
            addAndMakeVisible (*box);
            m_boxes[(size_t) band][(size_t) kind] = std::move (box);
        }

    m_viewport = std::make_unique<Viewport> ("new viewport");
    m_viewport->setScrollBarsShown (false, false);
    m_viewport->setScrollBarThickness (12);
    addAndMakeVisible (*m_viewport);

    m_title = makeCaption ("MASTERING EQUALIZER", {});
    m_title->setFont (Font (14.0f));
    m_title->setJustificationType (Justification::centredLeft);
    addAndMakeVisible (*m_title);

    for (int band = 0; band < 4; ++band)
    {
        m_listCaptions[(size_t) band] = makeCaption ("Filter  Type", kCaptionTips[kOrder]);
        addAndMakeVisible (*m_listCaptions[(size_t) band]);
    }

    m_graphImage = EditorImages::eqGraph();
    m_badgeImage = EditorImages::badge();
    m_detailsHidden = false;
    m_showControls = false;
    // Setting the size calls resized, which dereferences the controls without null checks, so this
    // has to stay below the creation of the last of them. It also leaves m_showControls true.
    setSize (1024, 800);
    m_onOff->setToggleState (true, dontSendNotification);

    for (int band = 0; band < 4; ++band)
        for (int kind = 0; kind < 4; ++kind)
        {
            auto& box = *m_boxes[(size_t) band][(size_t) kind];
            box.setFont (Font (14.0f));
            box.setJustificationType (Justification::centred);
            box.setColour (Label::textColourId, Colour (kBandColours[band]));
            box.setColour (Label::backgroundColourId, Colours::black);
            box.setColour (TextEditor::textColourId, Colours::white);
            box.setColour (TextEditor::highlightColourId, Colours::white);
            // The value a box is reset to: Freq has one per band, such as 1440 for band 1, Boost
            // uses 0, and Order and Q use 1.
            box.m_resetValue = kind == kFreq ? kFreqResets[band] : kind == kBoost ? 0.0 : 1.0;
            if (kind == kBoost)
            {
                box.m_interval = 0.1;
                box.m_numDecimalPlaces = 1;
            }
            box.addChangeListener (this);
        }

    m_detailsButton->setToggleState (! m_detailsHidden, dontSendNotification);
}

// Undoes what attach and the constructor registered. The parameter set is held by a plain pointer
// and is still used here, so it must outlive the panel. m_listening makes sure that listeners are
// removed only if attach added them.
MLMEQPanelComponent::~MLMEQPanelComponent()
{
    m_dragController.reset();
    for (auto& band : m_boxes)
        for (auto& box : band)
            box->removeChangeListener (this);
    if (m_params != nullptr && m_listening)
    {
        for (int i = 1; i <= 20; ++i)
            m_params->removeValueListener (i, this);
        m_params->removeValueListener (kBypassParam, this);
    }
}

// Connects the panel to its editor and parameters. It is meant to run once for each panel: a
// second call would register the listeners again and append the filter types to lists that already
// hold them. Either pointer may be null as far as the panel's own code goes, and without
// parameters the controls keep their initial state.
void MLMEQPanelComponent::attach (MLMEQAudioProcessorEditor* editor, CParamSet* params)
{
    m_editor = editor;
    m_params = params;

    m_dragController = std::make_unique<MLDragPanelController> (editor, params);
    m_dragController->listenToParameters();
    m_dragController->setPanelBounds (445, 225, 353, 73);
    addAndMakeVisible (m_dragController->getPanel());
    // Raised above the controls added earlier, without taking the keyboard focus.
    m_dragController->getPanel()->toFront (false);

    if (m_params != nullptr)
    {
        // Bypass and the twenty band parameters are watched, but not the preset number, for which
        // valueChanged has no case.
        m_params->addValueListener (kBypassParam, this);
        for (int i = 1; i <= 20; ++i)
            m_params->addValueListener (i, this);
        m_listening = true;
    }

    m_showControls = false;
    // Ranges and list entries come before the values below: a box then gets its value with its
    // limits already in place, and a list has an entry to select when it is given an id.
    setRangesFromParameters();
    fillFilterTypeLists();

    if (m_params != nullptr)
    {
        for (int band = 0; band < 4; ++band)
        {
            for (int kind = 0; kind < 4; ++kind)
                if (auto* p = m_params->getParam (boxParam (band, kind)))
                    getBox (band, kind)->setValue ((double) p->getValue(), true, false);
            if (auto* p = m_params->getParam (filterParam (band)))
                getFilterList (band)->setSelectedId (listIdOf ((double) p->getValue()), sendNotificationAsync);
        }
        // The switch means "enabled", the reverse of Bypass: a Bypass of 0 shows it on and 1 shows
        // it off. No notification is sent, as this only displays what the parameter already holds.
        if (auto* p = m_params->getParam (kBypassParam))
            m_onOff->setToggleState (wholeNumberOf ((double) p->getValue()) == 0, dontSendNotification);
    }

    m_presets->setEditor (editor, params);
}

void MLMEQPanelComponent::setRangesFromParameters()
{
    if (m_params == nullptr)
        return;
    for (int band = 0; band < 4; ++band)
        for (int kind = 0; kind < 4; ++kind)
        {
            // Limits come from the parameter and the step from kIntervals, for example 0.5 for Q.
            // If the parameter is missing, the box keeps the range it had.
            auto* p = m_params->getParam (boxParam (band, kind));
            auto* box = getBox (band, kind);
            if (p != nullptr)
                box->setRange (p->minimum, p->maximum, kIntervals[kind]);
            if (kind == kBoost)
                box->m_numDecimalPlaces = 1;
            box->setEditable (true, false, false);
        }
}

void MLMEQPanelComponent::fillFilterTypeLists()
{
    if (m_params == nullptr)
        return;
    // Parameter 5 is band 0's filter type, filterParam (0). Its range fills the lists of all four
    // bands, so they offer the same choices.
    auto* filter = m_params->getParam (5);
    if (filter == nullptr)
        return;
    const int lo = wholeNumberOf (filter->minimum);
    const int hi = wholeNumberOf (filter->maximum);
    for (int t = lo; t < hi; ++t)
        for (auto& list : m_filterLists)
            list->addItem (MLMEQAudioProcessor::getFilterTypeName (t), t + 1);
}

void MLMEQPanelComponent::setDetailsHidden (bool hidden)
{
    // With no change there is nothing to redraw. Otherwise the flag affects the button's state and
    // what paint draws; the child controls keep their visibility.
    if (hidden == m_detailsHidden)
        return;
    m_detailsHidden = hidden;
    m_detailsButton->setToggleState (! m_detailsHidden, dontSendNotification);
    repaint();
}

// Finds which parameter changed by comparing value sources, since the Value passed in carries no
// index. Bypass is tested first, then the bands in order, and the first match ends the search. A
// value that matches none of them is ignored.
void MLMEQPanelComponent::valueChanged (Value& value)
{
    if (m_params == nullptr)
        return;
    const double d = (double) value.getValue();
    const int i = wholeNumberOf (d);

    if (auto* bypass = m_params->getParam (kBypassParam); bypass != nullptr && bypass->refersToSameSourceAs (value))
    {
        // Silent, because a notification would reach buttonClicked and write Bypass again from
        // inside its own change.
        m_onOff->setToggleState (i == 0, dontSendNotification);
        return;
    }
    for (int band = 0; band < 4; ++band)
    {
        for (int kind = 0; kind < 4; ++kind)
            if (auto* p = m_params->getParam (boxParam (band, kind)); p != nullptr && p->refersToSameSourceAs (value))
            {
                getBox (band, kind)->setValue (d, true, false);
                return;
            }
        if (auto* p = m_params->getParam (filterParam (band)); p != nullptr && p->refersToSameSourceAs (value))
        {
            // This does notify, later on the message thread, so comboBoxChanged then writes the
            // selected type back to the parameter. The exchange stops there, because a ComboBox
            // does not report being given the id it already shows.
            getFilterList (band)->setSelectedId (listIdOf (d), sendNotificationAsync);
            return;
        }
    }
}

// The way by which the handlers here store a value. A missing parameter set or an unknown index
// makes it do nothing, so controls can be used before attach.
void MLMEQPanelComponent::writeParam (int index, const var& value)
{
    if (m_params != nullptr)
        if (auto* p = m_params->getParam (index))
            p->setValue (value);
}

void MLMEQPanelComponent::changeListenerCallback (ChangeBroadcaster* source)
{
    for (int band = 0; band < 4; ++band)
        for (int kind = 0; kind < 4; ++kind)
            if (static_cast<ChangeBroadcaster*> (getBox (band, kind)) == source)
            {
                // The number is taken from the box, not from the message, which names just its
                // sender. Band 1's Freq box, for instance, writes parameter 5 * 1 + 1 + 1 = 7.
                writeParam (boxParam (band, kind), getBox (band, kind)->m_value);
                return;
            }
}

void MLMEQPanelComponent::comboBoxChanged (ComboBox* list)
{
    for (int band = 0; band < 4; ++band)
        if (getFilterList (band) == list)
        {
            const int id = list->getSelectedId();
            // Id 0 means that no entry is selected; without this test it would be written as type
            // -1.
            if (id != 0)
                writeParam (filterParam (band), id - 1);
            return;
        }
}

void MLMEQPanelComponent::buttonClicked (Button* button)
{
    if (button == m_onOff.get())
    {
        // The state has already flipped: switching on writes Bypass false, switching off writes
        // true.
        writeParam (kBypassParam, ! m_onOff->getToggleState());
    }
    else if (button == m_hiddenPresets[0].get())
    {
        // The two hidden buttons act as a pair, so pressing one releases the other. The release is
        // silent, or it would come back here as a click and write the other button's preset
        // number.
        m_hiddenPresets[1]->setToggleState (false, dontSendNotification);
        writeParam (kPresetParam, 4);
    }
    else if (button == m_hiddenPresets[1].get())
    {
        m_hiddenPresets[0]->setToggleState (false, dontSendNotification);
        writeParam (kPresetParam, 5);
    }
    else if (button == m_detailsButton.get())
    {
        setDetailsHidden (! m_detailsHidden);
    }
    else if (button == m_saveButton.get())
    {
        if (m_editor != nullptr)
            m_editor->savePresetToFile ((unsigned int) kUserSlot);
    }
    else if (button == m_openButton.get())
    {
        if (m_editor != nullptr)
            m_editor->loadUserPresetIntoSlot ((unsigned int) kUserSlot);
        // Selected after the load, so that slot 15 already has its new contents by then.
        m_presets->selectPreset (kUserSlot);
    }
}

// Places the controls at fixed panel coordinates whatever the panel's size. It runs from setSize
// in the constructor and again when the editor sets the bounds to 832 by 576. At that height the
// two hidden preset buttons, at y 754 and 702, lie below the visible area.
void MLMEQPanelComponent::resized()
{
    m_presets->setBounds (0, 40, 340, 420);
    m_onOff->setBounds (42, 32, 80, 20);
    for (int band = 0; band < 4; ++band)
    {
        m_filterLists[(size_t) band]->setBounds (kListX[band], 317, 99, 20);
        for (int kind = 0; kind < 4; ++kind)
            m_boxCaptions[(size_t) band][(size_t) kind]->setBounds (kCaptionBounds[band][kind]);
        getBox (band, kFreq)->setBounds (kFreqBoxX[band], band == 0 ? 365 : 364, 48, 20);
        getBox (band, kBoost)->setBounds (kBoostBoxX[band], 364, 48, 20);
        getBox (band, kOrder)->setBounds (kOrderBoxX[band], 412, 48, 20);
        getBox (band, kQ)->setBounds (kQBoxX[band], 412, 48, 20);
        m_listCaptions[(size_t) band]->setBounds (kListCaptionX[band], 342, 65, 16);
    }
    m_hiddenPresets[0]->setBounds (580, 754, 40, 22);
    m_hiddenPresets[1]->setBounds (706, 702, 60, 22);
    for (size_t i = 0; i < m_scaleLabels.size(); ++i)
        m_scaleLabels[i]->setBounds (kScaleLabels[i].bounds);
    m_detailsButton->setBounds (-1048, 604, 40, 40);
    m_saveButton->setBounds (264, 408, 32, 32);
    m_openButton->setBounds (227, 408, 32, 32);
    m_customCaption->setBounds (162, 416, 60, 16);
    m_viewport->setBounds (360, 488, 340, 110);
    m_title->setBounds (166, 36, 330, 16);

    // Each layout turns the band controls on again, including after hideControls has cleared the
    // flag.
    m_showControls = true;
    for (int band = 0; band < 4; ++band)
    {
        m_filterLists[(size_t) band]->setVisible (m_showControls);
        m_listCaptions[(size_t) band]->setVisible (m_showControls);
        for (int kind = 0; kind < 4; ++kind)
        {
            getBox (band, kind)->setVisible (m_showControls);
            m_boxCaptions[(size_t) band][(size_t) kind]->setVisible (m_showControls);
        }
    }
}

void MLMEQPanelComponent::paint (Graphics& g)
{
    // The full background needs both flags. resized sets m_showControls, while attach and
    // hideControls clear it; setDetailsHidden governs the other.
    if (! m_detailsHidden && m_showControls)
    {
        g.fillAll (Colour (0xff2b2b2b));
        // The whole image is stretched to 456 by 232 without regard to its proportions, so that it
        // lines up with the scale labels around it. The badge, by contrast, keeps its proportions
        // within its box.
        g.drawImage (m_graphImage, 350, 70, 456, 232, 0, 0, m_graphImage.getWidth(), m_graphImage.getHeight());
        g.drawImageWithin (m_badgeImage, -10, 430, 120, 35, RectanglePlacement::centred);
    }
    else
    {
        // Nothing is filled in this case, so the editor's black background shows through behind
        // the badge.
        g.drawImageWithin (m_badgeImage, 0, 430, 100, 28, RectanglePlacement::centred);
    }
}

Value& MLMEQPanelComponent::getControlValueObject (int control)
{
    if (control == 0)
        return m_onOff->getToggleStateValue();
    // Numbers run through the four bands of one kind before the next kind. Control 13 gives 13 - 4
    // = 9: 9 % 4 is band 1 and 9 / 4 is 2, which is Boost.
    if (control >= 4 && control <= 19)
    {
        static const int kKinds[4] = { kOrder, kFreq, kBoost, kQ };
        // This is the Value of the box's text, whereas getControlValue returns the number in
        // m_value. The reference stays good only as long as the panel does.
        return getBox ((control - 4) % 4, kKinds[(control - 4) / 4])->getTextValue();
    }
    return sPanelNullValue;
}

juce::Value MLMEQPanelComponent::sPanelNullValue;

void MLMEQPanelComponent::selectPreset6()
{
    // The hidden buttons stand for presets 4 and 5, so neither may stay pressed once 6 is chosen.
    // Silence matters here as well, since a notification would make buttonClicked write 4 or 5.
    for (auto& button : m_hiddenPresets)
        button->setToggleState (false, dontSendNotification);
    writeParam (MLMEQAudioProcessor::kPreset, 6);
}

void MLMEQPanelComponent::selectPreset7()
{
    for (auto& button : m_hiddenPresets)
        button->setToggleState (false, dontSendNotification);
    writeParam (MLMEQAudioProcessor::kPreset, 7);
}

bool MLMEQPanelComponent::savePresetToFile()
{
    // Without an editor the result is false, the same as for a cancelled or failed save.
    return m_editor != nullptr && m_editor->savePresetToFile (15);
}

bool MLMEQPanelComponent::loadUserPresetIntoCustomSlot()
{
    return m_editor != nullptr && m_editor->loadUserPresetIntoSlot (15);
}

void MLMEQPanelComponent::hideControls()
{
    // Neither hides the child controls nor asks for a repaint: the change shows the next time
    // paint runs, and the next resized sets the flag again.
    m_showControls = false;
    m_controlsHidden = true;
}

double MLMEQPanelComponent::roundHalfAwayFromZero (double x)
{
    // The two branches mirror each other around zero: 2.5 gives floor (3.0) = 3 and -2.5 gives
    // ceil (-3.0) = -3. Using floor (x + 0.5) for both signs would turn -2.5 into -2.
    return x > 0.0 ? std::floor (x + 0.5) : std::ceil (x - 0.5);
}

double MLMEQPanelComponent::getControlValue (int control)
{
    // 1 means that the equaliser is on, so this is the opposite of the Bypass parameter's value.
    if (control == 0)
        return m_onOff->getToggleState() ? 1.0 : 0.0;
    if (control >= 4 && control <= 19)
    {
        static const int kKinds[4] = { kOrder, kFreq, kBoost, kQ };
        // Uses the same numbering as getControlValueObject, so both tables and both ranges must
        // change together. Control 4 is band 0's Order and control 19 is band 3's Q.
        return getBox ((control - 4) % 4, kKinds[(control - 4) / 4])->m_value;
    }
    return 0.0;
}
