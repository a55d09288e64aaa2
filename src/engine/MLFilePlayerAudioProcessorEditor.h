#pragma once

#include "core/CMirelProcessorEditor.h"
#include "core/CParamSet.h"
#include "core/CTrackList.h"

class CMirelFilePlayerAudioProcessor;
class CPlaylistCollectionView;
class MLFilePlayerAudioProcessorEditor;

/** The file player's (empty) panel: it is told of the player's parameters, its track list and
    the library's current collection, but shows no controls; the playback interface is the page. */
class MLFilePlayerPanelComponent2 : public juce::Component, public juce::Timer
{
public:
    MLFilePlayerPanelComponent2();
    ~MLFilePlayerPanelComponent2() override;

    void setData (MLFilePlayerAudioProcessorEditor* editor, CParamSet* paramSet, CTrackList* trackList,
                  CPlaylistCollectionView* collection);
    void refresh() {}
    /** Writes "Play State" of the stored set. */
    void setPlayState (int value);

    void paint (juce::Graphics&) override {}
    void resized() override;
    void timerCallback() override {}

    /** The value the panel hands out for a control it does not have: holds nothing, shared by
        every panel of this class and by no other class. */
    static juce::Value sPanelNullValue;

    MLFilePlayerAudioProcessorEditor* m_editor = nullptr;
    CParamSet* m_paramSet = nullptr;
    CTrackList* m_trackList = nullptr;
    CPlaylistCollectionView* m_collection = nullptr;
    std::unique_ptr<juce::Viewport> m_viewport;
};

/** The editor the file player hands out: a frame around its panel. */
class MLFilePlayerAudioProcessorEditor : public CMirelProcessorEditor, public juce::ChangeBroadcaster
{
public:
    explicit MLFilePlayerAudioProcessorEditor (CMirelFilePlayerAudioProcessor* player);
    ~MLFilePlayerAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void setEditorSize (int width, int height) override;
    void parameterChanged (int id, juce::Value& value) override;
    bool createPanel (int panelMode) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    MLFilePlayerPanelComponent2* getPanel() const { return m_panel.get(); }
    int getInitialised() const { return m_initialised; }

private:
    CMirelFilePlayerAudioProcessor* m_player;
    std::unique_ptr<MLFilePlayerPanelComponent2> m_panel;
    int m_initialised = 0;
};

/** The title, album and artist of the current track. */
class MLFilePlayerTrackDetailComponent : public juce::Component
{
public:
    MLFilePlayerTrackDetailComponent();
    void setData (CParamSet* paramSet, CTrackList* trackList, CPlaylistCollectionView* collection);
    void updateViewFromParamSet();
    void paint (juce::Graphics& g) override;

    CTrackList* m_trackList = nullptr;
    CPlaylistCollectionView* m_collection = nullptr;
    CParamSet* m_paramSet = nullptr;
    juce::Image m_artwork;
    juce::Label m_title{ "new label", "Title" };
    juce::Label m_album{ "new label", "Album" };
    juce::Label m_artist{ "new label", "Artist" };
};

/** A strip of five artworks with arrows that step through tracks or library items. */
class MLFilePlayerTrackAlbumComponent : public juce::Component, public juce::Button::Listener
{
public:
    MLFilePlayerTrackAlbumComponent();
    ~MLFilePlayerTrackAlbumComponent() override;
    void setData (CParamSet* paramSet, CTrackList* trackList, CPlaylistCollectionView* collection);
    void updateViewFromParamSet();
    void show (int index);
    void selectPrevious();
    void selectNext();
    void resized() override;
    void buttonClicked (juce::Button* button) override;

    const juce::Image& getSlotImage (int slot) const { return m_images[(size_t) slot]; }
    /** The slot of the collection entry shown there, -1 for an empty slot. */
    int getSlotEntry (int slot) const { return m_slotEntries[(size_t) slot]; }

    CTrackList* m_trackList = nullptr;
    CPlaylistCollectionView* m_collection = nullptr;
    CParamSet* m_paramSet = nullptr;
    std::array<juce::Image, 5> m_images;
    std::array<int, 5> m_slotEntries{ { -1, -1, -1, -1, -1 } };
    std::array<std::unique_ptr<juce::ImageButton>, 5> m_artworkButtons;
    std::unique_ptr<juce::ImageButton> m_leftArrow, m_rightArrow;

private:
    juce::Image loadArtwork (int entry) const;
};

/** Shows the detail panel while there is a track list, else the album strip of the collection.
    Nothing in the program creates it. */
class CFilePlayerPlaylistComponent : public juce::Component,
                                     public juce::ChangeListener,
                                     public juce::DragAndDropContainer
{
public:
    CFilePlayerPlaylistComponent();
    ~CFilePlayerPlaylistComponent() override;
    void setData (CParamSet* paramSet, CTrackList* trackList, CPlaylistCollectionView* collection);
    void updateViewFromParamSet();
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    void paint (juce::Graphics&) override {}
    bool shouldDropFilesWhenDraggedExternally (const juce::DragAndDropTarget::SourceDetails&, juce::StringArray&,
                                               bool&) override
    {
        return false;
    }

    std::unique_ptr<MLFilePlayerTrackDetailComponent> m_detail;
    std::unique_ptr<MLFilePlayerTrackAlbumComponent> m_album;
    CTrackList* m_trackList = nullptr;
    CPlaylistCollectionView* m_collection = nullptr;
    CParamSet* m_paramSet = nullptr;
    std::unique_ptr<juce::Viewport> m_viewport;
};

/** The images the panels show when they have none of their own: a plain square artwork and two
    arrows, drawn here rather than shipped as files. */
namespace FilePlayerImages
{
juce::Image defaultArtwork();
juce::Image leftArrow();
juce::Image rightArrow();
} // namespace FilePlayerImages
