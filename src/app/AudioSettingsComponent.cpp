/*
 * Builds the audio settings page on JUCE's AudioDeviceManager. The outer component picks the
 * device type and owns one inner panel for it; the panel edits devices, channels and buffer size.
 * Such a choice copies the manager's current setup, changes a few fields and hands the copy back.
 * The manager's change message then makes outer component and panel read their controls from the
 * manager again, so the manager's setup is what counts, not the state of a control. The panel
 * looks up its outer component for the row height, so it must be added there before it can lay
 * itself out.
 */
#include "app/AudioSettingsComponent.h"

#include "app/MirelLookAndFeel.h"
#include "core/CAppSettings.h"
#include "engine/CDeviceManager.h"

using namespace juce;

// Shared by the whole program and not owned here. It may be null, in which case applySkin leaves a
// component with the look it inherits.
extern MirelLookAndFeel* appLookAndFeel;

namespace
{
void applySkin (Component& c)
{
    if (appLookAndFeel != nullptr)
        c.setLookAndFeel (appLookAndFeel);
}

/** Flips item k of a set held in a BigInteger, keeping between minimum and maximum items. */
void flipItem (BigInteger& set, int k, int minimum, int maximum)
{
    // Counted before the change, since both limits are tested against the number of items that are
    // on now.
    const int active = set.countNumberOfSetBits();
    if (set[k])
    {
        // At the minimum the click is ignored. With a minimum of 2 and items 0 and 1 on, a click
        // on item 1 changes nothing.
        if (active > minimum)
            set.setBit (k, false);
        return;
    }

    // At the maximum one active item has to give way, so the count stays the same. The test for
    // active > 0 covers a maximum of 0 with an empty set, where the searches below would find no
    // bit and return -1.
    if (active >= maximum && active > 0)
    {
        // The item given up lies at the end away from k. With a maximum of 2 and items 0 and 1 on,
        // a click on 3 drops 0 and leaves 1 and 3. With 2 and 3 on, a click on 0 drops 3 and
        // leaves 0 and 2.
        const int lowest = set.findNextSetBit (0);
        if (k > lowest)
            set.setBit (lowest, false);
        else
            set.setBit (set.getHighestBit(), false);
    }
    set.setBit (k, true);
}
} // namespace

//==============================================================================
class AudioDeviceSettingsPanel::ChannelSelectorListBox : public ListBox, private ListBoxModel
{
public:
    enum Kind
    {
        inputs = 0,
        outputs = 1
    };

    ChannelSelectorListBox (const AudioDeviceSetupDetails& setup, Kind kind, const String& noItemsMessage)
        : ListBox ({}, nullptr), m_setup (setup), m_kind (kind), m_noItemsMessage (noItemsMessage)
    {
        // Fills the rows before the list gets its model, so the first row count it asks for is
        // already right.
        refresh();
        setModel (this);
        setOutlineThickness (1);
    }

    // Reads the channel names of the open device again. With no device open the list stays empty
    // and paint shows the message instead. The panel calls this after each change of the manager,
    // as another device can have other channels.
    void refresh()
    {
        m_items.clear();
        if (auto* device = m_setup.manager->getCurrentAudioDevice())
        {
            const auto names = m_kind == inputs ? device->getInputChannelNames() : device->getOutputChannelNames();
            if (m_setup.useStereoPairs)
            {
                // Two channels share a row, and an odd last channel gets a row of its own: five
                // names give three rows, the third with the trimmed fifth name.
                for (int i = 0; i < names.size(); i += 2)
                    m_items.add (i + 1 < names.size() ? AudioSettingsComponent::getPairName (names[i], names[i + 1])
                                                      : names[i].trim());
            }
            else
            {
                m_items = names;
            }
        }
        // The new row count alone might not redraw rows whose number is unchanged, so the repaint
        // makes sure that changed names and ticks show.
        updateContent();
        repaint();
    }

    int getNumRows() override { return m_items.size(); }

    void paintListBoxItem (int row, Graphics& g, int width, int height, bool rowIsSelected) override
    {
        // The list can ask for rows past the last item to fill its height; those stay blank.
        if (! isPositiveAndBelow (row, m_items.size()))
            return;

        if (rowIsSelected)
            g.fillAll (findColour (TextEditor::highlightColourId).withMultipliedAlpha (0.3f));

        // The tick comes from the manager at each paint. The list stores no enabled state that
        // could drift away from the real setup.
        const bool enabled = isRowEnabled (row);
        const int x = getTickX();
        const float tickW = (float) height * 0.75f;
        getLookAndFeel().drawTickBox (g, *this, (float) x - tickW, ((float) height - tickW) * 0.5f, tickW, tickW,
                                      enabled, true, true, false);

        g.setFont ((float) height * 0.6f);
        g.setColour (findColour (ListBox::textColourId, true).withMultipliedAlpha (enabled ? 1.0f : 0.6f));
        g.drawText (m_items[row], x, 0, width - x - 2, height, Justification::centredLeft, true);
    }

    void listBoxItemClicked (int row, const MouseEvent& e) override
    {
        selectRow (row);
        // The tick box is drawn so that it ends at getTickX, so a click left of that edge counts
        // as a click on the box. A click on the text only selects the row.
        if (e.x < getTickX())
            flipEnablement (row);
    }

    void listBoxItemDoubleClicked (int row, const MouseEvent&) override { flipEnablement (row); }
    void returnKeyPressed (int row) override { flipEnablement (row); }

