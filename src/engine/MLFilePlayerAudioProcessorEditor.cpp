/*
 * Shows the file player's current track, or the covers of the current playlist collection, with
 * arrow buttons to step through them. The editor hands its panel the player's parameter set, its
 * track list and the collection, and does so again when the current-file parameter or the playlist
 * manager reports a change. The playlist component chooses between two views: a track list gets
 * text labels, and a collection without one gets a row of five covers. In these views setData only
 * stores pointers, so updateViewFromParamSet must follow it before new data shows. The arrows
 * write the current-file parameter or move the manager's selection rather than redrawing a view.
 */
#include "engine/MLFilePlayerAudioProcessorEditor.h"

#include "core/DebugTrace.h"
#include "engine/CEngineServices.h"
#include "engine/CMirelFilePlayerAudioProcessor.h"

namespace
{
constexpr int kCurrentFile = CMirelFilePlayerAudioProcessor::kCurrentFile;

// Falls back to 0 for a null set, a missing parameter and the value -1, so the views start at the
// first track. Other values pass unchecked, which is why callers compare the result with the track
// count or test the track for null.
int currentIndex (CParamSet* set)
{
    if (set == nullptr || set->getParam (kCurrentFile) == nullptr)
        return 0;
    const int index = (int) set->getParam (kCurrentFile)->getValue();
    return index == -1 ? 0 : index;
}

// Null both when there is no playlist manager and when the manager has no current collection;
// callers pass it on as it is.
CPlaylistCollectionView* currentCollection()
{
    auto* manager = CEngineServices::getPlaylistManager();
    return manager != nullptr ? manager->getCurrentCollection() : nullptr;
}
} // namespace

//==============================================================================
juce::Image FilePlayerImages::defaultArtwork()
{
    // A software image keeps its pixels in ordinary memory. The ring is 96 wide from 48 and the
    // dot 16 wide from 88, so both are centred on 96, the middle of the 192 square.
    juce::Image image (juce::Image::ARGB, 192, 192, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (juce::Colour (0xff2a2d33));
    g.setColour (juce::Colour (0xff5c6370));
    g.drawEllipse (48.0f, 48.0f, 96.0f, 96.0f, 6.0f);
    g.fillEllipse (88.0f, 88.0f, 16.0f, 16.0f);
    return image;
}

static juce::Image arrowImage (bool pointsLeft)
{
    // The two triangles mirror each other across the image width: x = 200 on one side becomes 223
    // - 200 = 23 on the other.
    juce::Image image (juce::Image::ARGB, 223, 458, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    juce::Path arrow;
    if (pointsLeft)
        arrow.addTriangle (200.0f, 20.0f, 200.0f, 438.0f, 23.0f, 229.0f);
    else
        arrow.addTriangle (23.0f, 20.0f, 23.0f, 438.0f, 200.0f, 229.0f);
    g.setColour (juce::Colour (0xffc8ccd4));
    g.fillPath (arrow);
    return image;
}

juce::Image FilePlayerImages::leftArrow()
{
    return arrowImage (true);
}

juce::Image FilePlayerImages::rightArrow()
{
    return arrowImage (false);
}

//==============================================================================
juce::Value MLFilePlayerPanelComponent2::sPanelNullValue;

MLFilePlayerPanelComponent2::MLFilePlayerPanelComponent2()
{
    // The viewport must exist before setSize, which calls resized() at once, and resized() uses it
    // without a test.
    m_viewport = std::make_unique<juce::Viewport> ("new viewport");
    m_viewport->setScrollBarsShown (false, false);
    addAndMakeVisible (m_viewport.get());
    // 41 ms gives about 24 callbacks a second.
    startTimer (41);
    setSize (1024, 600);
    setSize (1200, 800);
}

MLFilePlayerPanelComponent2::~MLFilePlayerPanelComponent2()
{
    // Stopped before the members go, so no timer callback can reach a panel that is partly
    // destroyed.
    stopTimer();
}

// Takes no ownership and redraws nothing. The track list may be null, as it is when the editor
// reports a change of collection.
void MLFilePlayerPanelComponent2::setData (MLFilePlayerAudioProcessorEditor* editor, CParamSet* paramSet,
                                           CTrackList* trackList, CPlaylistCollectionView* collection)
{
    m_editor = editor;
    m_paramSet = paramSet;
    m_trackList = trackList;
    m_collection = collection;
}

// Play state is changed through the parameter, not by a call on the player; without a set or that
// parameter the call does nothing.
void MLFilePlayerPanelComponent2::setPlayState (int value)
{
    if (m_paramSet != nullptr)
        if (auto* state = m_paramSet->getParam (CMirelFilePlayerAudioProcessor::kPlayState))
            state->setValue (value);
}

void MLFilePlayerPanelComponent2::resized()
{
    m_viewport->setBounds (0, 0, 1024, 600);
    // These bounds replace the ones set just above, so the viewport ends up filling the panel
    // whatever its size.
    m_viewport->setBounds (getLocalBounds());
    debugTrace ("Setting File Player Component size w=%d, h=%d", m_viewport->getWidth(), m_viewport->getHeight());
}

//==============================================================================
MLFilePlayerAudioProcessorEditor::MLFilePlayerAudioProcessorEditor (CMirelFilePlayerAudioProcessor* player)
    : CMirelProcessorEditor (player), m_player (player)
{
    if (auto* set = player->getParamSet())
        set->setEditor (this);
    // The panel does not exist yet; this is harmless only because resized() does not touch it.
    setSize (832, 480);
    m_panel = std::make_unique<MLFilePlayerPanelComponent2>();
    addAndMakeVisible (m_panel.get());
    // Overrides the 1200 x 800 the panel gave itself: it becomes 832 x 480, the editor's size.
    m_panel->setBounds (getLocalBounds());
    m_panel->setData (this, player->getParamSet(), &player->getTrackList(), currentCollection());
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->getChangeBroadcaster().addChangeListener (this);
    player->addChangeListener (this);
    m_initialised = 1;
}

MLFilePlayerAudioProcessorEditor::~MLFilePlayerAudioProcessorEditor()
{
    // The manager is asked for again rather than remembered, since it can be null by now.
    if (auto* manager = CEngineServices::getPlaylistManager())
        manager->getChangeBroadcaster().removeChangeListener (this);
    // The player is used here without a test, so it must outlive its editor.
    m_player->removeChangeListener (this);
    // The panel holds a pointer to this editor, so it goes while the editor is still whole.
    m_panel.reset();
}

void MLFilePlayerAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e2126));
    g.drawText ({}, getLocalBounds(), juce::Justification::centred);
}

