// Saves a generated library over and over until it is killed; the cache test kills it mid-save.
#include "LibraryTestSupport.h"

#include <iostream>

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int numTracks = argc > 1 ? std::atoi (argv[1]) : 10000;
    VLXPlaylistManager manager;
    libtest::buildLocalMusic (manager, numTracks, 10, 5);
    for (;;)
    {
        manager.m_libraryModified = 1;
        manager.saveLibraryNow ("all", false);
        std::cout << "saved" << std::endl;
    }
}