    void paint (Graphics& g) override
    {
        ListBox::paint (g);
        if (m_items.isEmpty())
        {
            g.setColour (Colours::grey);
            g.setFont (13.0f);
            g.drawText (m_noItemsMessage, 0, 0, getWidth(), getHeight() / 2, Justification::centred, true);
        }
    }

    int getBestHeight (int limit)
    {
        const int rows = getNumRows();
        // Whole rows that fit the limit, but at least two and no more than there are items. With a
        // row height of 22 and a limit of 100, eight items get 100 / 22 = 4 rows, that is 88
        // pixels plus 2 for the outline.
        return getRowHeight() * (rows < 2 ? 2 : jlimit (2, jmax (2, rows), limit / getRowHeight())) +
               getOutlineThickness() * 2;
    }

private:
    int getTickX() const { return getRowHeight() + 5; }

    bool isRowEnabled (int row) const
    {
        const auto config = m_setup.manager->getAudioDeviceSetup();
        const auto& bits = m_kind == inputs ? config.inputChannels : config.outputChannels;
        // A pair shows as on when either of its channels is on. Row 1 stands for channels 2 and 3.
        // Bits beyond the end of a BigInteger read as off, so an odd last channel needs no special
        // case.
        if (m_setup.useStereoPairs)
            return bits[row * 2] || bits[row * 2 + 1];
        return bits[row];
    }

    void flipEnablement (int row)
    {
        if (! isPositiveAndBelow (row, m_items.size()))
            return;

        // The setup is a copy, and bits refers into that copy. Nothing reaches the device until
        // the copy is handed back at the end.
        auto config = m_setup.manager->getAudioDeviceSetup();
        auto& bits = m_kind == inputs ? config.inputChannels : config.outputChannels;
        const int minimum = m_kind == inputs ? m_setup.minNumInputChannels : m_setup.minNumOutputChannels;
        const int maximum = m_kind == inputs ? m_setup.maxNumInputChannels : m_setup.maxNumOutputChannels;

        if (m_setup.useStereoPairs)
        {
            // The limits count channels while the rows count pairs, so the channel bits are folded
            // into one bit per pair and the limits are halved. A maximum of 4 channels allows 2
            // pairs.
            BigInteger pairs;
            for (int j = 0; j < 128; ++j)
                pairs.setBit (j, bits[j * 2] || bits[j * 2 + 1]);
            flipItem (pairs, row, minimum / 2, maximum / 2);
            // Both channels take the state of their pair, which also completes half pairs. With
            // only channel 2 on, pair 1 counts as on; switching on pair 0 within the limit leaves
            // channels 0 to 3 on.
            for (int c = 0; c < 256; ++c)
                bits.setBit (c, pairs[c / 2]);
        }
        else
        {
            flipItem (bits, row, minimum, maximum);
        }

        // With the default flag still set, the manager would choose the channels itself and ignore
        // the bits changed above. Only the edited side is taken off its default.
        if (m_kind == inputs)
            config.useDefaultInputChannels = false;
        else
            config.useDefaultOutputChannels = false;

        const AudioDeviceChange change (*m_setup.manager);
        // The second argument marks the setup as the user's own choice, so the manager includes it
        // in the state it saves.
        m_setup.manager->setAudioDeviceSetup (config, true);
    }

    // A copy, so the list does not depend on the life of the struct it was built from. The manager
    // inside is only a pointer and must outlive the list.
    AudioDeviceSetupDetails m_setup;
    const Kind m_kind;
    const String m_noItemsMessage;
    StringArray m_items;
};

//==============================================================================
//==============================================================================
/** The MIDI inputs read once at construction; a row's tick is whether the manager has that input
    enabled, and a click flips it. */
class AudioSettingsComponent::MidiInputSelectorComponentListBox : public ListBox, private ListBoxModel
{
public:
    MidiInputSelectorComponentListBox (AudioDeviceManager& manager, const String& noItems)
        : ListBox ({}, nullptr), m_manager (manager), m_noItemsMessage (noItems)
    {
        // Later changes to the connected inputs do not reach this array; a new list has to be
        // built to show them.
        m_items = MidiInput::getAvailableDevices();
        setModel (this);
        setOutlineThickness (1);
    }

    int getNumRows() override { return m_items.size(); }

    void paintListBoxItem (int row, Graphics& g, int width, int height, bool selected) override
    {
        if (! isPositiveAndBelow (row, m_items.size()))
            return;
        if (selected)
            g.fillAll (findColour (TextEditor::highlightColourId).withMultipliedAlpha (0.3f));
        // Asked by identifier, not by name, because two inputs may carry the same name.
        const bool enabled = m_manager.isMidiInputDeviceEnabled (m_items[row].identifier);
        const int x = getTickX();
        const float box = (float) height * 0.7f;
        getLookAndFeel().drawTickBox (g, *this, (float) x - box, ((float) height - box) * 0.5f, box, box, enabled, true,
                                      true, false);
        g.setColour (findColour (ListBox::textColourId));
        g.setFont ((float) height * 0.7f);
        g.drawText (m_items[row].name, x + 5, 0, width - x - 5, height, Justification::centredLeft, true);
    }

    void listBoxItemClicked (int row, const MouseEvent& e) override
    {
        selectRow (row);
        if (e.x < getTickX())
            flipEnablement (row);
    }

    void listBoxItemDoubleClicked (int row, const MouseEvent&) override { flipEnablement (row); }
    void returnKeyPressed (int row) override { flipEnablement (row); }

