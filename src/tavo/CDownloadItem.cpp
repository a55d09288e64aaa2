/*
 * Keeps the record of one file to fetch, turns it into XML and back, and works out safe paths for
 * it. The texts sit behind the item's spin lock, while state and percentage are atomics read
 * without it. Reading a stored record also settles it: an unfinished run falls back to idle, and a
 * recorded local file that is gone from disk resets the item.
 */
#include "tavo/CDownloadItem.h"

#include "core/XmlHelpers.h"

using namespace juce;

namespace
{
// An empty folder would give "/name" at the root, which is why fromXml and isDownloaded test the
// location for being empty first.
File joinFolder (const String& folder, const String& name)
{
    return File (folder.endsWithChar ('/') ? folder + name : folder + "/" + name);
}
} // namespace

String sanitiseDownloadFilename (const String& name)
{
    // Both separators are cut whatever the platform: "a/b\c.zip" becomes "b\c.zip", then "c.zip".
    // A name ending in a separator leaves nothing and is refused below.
    const auto last = name.fromLastOccurrenceOf ("/", false, false).fromLastOccurrenceOf ("\\", false, false);
    if (last.isEmpty() || last == "." || last == "..")
        return {};
    for (auto c : last)
        if (c < 0x20 || c == 0x7f)
            return {};
    return last;
}

int restingDownloadState (int stored)
{
    return (stored == kDownloadDone || stored == kDownloadCancelled || stored == kDownloadFailed) ? stored
                                                                                                  : kDownloadIdle;
}

File downloadTargetFile (const File& folder, const String& serverName)
{
    const auto name = sanitiseDownloadFilename (serverName);
    if (name.isEmpty())
        return {};
    const auto target = folder.getChildFile (name);
    // getChildFile may read a name as an absolute path, such as one starting with "~" on POSIX
    // systems, so the result counts only if its parent is the folder itself.
    return target.getParentDirectory() == folder ? target : File();
}

// The returned copy is made before the lock is released, so callers can use it freely. The other
// text getters work alike.
String CDownloadItem::getMediaId() const
{
    const SpinLock::ScopedLockType sl (m_textLock);
    return m_mediaId;
}

String CDownloadItem::getName() const
{
    const SpinLock::ScopedLockType sl (m_textLock);
    return m_name;
}

String CDownloadItem::getMd5() const
{
    const SpinLock::ScopedLockType sl (m_textLock);
    return m_md5;
}

// The fresh texts are copied out before this item's lock is taken, so two item locks are never
// held together; SpinLock is not re-entrant, so refreshing an item from itself would otherwise
// hang. Local folder, state and percentage stay as they are.
void CDownloadItem::refreshFrom (const CDownloadItem& fresh)
{
    const auto mediaId = fresh.getMediaId();
    const auto link = fresh.getLink();
    const auto name = fresh.getName();
    const auto filename = fresh.getFilename();
    const auto md5 = fresh.getMd5();
    const SpinLock::ScopedLockType sl (m_textLock);
    m_mediaId = mediaId;
    m_link = link;
    m_name = name;
    m_filename = filename;
    m_md5 = md5;
}

String CDownloadItem::getLink() const
{
    const SpinLock::ScopedLockType sl (m_textLock);
    return m_link;
}

String CDownloadItem::getFilename() const
{
    const SpinLock::ScopedLockType sl (m_textLock);
    return m_filename;
}

String CDownloadItem::getLocalLocation() const
{
    const SpinLock::ScopedLockType sl (m_textLock);
    return m_localLocation;
}

void CDownloadItem::setLink (const String& link)
{
    const SpinLock::ScopedLockType sl (m_textLock);
    m_link = link;
}

void CDownloadItem::setStored (const String& filename, const String& location)
{
    const SpinLock::ScopedLockType sl (m_textLock);
    m_filename = filename;
    m_localLocation = location;
}

bool CDownloadItem::toXml (String& out) const
{
    out << "<DownloadItem>";
    appendXmlText (out, "m_mediaId", getMediaId());
    appendXmlText (out, "m_link", getLink());
    appendXmlText (out, "m_name", getName());
    appendXmlText (out, "m_filename", getFilename());
    appendXmlText (out, "m_localLocation", getLocalLocation());
    appendXmlInt (out, "m_state", m_state.load());
    appendXmlInt (out, "m_percentComplete", m_percentComplete.load());
    const auto md5 = getMd5();
    // Left out when empty, as fromXml does not require it.
    if (md5.isNotEmpty())
        appendXmlText (out, "m_md5", md5);
    out << "</DownloadItem>";
    return true;
}

// Text that does not parse returns true and leaves the item untouched.
bool CDownloadItem::fromXml (const String& text)
{
    auto root = parseXmlText (text, false);
    return root == nullptr ? true : fromXml (*root);
}

// Writes the texts without the lock, so it must run before other threads can see the item. On
// false, the fields read so far keep their new values.
bool CDownloadItem::fromXml (const XmlElement& root)
{
    bool ok = true;
    String value;
    // The parser has decoded the entities already: the texts are taken as they come.
    if (getXmlChildState (root, "m_mediaId", value) == XmlChildState::text)
        m_mediaId = value;
    else
        ok = false;
    if (getXmlChildState (root, "m_link", value) == XmlChildState::text)
        m_link = value;
    else
        ok = false;
    for (auto [name, field] : { std::pair<const char*, String*>{ "m_name", &m_name }, { "m_filename", &m_filename } })
    {
        // Unlike the media id and link, these may be present without text; the field then keeps
        // its value.
        const auto state = getXmlChildState (root, name, value);
        if (state == XmlChildState::missing)
            ok = false;
        else if (state == XmlChildState::text)
            *field = value;
    }
    if (getXmlChildState (root, "m_localLocation", value) == XmlChildState::text)
        m_localLocation = value;
    readXmlChildText (root, "m_md5", m_md5);

    auto state = getXmlChildState (root, "m_state", value);
    if (state == XmlChildState::missing)
        ok = false;
    else if (state == XmlChildState::text)
    {
        // A run that did not finish is never resumed by itself: it waits to be started again.
        m_state = restingDownloadState (value.getIntValue());
        if (m_state == kDownloadIdle)
            m_percentComplete = 0;
    }
    // Read after the state, which decides whether it counts: stored state 2 with 57 percent ends
    // as 0 and 0, while state 4 keeps its 100.
    state = getXmlChildState (root, "m_percentComplete", value);
    if (state == XmlChildState::missing)
        ok = false;
    else if (state == XmlChildState::text)
        m_percentComplete = (m_state == kDownloadPaused || m_state == kDownloadDone) ? value.getIntValue() : 0;
    if (! ok)
        return false;

    if (m_localLocation.isNotEmpty() && ! getLocalFile().existsAsFile())
    {
        m_localLocation.clear();
        m_state = kDownloadIdle;
        m_percentComplete = 0;
    }
    return true;
}

File CDownloadItem::getLocalFile() const
{
    return joinFolder (getLocalLocation(), getFilename());
}

bool CDownloadItem::isDownloaded() const
{
    // The disk is asked last, only for a done item with a folder.
    return m_state == kDownloadDone && getLocalLocation().isNotEmpty() && getLocalFile().existsAsFile();
}