void MLFilePlayerAudioProcessorEditor::resized() {}

// Resizes the panel only; the editor keeps its own size, and its empty resized() does not move the
// panel.
void MLFilePlayerAudioProcessorEditor::setEditorSize (int width, int height)
{
    if (m_panel != nullptr)
        m_panel->setBounds (0, 0, width, height);
}

void MLFilePlayerAudioProcessorEditor::parameterChanged (int id, juce::Value&)
{
    if (id != kCurrentFile || m_panel == nullptr)
        return;
    // The collection is fetched anew because the manager's choice may have changed since the panel
    // last received it.
    m_panel->setData (this, m_player->getParamSet(), &m_player->getTrackList(), currentCollection());
    m_panel->refresh();
}

bool MLFilePlayerAudioProcessorEditor::createPanel (int panelMode)
{
    juce::ignoreUnused (panelMode);
    return true;
}

void MLFilePlayerAudioProcessorEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    auto* manager = CEngineServices::getPlaylistManager();
    // The editor listens to the player as well, so the source is compared to let only the playlist
    // manager's changes through.
    if (manager == nullptr || source != &manager->getChangeBroadcaster() || m_panel == nullptr)
        return;
    // The null track list matters: the playlist views test the track list first and turn to the
    // collection only without one.
    if (auto* collection = manager->getCurrentCollection())
        m_panel->setData (this, m_player->getParamSet(), nullptr, collection);
}

//==============================================================================
MLFilePlayerTrackDetailComponent::MLFilePlayerTrackDetailComponent()
{
    m_artwork = FilePlayerImages::defaultArtwork();
    int y = 40;
    // Rows 24 high at steps of 32 give y = 40, 72 and 104. They start at x = 272, clear of the
    // artwork, which ends at 36 + 168 = 204.
    for (auto* label : { &m_title, &m_album, &m_artist })
    {
        label->setFont (juce::Font ("Helvetica Neue", 18.0f, juce::Font::plain));
        label->setEditable (false, false, false);
        label->setBounds (272, y, 360, 24);
        label->setText ({}, juce::dontSendNotification);
        addAndMakeVisible (label);
        y += 32;
    }
    setSize (600, 200);
}