    void paint (Graphics& g) override
    {
        ListBox::paint (g);
        if (m_items.isEmpty())
        {
            g.setColour (Colours::grey);
            g.setFont (13.0f);
            g.drawText (m_noItemsMessage, 0, 0, getWidth(), getHeight() / 2, Justification::centred, true);
        }
    }

    int getBestHeight (int preferredHeight)
    {
        const int extra = getOutlineThickness() * 2;
        // As tall as its rows, capped at the preferred height but never below two rows. With a row
        // height of 22 and an outline of 1, five rows need 112 pixels and shrink to 80 if 80 is
        // preferred, while a single row still gets 46.
        return jmax (getRowHeight() * 2 + extra, jmin (getRowHeight() * getNumRows() + extra, preferredHeight));
    }

    const String& getNoItemsMessage() const { return m_noItemsMessage; }

    void flipEnablement (int row)
    {
        // The row can be out of range when the call does not come from a click on a row, so it is
        // checked before the array is read.
        if (isPositiveAndBelow (row, m_items.size()))
        {
            const auto id = m_items[row].identifier;
            m_manager.setMidiInputDeviceEnabled (id, ! m_manager.isMidiInputDeviceEnabled (id));
        }
    }

private:
    int getTickX() const { return getRowHeight(); }

    AudioDeviceManager& m_manager;
    const String m_noItemsMessage;
    Array<MidiDeviceInfo> m_items;
};

AudioSettingsComponent::AudioSettingsComponent (AudioDeviceManager& manager, CDeviceManager* deviceList,
                                                int minInputChannels, int maxInputChannels, int minOutputChannels,
                                                int maxOutputChannels, bool showMidiInputOptions,
                                                bool showMidiOutputSelector, bool showChannelsAsStereoPairs,
                                                bool hideAdvancedOptionsWithButton)
    : m_manager (manager), m_deviceList (deviceList), m_minInputs (minInputChannels), m_maxInputs (maxInputChannels),
      m_minOutputs (minOutputChannels), m_maxOutputs (maxOutputChannels), m_stereoPairs (showChannelsAsStereoPairs),
      m_hideAdvanced (hideAdvancedOptionsWithButton)
{
    // Checked in debug builds only. The channel limits further down rely on a minimum that is not
    // negative and not above its maximum.
    jassert (0 <= minInputChannels && minInputChannels <= maxInputChannels);
    jassert (0 <= minOutputChannels && minOutputChannels <= maxOutputChannels);

    const auto& types = m_manager.getAvailableDeviceTypes();
    // With a single type there is nothing to choose, so the box and its label are not made. The
    // rest of the class therefore tests m_deviceTypeBox for null and takes type 0 without it.
    if (types.size() > 1)
    {
        m_deviceTypeBox = std::make_unique<ComboBox>();
        // Item ids start at 1 because a ComboBox uses 0 for no selection. The index into the type
        // list is the id minus 1 wherever it is read back.
        for (int i = 0; i < types.size(); ++i)
            m_deviceTypeBox->addItem (types.getUnchecked (i)->getTypeName(), i + 1);
        addAndMakeVisible (*m_deviceTypeBox);
        m_deviceTypeBox->onChange = [this] { deviceTypeChosen(); };

        m_deviceTypeLabel = std::make_unique<Label> (String(), "Audio device type:");
        m_deviceTypeLabel->setJustificationType (Justification::centredRight);
        m_deviceTypeLabel->attachToComponent (m_deviceTypeBox.get(), true);
        applySkin (*m_deviceTypeLabel);
    }

    if (showMidiInputOptions)
    {
        m_midiInputList = std::make_unique<MidiInputSelectorComponentListBox> (m_manager, "(No MIDI inputs available)");
        addAndMakeVisible (*m_midiInputList);
        m_midiInputLabel = std::make_unique<Label> (String(), "Active MIDI inputs:");
        m_midiInputLabel->setJustificationType (Justification::topRight);
        m_midiInputLabel->attachToComponent (m_midiInputList.get(), true);
        applySkin (*m_midiInputLabel);
        // The list is built and keeps its place in the layout, but starts out hidden along with
        // its label.
        m_midiInputList->setVisible (false);
        m_midiInputLabel->setVisible (false);
    }
    if (showMidiOutputSelector)
    {
        // Never filled: the program plays no MIDI.
        m_midiOutputBox = std::make_unique<ComboBox>();
        addAndMakeVisible (*m_midiOutputBox);
        m_midiOutputBox->onChange = [this] { m_manager.setDefaultMidiOutputDevice (m_midiOutputBox->getText()); };
        m_midiOutputLabel = std::make_unique<Label> ("lm", "MIDI Output:");
        m_midiOutputLabel->attachToComponent (m_midiOutputBox.get(), true);
        applySkin (*m_midiOutputLabel);
        m_midiOutputBox->setVisible (false);
        m_midiOutputLabel->setVisible (false);
    }

    m_manager.addChangeListener (this);
    // Runs last because it reads the type box to find the type for the first panel.
    updateAllControls();
}

ListBox* AudioSettingsComponent::getMidiInputList() const
{
    // Null when the component was built without the MIDI input options.
    return m_midiInputList.get();
}

//==============================================================================
SimpleDeviceManagerInputLevelMeter::SimpleDeviceManagerInputLevelMeter (AudioDeviceManager& manager)
    : m_manager (manager), m_getter (manager.getInputLevelGetter())
{
    // Holding the manager's level getter is what keeps its input measurement switched on.
    startTimer (50);
}

