// libFuzzer target: the purchases service's replies (the user, token and user-info replies, the
// purchase list, the download-queue items) and the download queue file. The same input is read
// as a reply and as a queue file. What the readers keep must be usable as it stands: ids are the
// digits the reply gave, file names from the server stay inside the download folder, a queue
// file read back holds no run in progress, and a queue file written once is written the same
// after it is read again.
//
// The readers trace every reply property to standard error and the purchase list to standard
// output; a long run is quieter with -close_fd_mask=3.
#include "FuzzSupport.h"

#include "tavo/CDownloadManager.h"
#include "tavo/CTavoUser.h"
#include "tavo/TavoService.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
std::string utf16WithBom (const std::string& ascii)
{
    std::string bytes = "\xff\xfe";
    for (char c : ascii)
    {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

std::vector<std::string> seeds()
{
    const std::string queueFile =
        "<DownloadManager><XmlVersion>1</XmlVersion><User>ann &amp; co</User>"
        "<DownloadInstance><m_mediaId>sku1</m_mediaId><m_state>4</m_state><m_percentTotalCompleted>100"
        "</m_percentTotalCompleted><m_percentCurrentCompleted>100</m_percentCurrentCompleted>"
        "<m_outputLocation>/tmp/dl</m_outputLocation><m_localLocation>/tmp/dl/Album</m_localLocation>"
        "<DownloadItem><m_mediaId>sku1</m_mediaId><m_link>http://127.0.0.1/1?a=1&amp;b=2</m_link>"
        "<m_name>One</m_name><m_filename>01 One.flac</m_filename><m_localLocation>/tmp/dl/Album</m_localLocation>"
        "<m_state>4</m_state><m_percentComplete>100</m_percentComplete><m_md5>0123abcd</m_md5></DownloadItem>"
        "<DownloadItem><m_mediaId>sku1</m_mediaId><m_link>http://h/2</m_link><m_name>Two &#x1;</m_name>"
        "<m_filename></m_filename><m_state>3</m_state><m_percentComplete>40</m_percentComplete></DownloadItem>"
        "</DownloadInstance>"
        "<DownloadInstance><m_mediaId>sku2</m_mediaId><m_state>2</m_state><m_outputLocation>/tmp/dl"
        "</m_outputLocation></DownloadInstance></DownloadManager>";
    return {
        R"({"Response":{"tokenValue":"TOKEN","qzCustomerAuth":{"uid":"4711"},"userID":"0012"},"status":"ok"})",
        R"({"Response":{"uid":2,"userID":99999999999999999999,"tokenValue":true},"x":null})",
        R"({"Response":{"passes":[{"artistName":"A","containerID":12,"skuId":"12x","canPlay":true,)"
        R"("performanceDate":"1999","minutesLeft":-3,"status":"1e3"},7,null,{"skuId":[1,2]}]}})",
        R"({"items":[{"title":"One","filename":"../../etc/passwd","md5":"ab","url":"http://h/1","doItunes":1},)"
        R"({"filename":"a\\b\\c.flac"},{"filename":"\u0001x"},{"filename":".."},"str",{"filename":"ok.flac"}],)"
        R"("Response":{"items":[]}})",
        queueFile,
        utf16WithBom (queueFile),
    };
}

/** The reply's own digits for an id, without leading zeros; empty when it holds anything else. */
std::string digitsOf (const juce::String& text)
{
    std::string digits = text.toStdString();
    if (digits.empty() || digits.find_first_not_of ("0123456789") != std::string::npos)
        return {};
    digits.erase (0, std::min (digits.find_first_not_of ('0'), digits.size() - 1));
    return digits;
}

void checkIds (const juce::String& reply)
{
    for (const char* key : { "userID", "uid" })
    {
        const auto text = parseTavoResponse (reply, key);
        const auto id = parseTavoId (text);
        harbell::fuzz::check (id >= 0, "an id is never negative", text.toStdString());
        if (id > 0)
            harbell::fuzz::check (std::to_string (id) == digitsOf (text), "an id is the reply's own digits",
                                  text.toStdString(), std::to_string (id));
    }
}

size_t arrayLength (const juce::var& value)
{
    return value.isArray() ? (size_t) value.getArray()->size() : 0;
}

void checkStashAndQueueItems (const juce::var& parsed)
{
    CTavoUser user;
    const bool stashOk = user.parseStash (parsed);
    harbell::fuzz::check (parsed.getDynamicObject() != nullptr || (! stashOk && user.m_passes.empty()),
                          "only an object is a purchase list");
    harbell::fuzz::check (user.m_passes.size() <= arrayLength (parsed["Response"]["passes"]),
                          "one purchase per listed element at most");

    std::vector<std::unique_ptr<CDLQueueItem>> items;
    parseQueueItems (parsed, items);
    harbell::fuzz::check (items.size() <= arrayLength (parsed["items"]), "one queue item per listed element at most");

    const juce::File folder (harbell::fuzz::scratchFolder() + "/downloads");
    for (const auto& item : items)
    {
        const auto target = downloadTargetFile (folder, item->getFilename());
        if (target != juce::File())
            harbell::fuzz::check (target.getParentDirectory() == folder,
                                  "a server file name stays in the download folder", item->getFilename().toStdString(),
                                  target.getFullPathName().toStdString());
    }
}

bool isRestingState (int state)
{
    return state == kDownloadIdle || state == kDownloadDone || state == kDownloadCancelled || state == kDownloadFailed;
}

std::string loadAndSave (const std::string& bytes, CDownloadManager& manager)
{
    const auto path = CDownloadManager::getQueueFilePath().getFullPathName().toStdString();
    harbell::fuzz::writeFile (path, bytes.data(), bytes.size());
    manager.loadFromFile();
    juce::String buffer;
    manager.saveToFile (buffer);
    return buffer.toStdString();
}

void checkQueueFile (const uint8_t* data, size_t size)
{
    CDownloadManager first;
    const auto once = loadAndSave (std::string ((const char*) data, size), first);
    for (const auto& instance : first.m_downloads)
    {
        harbell::fuzz::check (isRestingState (instance->getState()), "a loaded download is not running",
                              std::to_string (instance->getState()));
        for (const auto& item : instance->m_items)
            harbell::fuzz::check (isRestingState (item->m_state), "a loaded file is not running",
                                  std::to_string (item->m_state.load()));
    }

    CDownloadManager second;
    const auto twice = loadAndSave (once, second);
    harbell::fuzz::check (once == twice, "the queue file reads back as it was written", once, twice);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv)
{
    // The queue file lives in the settings folder: one of this process's own.
    ::setenv ("XDG_CONFIG_HOME", harbell::fuzz::scratchFolder().c_str(), 1);
    CDownloadManager::getQueueFilePath().getParentDirectory().createDirectory();
    harbell::fuzz::writeSeeds (*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size > (1 << 16))
        return 0;
    // As a reply arrives: its bytes made text by the service client.
    const auto text = tavoReplyText (data, size);
    checkIds (text);
    checkStashAndQueueItems (parseTavoJson (text));
    checkQueueFile (data, size);
    return 0;
}