void MLFilePlayerTrackDetailComponent::setData (CParamSet* paramSet, CTrackList* trackList,
                                                CPlaylistCollectionView* collection)
{
    m_paramSet = paramSet;
    m_trackList = trackList;
    m_collection = collection;
}

// When the set, the list or the track at the index is missing, the labels keep their previous
// text.
void MLFilePlayerTrackDetailComponent::updateViewFromParamSet()
{
    if (m_paramSet == nullptr || m_trackList == nullptr)
        return;
    const int index = currentIndex (m_paramSet);
    auto* track = m_trackList->getTrack (index);
    if (track == nullptr)
        return;
    m_title.setText (track->getTitle(), juce::dontSendNotification);
    m_album.setText (track->getAlbum(), juce::dontSendNotification);
    m_artist.setText (track->getArtist(), juce::dontSendNotification);
    debugTrace (
        "CFilePlayerPlaylistComponent::updateViewFromParamSet TrackList = %s, title = %s, album = %s, CURRENT = %d",
        m_trackList->getName().toRawUTF8(), track->getTitle().toRawUTF8(), track->getAlbum().toRawUTF8(), index);
}

void MLFilePlayerTrackDetailComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff1e2126));
    g.drawImage (m_artwork, juce::Rectangle<float> (36.0f, 12.0f, 168.0f, 168.0f));
}

//==============================================================================
MLFilePlayerTrackAlbumComponent::MLFilePlayerTrackAlbumComponent()
{
    for (auto& button : m_artworkButtons)
    {
        button = std::make_unique<juce::ImageButton> ("new button");
        button->addListener (this);
        addAndMakeVisible (button.get());
    }
    auto makeArrow = [this] (const juce::Image& image)
    {
        auto button = std::make_unique<juce::ImageButton> ("new button");
        // One image serves the normal, hover and pressed states, and the transparent overlays
        // leave it untinted. It scales with the button, keeping its proportions, while the
        // button's size stays with resized().
        button->setImages (false, true, true, image, 1.0f, {}, image, 1.0f, {}, image, 1.0f, {});
        button->addListener (this);
        addAndMakeVisible (button.get());
        return button;
    };
    m_leftArrow = makeArrow (FilePlayerImages::leftArrow());
    m_rightArrow = makeArrow (FilePlayerImages::rightArrow());
    // Comes last because it triggers resized(), which dereferences all five artwork buttons and
    // both arrows.
    setSize (600, 200);
}

MLFilePlayerTrackAlbumComponent::~MLFilePlayerTrackAlbumComponent()
{
    for (auto& button : m_artworkButtons)
        button->removeListener (this);
    m_leftArrow->removeListener (this);
    m_rightArrow->removeListener (this);
}

void MLFilePlayerTrackAlbumComponent::setData (CParamSet* paramSet, CTrackList* trackList,
                                               CPlaylistCollectionView* collection)
{
    m_paramSet = paramSet;
    m_trackList = trackList;
    m_collection = collection;
}

void MLFilePlayerTrackAlbumComponent::resized()
{
    // The middle slot is centred and the others are placed outwards from it, so slot 3 must be set
    // before 4 and slot 1 before 0. At width 600, centreX is 225: slot 2 spans 225 to 375, slot 3
    // starts at 395 and slot 1 at 130.
    const int centreX = (getWidth() - 150) / 2;
    m_artworkButtons[2]->setBounds (centreX, 16, 150, 150);
    m_artworkButtons[3]->setBounds (centreX + 150 + 20, 48, 75, 75);
    m_artworkButtons[4]->setBounds (m_artworkButtons[3]->getRight() + 20, 48, 75, 75);
    m_artworkButtons[1]->setBounds (centreX - 20 - 75, 48, 75, 75);
    m_artworkButtons[0]->setBounds (m_artworkButtons[1]->getX() - 20 - 75, 48, 75, 75);
    m_leftArrow->setBounds (3, 48, 36, 75);
    m_rightArrow->setBounds (getWidth() - 10 - 36, 48, 36, 75);
}