SimpleDeviceManagerInputLevelMeter::~SimpleDeviceManagerInputLevelMeter()
{
    // The timer stops first, so that no callback runs while the meter goes away. Dropping the
    // getter then ends this meter's share in the input measurement.
    stopTimer();
    m_getter = nullptr;
}

void SimpleDeviceManagerInputLevelMeter::timerCallback()
{
    if (isShowing() && m_getter != nullptr)
    {
        const double level = m_getter->getCurrentLevel();
        // Runs every 50 ms, so changes of 0.005 or less are not worth a repaint.
        if (std::abs (level - m_level) > 0.005)
        {
            m_level = level;
            repaint();
        }
    }
    else
    {
        // While the meter is not showing, its level falls back to 0, so it does not come back with
        // an old reading.
        m_level = 0.0;
    }
}

void SimpleDeviceManagerInputLevelMeter::paint (Graphics& g)
{
    // The cube root lifts quiet levels so that they can be seen: 0.125 is drawn as 0.5 and 0.001
    // as 0.1. Zero is handled apart because it has no logarithm.
    const double shown = m_level > 0.0 ? std::exp (std::log (m_level) / 3.0) : 0.0;
    getLookAndFeel().drawLevelMeter (g, getWidth(), getHeight(), (float) shown);
}

AudioSettingsComponent::~AudioSettingsComponent()
{
    // Removed first, so that no change message reaches a component that is being taken apart.
    m_manager.removeChangeListener (this);
    // The panel's destructor still uses the manager and the device list to save the device state,
    // so both must outlive this component.
    m_settingsPanel.reset();
    if (m_deviceTypeLabel != nullptr)
        m_deviceTypeLabel->setLookAndFeel (nullptr);
}

String AudioSettingsComponent::getPairName (const String& first, const String& second)
{
    String common;
    // Looks for the longest common start, ignoring case, and tries the longest first. It begins
    // one character short of the whole first name, so the first name's last character is never
    // part of the common start.
    for (int length = first.length() - 1; length > 0; --length)
    {
        const auto head = first.substring (0, length);
        if (head.equalsIgnoreCase (second.substring (0, length)))
        {
            common = head;
            break;
        }
    }

    // Goes back to the last space, so that no word or number is cut in two. "Input 10" and "Input
    // 11" share "Input 1", which shrinks to "Input " and gives "Input 10 + 11".
    while (common.isNotEmpty() && ! CharacterFunctions::isWhitespace (common.getLastCharacter()))
        common = common.dropLastCharacters (1);

    // Without a common first word the second name stays whole: "Left" and "Right" become "Left +
    // Right".
    return first.trim() + " + " + second.substring (common.length()).trim();
}

void AudioSettingsComponent::setItemHeight (int height)
{
    m_itemHeight = height;
    // The inner panel reads the same height through getItemHeight, and the layout below runs its
    // resized too, so both parts change together.
    resized();
}

void AudioSettingsComponent::resized()
{
    const int w = getWidth();
    const int h = m_itemHeight;
    const int space = h / 4;
    // The controls use a column from 35% to 95% of the width, and the labels sit to its left. The
    // height of 3000 is only a supply to cut rows from, not the height of the component.
    Rectangle<int> r (roundToInt ((float) w * 0.35f), 15, roundToInt ((float) w * 0.6f), 3000);

    if (m_deviceTypeBox != nullptr)
    {
        m_deviceTypeBox->setBounds (r.removeFromTop (h));
        r.removeFromTop (space * 3);
    }

    if (m_settingsPanel != nullptr)
    {
        // The panel sets its own height from its contents in resized, so that has to run before
        // getHeight is read. It then gets the full width from x = 0, since it works out the same
        // 35% column itself.
        m_settingsPanel->resized();
        m_settingsPanel->setBounds (r.removeFromTop (m_settingsPanel->getHeight()).withX (0).withWidth (w));
        r.removeFromTop (space);
    }

    if (m_midiInputList != nullptr)
    {
        // At most eight item heights, or less when the space left above a final row is smaller.
        // getBestHeight still keeps two rows if that space is tiny or negative.
        m_midiInputList->setBounds (
            r.removeFromTop (m_midiInputList->getBestHeight (jmin (h * 8, getHeight() - r.getY() - space - h))));
        r.removeFromTop (space);
    }

    if (m_midiOutputBox != nullptr)
        m_midiOutputBox->setBounds (r.removeFromTop (h));
}

void AudioSettingsComponent::changeListenerCallback (ChangeBroadcaster*)
{
    updateAllControls();
}

void AudioSettingsComponent::deviceTypeChosen()
{
    // With nothing selected the id is 0 and the index -1, for which the array returns null and the
    // choice is ignored.
    auto* type = m_manager.getAvailableDeviceTypes()[m_deviceTypeBox->getSelectedId() - 1];
    if (type == nullptr)
        return;

    // The old panel is built on the old type and listens to the manager, so it goes before the
    // switch. Its destructor also saves the device state at this point.
    m_settingsPanel.reset();
    {
        // Lives only in this block, so it ends after the type has changed and before the controls
        // are built again.
        const AudioDeviceChange change (m_manager);
        m_manager.setCurrentAudioDeviceType (type->getTypeName(), true);
    }
    updateAllControls();
}

