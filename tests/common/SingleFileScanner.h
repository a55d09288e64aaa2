#pragma once

#include "core/CMetadataSet.h"
#include "library/LibraryServices.h"

#include <functional>
#include <utility>
#include <vector>

namespace harbell::test
{
/** A library file scanner that reads only the one file it is given, and only when it exists: its
    metadata set holds the path ("URL") and the pairs that tagsOf gives for the file; when tagsOf
    gives none, the file counts as unreadable and nothing is read. */
class SingleFileScanner : public CLibraryFileScanner
{
public:
    using Tags = std::vector<std::pair<juce::String, juce::String>>;
    using TagReader = std::function<Tags (const juce::File&)>;

    explicit SingleFileScanner (TagReader tagsOf, int* scans = nullptr) : m_tagsOf (std::move (tagsOf)), m_scans (scans)
    {
    }
    ~SingleFileScanner() override { clearFileList(); }

    /** Every file it is given: its name without extension as the title. */
    static Tags titleFromName (const juce::File& file) { return { { "Title", file.getFileNameWithoutExtension() } }; }

    bool openSkipFile (const juce::StringArray&, const juce::StringArray&, const juce::String&) override
    {
        clearFileList();
        return true;
    }
    void setBatchSize (int) override {}
    void setSingleFile (const juce::String& path) override { m_file = path; }
    void scanNextBatch (juce::Thread*) override
    {
        if (m_scans != nullptr)
            ++*m_scans;
        const juce::File file (m_file);
        if (! file.existsAsFile())
            return;
        const auto tags = m_tagsOf (file);
        if (tags.empty())
            return;
        auto* set = new CMetadataSet();
        set->m_pairs.push_back (new CNameValuePair ("URL", m_file));
        for (const auto& [name, value] : tags)
            set->m_pairs.push_back (new CNameValuePair (name, value));
        m_results.push_back (set);
    }
    const std::vector<CMetadataSet*>& getResults() const override { return m_results; }
    void clearFileList() override
    {
        for (auto* set : m_results)
            delete set;
        m_results.clear();
    }
    int getNumFilesFound() const override { return 1; }
    int getNumFilesRead() const override { return (int) m_results.size(); }
    float getScanProgress() const override { return 100; }
    int getBatchPosition() const override { return 0; }
    bool hasMoreFiles() const override { return false; }
    bool isScanning() const override { return false; }
    void stopScan() override {}

private:
    TagReader m_tagsOf;
    int* m_scans;
    juce::String m_file;
    std::vector<CMetadataSet*> m_results;
};
} // namespace harbell::test