void MLFilePlayerTrackAlbumComponent::updateViewFromParamSet()
{
    if (m_trackList != nullptr)
    {
        const int index = currentIndex (m_paramSet);
        // An index past the last track, such as 3 in a list of 3, leaves the view as it was.
        if (index < m_trackList->getNumTracks())
            show (index);
    }
    else if (m_collection != nullptr)
    {
        show (0);
    }
}

// Needs a collection and an entry of 0 or more. Child collections come first, and track lists use
// the same unshifted index: with 2 child collections and 5 track lists, entry 1 is a child
// collection and entry 2 is track list 2. An entry beyond both has no item and gets the default
// artwork.
juce::Image MLFilePlayerTrackAlbumComponent::loadArtwork (int entry) const
{
    CPlaylistItem* item = nullptr;
    if (m_collection->getNumChildCollections() > entry)
        item = m_collection->getChildCollection (entry);
    else if (m_collection->getNumTrackLists() > entry)
        item = m_collection->getTrackList (entry);
    const juce::String location = item != nullptr ? item->getLocalThumbImageFile() : juce::String();

    juce::Image image;
    if (location.isEmpty())
        image = FilePlayerImages::defaultArtwork();
    else if (juce::URL::isProbablyAWebsiteURL (location) || location.startsWithIgnoreCase ("http"))
    {
        debugTrace ("Album Artwork = %s", location.toRawUTF8());
        if (auto stream = juce::URL (location).createInputStream (
                juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)))
        {
            const auto length = stream->getTotalLength();
            // A stream of unknown length reports -1 and is skipped like an empty one, which leaves
            // the image null.
            if (length > 0)
            {
                juce::MemoryBlock bytes;
                stream->readIntoMemoryBlock (bytes, (ssize_t) length);
                image = juce::ImageFileFormat::loadFrom (bytes.getData(), bytes.getSize());
            }
        }
    }
    else
    {
        image = juce::ImageFileFormat::loadFrom (juce::File (location));
    }
    // A failed load is returned as a null image, so its slot stays blank; the default artwork
    // stands in only for an empty location.
    if (image.isValid())
        image = image.rescaled (164, 164, juce::Graphics::mediumResamplingQuality);
    return image;
}

void MLFilePlayerTrackAlbumComponent::show (int index)
{
    for (auto& image : m_images)
        image = {};
    // -1 marks a slot with no entry.
    m_slotEntries.fill (-1);
    if (m_trackList == nullptr && m_collection != nullptr)
    {
        const int c = index;
        // Keeps the chosen entry in slot 2, the middle. Index 0 starts at slot 2 with entry 0,
        // leaving slots 0 and 1 blank; index 1 starts at slot 1; index 3 fills slots 0 to 4 with
        // entries 1 to 5.
        const int firstSlot = c >= 2 ? 0 : 2 - c;
        const int firstEntry = c >= 2 ? c - 2 : 0;
        for (int slot = firstSlot, entry = firstEntry; slot < 5; ++slot, ++entry)
        {
            m_slotEntries[(size_t) slot] = entry;
            m_images[(size_t) slot] = loadArtwork (entry);
        }
    }
    for (int slot = 0; slot < 5; ++slot)
    {
        const auto& image = m_images[(size_t) slot];
        m_artworkButtons[(size_t) slot]->setImages (false, true, true, image, 1.0f, {}, image, 1.0f, {}, image, 1.0f,
                                                    {});
    }
    repaint();
}

void MLFilePlayerTrackAlbumComponent::selectPrevious()
{
    // Without a parameter set nothing moves, not even a collection, although that branch does not
    // use the set.
    if (m_paramSet == nullptr)
        return;
    if (m_trackList != nullptr)
    {
        auto* current = m_paramSet->getParam (kCurrentFile);
        const int index = (int) current->getValue();
        // Stops at the first track instead of wrapping round. The raw value is read here, so -1
        // also stays put.
        if (index >= 1)
        {
            debugTrace ("Left setting curSel = %d", index - 1);
            current->setValue (index - 1);
        }
    }
    else if (m_collection != nullptr)
    {
        if (auto* manager = CEngineServices::getPlaylistManager())
        {
            // A current collection takes precedence; the current track list moves only when there
            // is none.
            if (manager->getCurrentCollection() != nullptr)
                manager->selectPreviousCollection();
            else if (manager->hasCurrentTrackList())
                manager->selectPreviousTrackList();
        }
    }
}