void AudioSettingsComponent::updateAllControls()
{
    // Setting the text also selects the matching item, which the lookup of the type below depends
    // on. Without dontSendNotification this would count as a choice by the user and run
    // deviceTypeChosen.
    if (m_deviceTypeBox != nullptr)
        m_deviceTypeBox->setText (m_manager.getCurrentAudioDeviceType(), dontSendNotification);

    // A panel serves one type only, so it is replaced just when the type differs. Otherwise it
    // stays, and refreshes itself through its own listener on the manager.
    if (m_settingsPanel == nullptr || m_settingsPanelType != m_manager.getCurrentAudioDeviceType())
    {
        m_settingsPanelType = m_manager.getCurrentAudioDeviceType();
        m_settingsPanel.reset();

        // If the current type is not in the box, the position is -1, the lookup gives null and no
        // panel is made.
        const int position = m_deviceTypeBox != nullptr ? m_deviceTypeBox->getSelectedId() - 1 : 0;
        if (auto* type = m_manager.getAvailableDeviceTypes()[position])
        {
            AudioDeviceSetupDetails details;
            details.manager = &m_manager;
            details.minNumInputChannels = m_minInputs;
            details.maxNumInputChannels = m_maxInputs;
            details.minNumOutputChannels = m_minOutputs;
            details.maxNumOutputChannels = m_maxOutputs;
            details.useStereoPairs = m_stereoPairs;

            m_settingsPanel = std::make_unique<AudioDeviceSettingsPanel> (*type, details, m_hideAdvanced, m_deviceList);
            // Added before its first update, because the panel's resized does nothing until it
            // finds this component among its parents.
            addAndMakeVisible (*m_settingsPanel);
            m_settingsPanel->updateAllControls();
        }
    }

    if (m_midiInputList != nullptr)
    {
        m_midiInputList->updateContent();
        m_midiInputList->repaint();
    }

    resized();
}

//==============================================================================
AudioDeviceSettingsPanel::AudioDeviceSettingsPanel (AudioIODeviceType& type, const AudioDeviceSetupDetails& setup,
                                                    bool hideAdvancedOptionsWithButton, CDeviceManager* deviceList)
    : m_type (type), m_setup (setup), m_deviceList (deviceList)
{
    if (hideAdvancedOptionsWithButton)
    {
        m_showAdvancedButton = std::make_unique<TextButton> ("Show advanced settings...");
        addAndMakeVisible (*m_showAdvancedButton);
        m_showAdvancedButton->addListener (this);
    }

    // JUCE needs a scan before a type can be asked for its device names, and updateAllControls
    // asks for them.
    m_type.scanForDevices();
    m_setup.manager->addChangeListener (this);
}

AudioDeviceSettingsPanel::~AudioDeviceSettingsPanel()
{
    // Closing the panel, or changing the device type, is the moment when the device state and the
    // settings are stored. The device list is optional.
    m_setup.manager->removeChangeListener (this);
    if (m_deviceList != nullptr)
        m_deviceList->saveDeviceState();
    CAppSettings::getInstance()->saveIfNeeded();

    // The children are destroyed after this body, so they let go of the shared look and feel here
    // while they are all still in place.
    for (auto* child : getChildren())
        child->setLookAndFeel (nullptr);
}

std::unique_ptr<Label> AudioDeviceSettingsPanel::makeLabel (const String& text, Component* attachTo, bool onLeft)
{
    auto label = std::make_unique<Label> (String(), text);
    // An attached label follows its control and joins the control's parent by itself. With a null
    // attachTo the caller has to add the label and place it.
    if (attachTo != nullptr)
        label->attachToComponent (attachTo, onLeft);
    applySkin (*label);
    return label;
}

int AudioDeviceSettingsPanel::getIndexOfOpenDevice (bool input) const
{
    // Gives -1 when no device is open or the open one does not belong to this type.
    return m_type.getIndexOfDevice (m_setup.manager->getCurrentAudioDevice(), input);
}

void AudioDeviceSettingsPanel::selectOpenDevice()
{
    if (m_outputDeviceBox != nullptr)
    {
        const int index = getIndexOfOpenDevice (false);
        // Index 2 selects id 3. An index of -1 becomes id 0, which clears the selection. No
        // notification is sent, as this only mirrors the open device and must not open it again.
        m_outputDeviceBox->setSelectedId (index + 1, dontSendNotification);
        if (m_testButton != nullptr)
            m_testButton->setEnabled (index >= 0);
    }

    if (m_inputDeviceBox != nullptr)
        m_inputDeviceBox->setSelectedId (getIndexOfOpenDevice (true) + 1, dontSendNotification);
}

void AudioDeviceSettingsPanel::updateAllControls()
{
    const bool separateInputs = m_type.hasSeparateInputsAndOutputs();

    // Device ids are the index plus 1, while "none" has the id -1, so that deviceBoxChanged can
    // tell it from a device by its sign. The box ends up on "none" until selectOpenDevice sets it.
    auto fill = [this] (ComboBox& box, bool input)
    {
        box.clear (dontSendNotification);
        const auto names = m_type.getDeviceNames (input);
        for (int i = 0; i < names.size(); ++i)
            box.addItem (names[i], i + 1);
        box.addItem ("<< none >>", -1);
        box.setSelectedId (-1, dontSendNotification);
    };

    // A type that has one list for both directions needs this box even when no outputs are wanted,
    // since it is then the only way to pick a device.
    if (m_setup.maxNumOutputChannels > 0 || ! separateInputs)
    {
        // Controls are made once and kept, while their items are filled in again at every update,
        // because the set of devices may have changed.
        if (m_outputDeviceBox == nullptr)
        {
            m_outputDeviceBox = std::make_unique<ComboBox>();
            m_outputDeviceBox->onChange = [this] { deviceBoxChanged (false); };
            addAndMakeVisible (*m_outputDeviceBox);
            m_outputDeviceLabel = makeLabel (separateInputs ? "Output:" : "Device:", m_outputDeviceBox.get());

            if (m_setup.maxNumOutputChannels > 0)
            {
                m_testButton = std::make_unique<TextButton> ("Test", "Plays a test tone");
                addChildComponent (*m_testButton);
                m_testButton->addListener (this);
            }
        }
        fill (*m_outputDeviceBox, false);
    }

    if (m_setup.maxNumInputChannels > 0 && separateInputs)
    {
        if (m_inputDeviceBox == nullptr)
        {
            m_inputDeviceBox = std::make_unique<ComboBox>();
            m_inputDeviceBox->onChange = [this] { deviceBoxChanged (true); };
            addAndMakeVisible (*m_inputDeviceBox);
            m_inputDeviceLabel = makeLabel ("Input:", m_inputDeviceBox.get());
            m_inputLevelMeter = std::make_unique<SimpleDeviceManagerInputLevelMeter> (*m_setup.manager);
            addAndMakeVisible (*m_inputLevelMeter);
            // Not showing, so the meter's timer holds its level at 0 and asks for no repaint.
            m_inputLevelMeter->setVisible (false);
        }
        fill (*m_inputDeviceBox, true);
    }

    // Has to follow the filling, which leaves both boxes on "none".
    selectOpenDevice();
    updateExclusiveModeButton();

    auto* device = m_setup.manager->getCurrentAudioDevice();

    // Reset is offered only for a device with its own control panel, where settings can change
    // outside this program. The button goes away again when another kind of device is opened.
    if (device != nullptr && device->hasControlPanel())
    {
        if (m_resetButton == nullptr)
        {
            m_resetButton = std::make_unique<TextButton> ("Reset device",
                                                          "Resets the audio interface - sometimes needed after "
                                                          "changing a device's properties in its custom control panel");
            addAndMakeVisible (*m_resetButton);
            m_resetButton->addListener (this);
            applySkin (*m_resetButton);
            m_resetButton->setColour (TextButton::textColourOffId, Colour (0xfff0f8ff));
            m_resetButton->setColour (TextButton::textColourOnId, Colour (0xfff0f8ff));
        }
    }
    else
    {
        m_resetButton.reset();
    }

    if (device != nullptr)
    {
        // One routine serves both directions. It takes the list and its label by reference, so it
        // can create or remove them in the panel's own members.
        auto updateList =
            [this, device] (std::unique_ptr<ChannelSelectorListBox>& list, std::unique_ptr<Label>& label, bool input)
        {
            const int minimum = input ? m_setup.minNumInputChannels : m_setup.minNumOutputChannels;
            const int maximum = input ? m_setup.maxNumInputChannels : m_setup.maxNumOutputChannels;
            const int count = (input ? device->getInputChannelNames() : device->getOutputChannelNames()).size();
            // If the minimum already takes every channel, there is nothing to choose and no list
            // is shown. A two-channel device with a minimum of 2 fails the test 2 < 2, while one
            // with eight channels gets a list.
            if (maximum > 0 && minimum < count)
            {
                if (list == nullptr)
                {
                    list = std::make_unique<ChannelSelectorListBox> (
                        m_setup, input ? ChannelSelectorListBox::inputs : ChannelSelectorListBox::outputs,
                        input ? "(no audio input channels found)" : "(no audio output channels found)");
                    addAndMakeVisible (*list);
                    label = makeLabel (input ? "Input channels:" : "Output channels:", nullptr);
                    label->setJustificationType (Justification::centredRight);
                    addAndMakeVisible (*label);
                }
                // Needed for a list that already existed, as the open device and its channel names
                // may be new.
                list->refresh();
            }
            else
            {
                label.reset();
                list.reset();
            }
        };

        updateList (m_outputChannels, m_outputChannelsLabel, false);
        updateList (m_inputChannels, m_inputChannelsLabel, true);
        updateBufferSizeComboBox (*device);
    }
    else
    {
        // Without a device there are no buffer sizes to offer.
        m_bufferSizeLabel.reset();
        m_bufferSizeHint.reset();
        m_bufferSizeBox.reset();
        // selectOpenDevice has just cleared the selection, as no device has an index; this puts
        // the box on the "none" entry instead of leaving it blank.
        if (m_outputDeviceBox != nullptr)
            m_outputDeviceBox->setSelectedId (-1, dontSendNotification);
        if (m_inputDeviceBox != nullptr)
            m_inputDeviceBox->setSelectedId (-1, dontSendNotification);
    }

    sendLookAndFeelChange();
    resized();

    int lowest = 0;
    for (auto* child : getChildren())
        lowest = jmax (lowest, child->getBottom());
    setSize (getWidth(), lowest + 4);
}