void MLFilePlayerTrackAlbumComponent::selectNext()
{
    if (m_paramSet == nullptr)
        return;
    if (m_trackList != nullptr)
    {
        auto* current = m_paramSet->getParam (kCurrentFile);
        const int index = (int) current->getValue();
        // Stops at the last track: with 3 tracks, index 1 moves to 2, and at 2 the test 2 < 2
        // fails. From -1 it moves to 0.
        if (index < m_trackList->getNumTracks() - 1)
        {
            debugTrace ("Right setting curSel = %d", index + 1);
            current->setValue (index + 1);
        }
    }
    else if (m_collection != nullptr)
    {
        if (auto* manager = CEngineServices::getPlaylistManager())
        {
            if (manager->getCurrentCollection() != nullptr)
                manager->selectNextCollection();
            else if (manager->hasCurrentTrackList())
                manager->selectNextTrackList();
        }
    }
}

void MLFilePlayerTrackAlbumComponent::buttonClicked (juce::Button* button)
{
    // The buttons share one name, so the sender is recognised by its address.
    if (button == m_leftArrow.get())
        selectPrevious();
    else if (button == m_rightArrow.get())
        selectNext();
}

//==============================================================================
CFilePlayerPlaylistComponent::CFilePlayerPlaylistComponent()
{
    m_viewport = std::make_unique<juce::Viewport> ("new viewport");
    m_viewport->setScrollBarsShown (false, false);
    m_viewport->setScrollBarThickness (12);
    addAndMakeVisible (m_viewport.get());
    setSize (720, 600);
}

CFilePlayerPlaylistComponent::~CFilePlayerPlaylistComponent()
{
    // The viewport lets go of the view before the members holding it are destroyed.
    m_viewport->setViewedComponent (nullptr, false);
}

void CFilePlayerPlaylistComponent::setData (CParamSet* paramSet, CTrackList* trackList,
                                            CPlaylistCollectionView* collection)
{
    m_paramSet = paramSet;
    m_trackList = trackList;
    m_collection = collection;
}

// Keeps at most one of the two views alive and reuses it while the kind of data stays the same.
// With neither a track list nor a collection, the view already there remains and is only laid out
// again.
void CFilePlayerPlaylistComponent::updateViewFromParamSet()
{
    if (m_paramSet == nullptr)
        return;
    if (m_trackList != nullptr)
    {
        if (currentIndex (m_paramSet) < m_trackList->getNumTracks())
        {
            if (m_album != nullptr)
            {
                // Detached first, so the viewport never holds a deleted view.
                m_viewport->setViewedComponent (nullptr, false);
                m_album.reset();
            }
            if (m_detail == nullptr)
            {
                m_detail = std::make_unique<MLFilePlayerTrackDetailComponent>();
                // False leaves ownership with the unique_ptr; otherwise the viewport would delete
                // the view a second time.
                m_viewport->setViewedComponent (m_detail.get(), false);
            }
            m_detail->setData (m_paramSet, m_trackList, m_collection);
            m_detail->updateViewFromParamSet();
        }
    }
    else if (m_collection != nullptr)
    {
        if (m_detail != nullptr)
        {
            m_viewport->setViewedComponent (nullptr, false);
            m_detail.reset();
        }
        if (m_album == nullptr)
        {
            m_album = std::make_unique<MLFilePlayerTrackAlbumComponent>();
            m_viewport->setViewedComponent (m_album.get(), false);
        }
        m_album->setData (m_paramSet, m_trackList, m_collection);
        m_album->updateViewFromParamSet();
    }
    m_viewport->setBounds (0, 0, 720, 184);
    // At the initial width of 720 this gives 720 - 232 = 488, with the height staying 184.
    m_viewport->setSize (getWidth() - 232, m_viewport->getHeight());
    // A new view starts at 600 x 200; matching it to the viewport, whichever view is in, leaves
    // nothing to scroll.
    if (auto* viewed = m_viewport->getViewedComponent())
        viewed->setSize (m_viewport->getWidth(), m_viewport->getHeight());
}