void AudioDeviceSettingsPanel::updateBufferSizeComboBox (AudioIODevice& device)
{
    if (m_bufferSizeBox != nullptr)
    {
        m_bufferSizeBox->onChange = nullptr;
        m_bufferSizeBox->clear (sendNotificationAsync);
    }
    else
    {
        m_bufferSizeBox = std::make_unique<ComboBox>();
        addAndMakeVisible (*m_bufferSizeBox);
        m_bufferSizeLabel = makeLabel ("Buffer size:", m_bufferSizeBox.get());
        m_bufferSizeHint = makeLabel ("Choose 1024 or 512 buffer size if available.", nullptr);
        addAndMakeVisible (*m_bufferSizeHint);
    }

    // The rate is used only to turn samples into milliseconds. A device that reports none is shown
    // as if at 48000 Hz, which also avoids a division by zero.
    double rate = device.getCurrentSampleRate();
    if (rate <= 0.0)
        rate = 48000.0;

    // The size itself serves as the item id, so no index has to be translated back. At 48000 Hz
    // the item 512 reads "512 samples (10.7 ms)".
    for (auto size : device.getAvailableBufferSizes())
        m_bufferSizeBox->addItem (String (size) + " samples (" + String ((double) size * 1000.0 / rate, 1) + " ms)",
                                  size);

    m_bufferSizeBox->setSelectedId (device.getCurrentBufferSizeSamples(), dontSendNotification);
    m_bufferSizeBox->onChange = [this] { bufferSizeChanged(); };
}

void AudioDeviceSettingsPanel::updateExclusiveModeButton()
{
    // The toggle exists only while a device is open. It is made again, with the stored setting,
    // when one opens.
    if (m_setup.manager->getCurrentAudioDevice() == nullptr)
    {
        m_exclusiveToggle.reset();
        return;
    }

    if (m_exclusiveToggle == nullptr)
    {
        // Kept for the layout and the stored setting; the device types here have no exclusive mode
        // to offer, so the layout hides it.
        m_exclusiveToggle = std::make_unique<ToggleButton> ("Exclusive Access");
        addAndMakeVisible (*m_exclusiveToggle);
        m_exclusiveToggle->addListener (this);
        applySkin (*m_exclusiveToggle);
        m_exclusiveToggle->setColour (ToggleButton::textColourId, Colour (0xfff0f8ff));
        m_exclusiveToggle->setTooltip ("Exclusive mode access on Device");
        m_exclusiveToggle->setToggleState (CAppSettings::getInstance()->getExclusiveMode(), dontSendNotification);
        // A new toggle has no bounds yet, so the panel is laid out again at once.
        resized();
    }
}

void AudioDeviceSettingsPanel::deviceBoxChanged (bool inputBoxChanged)
{
    // Starts from the current setup, so that fields not touched here, such as the buffer size,
    // keep their values.
    auto config = m_setup.manager->getAudioDeviceSetup();

    // The "none" entry has a negative id and turns into an empty name, which tells the manager to
    // use no device on that side.
    if (m_outputDeviceBox != nullptr)
        config.outputDeviceName = m_outputDeviceBox->getSelectedId() < 0 ? String() : m_outputDeviceBox->getText();
    if (m_inputDeviceBox != nullptr)
        config.inputDeviceName = m_inputDeviceBox->getSelectedId() < 0 ? String() : m_inputDeviceBox->getText();
    // With one box for both directions, the input has to name the same device as the output.
    if (! m_type.hasSeparateInputsAndOutputs())
        config.inputDeviceName = config.outputDeviceName;

    // Channel bits chosen for the old device may not suit the new one, so the side that changed
    // goes back to its default channels.
    if (inputBoxChanged)
        config.useDefaultInputChannels = true;
    else
        config.useDefaultOutputChannels = true;

    juce::String error;
    {
        // The block ends this object's life before the controls are read again and any error is
        // shown.
        const AudioDeviceChange change (*m_setup.manager);
        error = m_setup.manager->setAudioDeviceSetup (config, true);
    }
    // Shows what really opened, which may differ from the choice if opening failed. The error
    // comes last, when the controls are up to date.
    selectOpenDevice();
    updateExclusiveModeButton();
    resized();
    showDeviceError (error);
}

void AudioDeviceSettingsPanel::bufferSizeChanged()
{
    // Ids are buffer sizes, so 0 means that nothing is selected and must not be passed on as a
    // size.
    if (m_bufferSizeBox == nullptr || m_bufferSizeBox->getSelectedId() <= 0)
        return;

    auto config = m_setup.manager->getAudioDeviceSetup();
    config.bufferSize = m_bufferSizeBox->getSelectedId();
    juce::String error;
    {
        const AudioDeviceChange change (*m_setup.manager);
        error = m_setup.manager->setAudioDeviceSetup (config, true);
    }
    showDeviceError (error);
}

void AudioDeviceSettingsPanel::showDeviceError (const String& error)
{
    // An empty string means success. The box is asynchronous, so the caller does not wait for the
    // user.
    if (error.isNotEmpty())
        AlertWindow::showMessageBoxAsync (MessageBoxIconType::WarningIcon, "Error when trying to open audio device!",
                                          error);
}

void AudioDeviceSettingsPanel::buttonClicked (Button* button)
{
    // Several of these buttons may not exist, but a null pointer never matches the button that was
    // clicked.
    if (button == m_showAdvancedButton.get())
    {
        // The button's visibility is itself the state: resized shows the advanced controls once it
        // is hidden, and nothing here shows it again.
        m_showAdvancedButton->setVisible (false);
        resized();
    }
    else if (button == m_testButton.get())
    {
        m_setup.manager->playTestSound();
    }
    else if (button == m_resetButton.get())
    {
        // Declared before the close, so that it spans both closing and reopening. The restart uses
        // the setup the device had before.
        const AudioDeviceChange change (*m_setup.manager);
        m_setup.manager->closeAudioDevice();
        m_setup.manager->restartLastAudioDevice();
    }
    else if (button == m_exclusiveToggle.get())
    {
        auto* settings = CAppSettings::getInstance();
        settings->setExclusiveMode (! settings->getExclusiveMode());
    }
}

void AudioDeviceSettingsPanel::changeListenerCallback (ChangeBroadcaster*)
{
    updateAllControls();
}

void AudioDeviceSettingsPanel::resized()
{
    // The row height belongs to the outer component. Until the panel has been added to one, there
    // is nothing to lay out by.
    auto* outer = findParentComponentOfClass<AudioSettingsComponent>();
    if (outer == nullptr)
        return;

    const int w = getWidth();
    const int h = outer->getItemHeight();
    const int space = h / 4;
    // The same 35% and 60% split as in the outer component, so both sets of controls line up. This
    // starts at y = 0, so the bottom of the used space is also the height needed.
    Rectangle<int> r (roundToInt ((float) w * 0.35f), 0, roundToInt ((float) w * 0.6f), 3000);
    r.removeFromTop (space);

    if (m_outputDeviceBox != nullptr)
    {
        auto row = r.removeFromTop (h);
        // The button's width is set aside whether or not it is visible, which keeps the device box
        // the same width.
        if (m_testButton != nullptr)
        {
            m_testButton->changeWidthToFitText (h);
            m_testButton->setBounds (row.removeFromRight (m_testButton->getWidth()));
            row.removeFromRight (space);
        }
        row.removeFromRight (50);
        m_outputDeviceBox->setBounds (row);
        r.removeFromTop (space);
    }

    if (m_inputDeviceBox != nullptr)
    {
        auto row = r.removeFromTop (h);
        // Leaves out the same width as the output row, so both boxes end at the same x. Without a
        // test button a sixth of the row stands in for it.
        row.removeFromRight (m_testButton != nullptr ? m_testButton->getWidth() : row.getWidth() / 6);
        row.removeFromRight (space);
        row.removeFromRight (50);
        m_inputDeviceBox->setBounds (row);
        r.removeFromTop (space);
    }

    // Places one channel list and moves r down past it. A missing list takes no space, so what
    // follows moves up.
    auto placeList = [&] (ChannelSelectorListBox* list, Label* label)
    {
        if (list == nullptr)
            return;
        auto row = r.removeFromTop (list->getBestHeight (100));
        row.removeFromRight (100);
        list->setBounds (row);
        // These labels are not attached to their lists, so they are centred on them by hand. They
        // fill the space left of the column, from 0 to r.getX().
        if (label != nullptr)
            label->setBounds (0, list->getBounds().getCentreY() - h / 2, r.getX(), h);
        r.removeFromTop (space);
    };
    placeList (m_outputChannels.get(), m_outputChannelsLabel.get());
    placeList (m_inputChannels.get(), m_inputChannelsLabel.get());

    r.removeFromTop (space * 2);

    if (m_showAdvancedButton != nullptr)
    {
        // Takes no space from r, so it lies over the buffer size row. The two do not clash,
        // because that row is hidden as long as this button is visible.
        m_showAdvancedButton->setBounds (r.withHeight (h));
        m_showAdvancedButton->changeWidthToFitText();
    }
    // With no such button the advanced controls always show.
    const bool advancedVisible = m_showAdvancedButton == nullptr || ! m_showAdvancedButton->isVisible();

    if (m_bufferSizeBox != nullptr)
    {
        auto row = r.removeFromTop (h);
        row.removeFromRight (100);
        m_bufferSizeBox->setVisible (advancedVisible);
        m_bufferSizeBox->setBounds (row);
        if (m_bufferSizeHint != nullptr)
        {
            m_bufferSizeHint->setVisible (advancedVisible);
            // Takes its height even while hidden, so the panel does not change size when the
            // advanced controls appear.
            m_bufferSizeHint->setBounds (r.removeFromTop (h + space));
        }
    }

    r.removeFromTop (space);

    if (m_resetButton != nullptr || m_exclusiveToggle != nullptr)
    {
        // This row is for the reset button. The toggle takes a further row below it, and keeps
        // that height although it ends up hidden.
        auto buttons = r.removeFromTop (h);
        if (m_exclusiveToggle != nullptr)
        {
            m_exclusiveToggle->setVisible (advancedVisible);
            m_exclusiveToggle->changeWidthToFitText();
            m_exclusiveToggle->setBounds (r.removeFromTop (h).withWidth (m_exclusiveToggle->getWidth()));
            r.removeFromTop (space);
            m_exclusiveToggle->setVisible (false);
        }
        if (m_resetButton != nullptr)
        {
            m_resetButton->setVisible (advancedVisible);
            m_resetButton->changeWidthToFitText (h);
            m_resetButton->setBounds (buttons.removeFromLeft (m_resetButton->getWidth()));
            r.removeFromTop (space);
        }
    }

    // Sets the panel's height to the space used, which the outer component reads. A new height
    // makes JUCE call resized again, but the rows do not depend on the panel's height, so the next
    // pass gives the same value and it stops there.
    setSize (w, r.getY());
}

ListBox* AudioDeviceSettingsPanel::getOutputChannelList() const
{
    // Null when no device is open or there are no outputs to choose from. updateAllControls can
    // remove the list, so the pointer should not be kept across an update.
    return m_outputChannels.get();
}
