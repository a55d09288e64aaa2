#include "importers/DSFFile.h"

#include <taglib/id3v2frame.h>
#include <taglib/id3v2header.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/trefcounter.h>
#include <taglib/unknownframe.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{
void reportLine (const char* text)
{
    std::fprintf (stderr, "%s\n", text);
    std::fflush (stderr);
}

uint64_t readU64 (const TagLib::ByteVector& data, unsigned int offset)
{
    return (uint64_t) data.toLongLong (offset, false);
}

uint32_t readU32 (const TagLib::ByteVector& data, unsigned int offset)
{
    return data.toUInt (offset, false);
}

/** A rendered tag as a TagLib file, so TagLib's own reader parses it. */
class RenderedTagFile : public TagLib::File
{
public:
    explicit RenderedTagFile (TagLib::IOStream* stream) : TagLib::File (stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
};

/** TagLib keeps a frame's header, and so its flags, to the frame's own classes; this reaches the
    one flag the save must clear. Never instantiated. */
struct FrameFlags : TagLib::ID3v2::Frame
{
    static void keepWhenTagAltered (TagLib::ID3v2::Frame& frame)
    {
        const auto header = &FrameFlags::header;
        (frame.*header)()->setTagAlterPreservation (false);
    }
    static bool discardedWhenTagAltered (TagLib::ID3v2::Frame& frame)
    {
        const auto header = &FrameFlags::header;
        return (frame.*header)()->tagAlterPreservation();
    }
};

/** A frame TagLib could not decode that the rendered tag leaves out ("discard when the tag is
    altered") while it holds text the tag's setters write (a text frame or a comment): a value set
    through the setters went to that frame and did nothing, and the save would drop the frame. */
bool dropsUndecodableText (TagLib::ID3v2::Frame& frame)
{
    if (dynamic_cast<TagLib::ID3v2::UnknownFrame*> (&frame) == nullptr || ! FrameFlags::discardedWhenTagAltered (frame))
        return false;
    const auto id = frame.frameID();
    return (id.size() == 4 && id[0] == 'T') || id == "COMM";
}

/** True when a rendered tag reads back as it was written: every frame parsed from it renders to
    the very bytes the tag holds for it, and only padding follows the last frame. TagLib renders
    some frames it read but could not decode so that they read back as something else (an
    encrypted frame loses its flag; a data length larger than its frame pulls the frames after it
    into it), which would leave damaged tags in the user's file. */
bool readsBackAsWritten (const TagLib::ByteVector& rendered, const TagLib::ID3v2::FrameFactory* factory)
{
    TagLib::ByteVectorStream stream (rendered);
    RenderedTagFile file (&stream);
    const TagLib::ID3v2::Tag parsed (&file, 0, factory);
    const auto headerSize = TagLib::ID3v2::Header::size();
    if (parsed.header()->completeTagSize() != rendered.size())
        return false;
    TagLib::ByteVector frames;
    for (const auto* frame : parsed.frameList())
        frames.append (frame->render());
    if (headerSize + frames.size() > rendered.size() || rendered.mid (headerSize, frames.size()) != frames)
        return false;
    for (auto i = headerSize + frames.size(); i < rendered.size(); ++i)
        if (rendered[i] != 0)
            return false;
    return true;
}
} // namespace

//==============================================================================
class DSFHeader::HeaderPrivate : public TagLib::RefCounter
{
public:
    bool valid = false;
    int version = 1;
    uint64_t sampleCount = 0;
    int channelType = 2;
    uint16_t channelNum = 2;
    int sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint64_t ID3v2Offset = 0;
    uint64_t fileSize = 0;
};

DSFHeader::DSFHeader (const TagLib::ByteVector& data) : d (new HeaderPrivate())
{
    parse (data);
}

DSFHeader::DSFHeader (const DSFHeader& other) : d (other.d)
{
    d->ref();
}

DSFHeader& DSFHeader::operator= (const DSFHeader& other)
{
    if (&other == this || other.d == d)
        return *this;
    if (d->deref())
        delete d;
    d = other.d;
    d->ref();
    return *this;
}

DSFHeader::~DSFHeader()
{
    if (d->deref())
        delete d;
}

bool DSFHeader::isValid() const
{
    return d->valid;
}
int DSFHeader::version() const
{
    return d->version;
}
int DSFHeader::channelType() const
{
    return d->channelType;
}
uint16_t DSFHeader::channelNum() const
{
    return d->channelNum;
}
int DSFHeader::sampleRate() const
{
    return d->sampleRate;
}
uint16_t DSFHeader::bitsPerSample() const
{
    return d->bitsPerSample;
}
uint64_t DSFHeader::sampleCount() const
{
    return d->sampleCount;
}
uint64_t DSFHeader::fileSize() const
{
    return d->fileSize;
}
uint64_t DSFHeader::ID3v2Offset() const
{
    return d->ID3v2Offset;
}

void DSFHeader::parse (const TagLib::ByteVector& data)
{
    if (data.size() < kHeaderSize)
    {
        reportLine ("DSFHeader::parse(): header size incorrect");
        return;
    }
    if (data.mid (0, 4) != "DSD ")
    {
        reportLine ("DSD::Header::parse(): DSD header's first 4 bytes != 'DSD '");
        return;
    }
    if (readU64 (data, 4) != 28)
    {
        reportLine ("DSD::Header::parse(): DSD header size is incorrect");
        return;
    }
    d->fileSize = readU64 (data, 12);
    d->ID3v2Offset = readU64 (data, 20);

    if (data.mid (28, 4) != "fmt ")
    {
        reportLine ("DSD::Header::parse(): FMT header's first 4 bytes != 'fmt '");
        return;
    }
    if (readU64 (data, 32) != 52)
    {
        reportLine ("DSD::Header::parse(): FMT header size is incorrect");
        return;
    }
    const auto formatVersion = readU32 (data, 40);
    d->version = (int) formatVersion;
    if (formatVersion != 1)
    {
        reportLine ("DSD::Header::parse(): format version != 1");
        return;
    }
    if (readU32 (data, 44) != 0)
    {
        reportLine ("DSD::Header::parse(): format ID != 0");
        return;
    }
    const auto channelType = readU32 (data, 48);
    if (channelType < 1 || channelType > 7)
    {
        reportLine ("DSD::Header::parse(): channel type out of range");
        return;
    }
    d->channelType = (int) channelType;

    d->channelNum = (uint16_t) (readU32 (data, 52) & 0xffffu);
    if (d->channelNum > 8)
    {
        reportLine ("DSD::Header::parse(): channel num out of range");
        return;
    }
    const auto rate = readU32 (data, 56);
    d->sampleRate = rate > (uint32_t) std::numeric_limits<int>::max() ? 0 : (int) rate;
    if (rate != 2822400 && rate != 5644800)
    {
        reportLine ("DSD::Header::parse(): invalid sampling frequency");
        return;
    }
    d->bitsPerSample = (uint16_t) (readU32 (data, 60) & 0xffffu);
    if (d->bitsPerSample != 1 && d->bitsPerSample != 8)
    {
        reportLine ("DSD::Header::parse(): bits per sample invalid");
        return;
    }
    d->sampleCount = readU64 (data, 64);
    if (readU32 (data, 72) != 4096)
    {
        reportLine ("DSD::Header::parse(): block size != 4096");
        return;
    }
    d->valid = true;
}

//==============================================================================
class DSFProperties::PropertiesPrivate
{
public:
    TagLib::File* file = nullptr;
    ReadStyle style = Average;
    int sampleRate = 0;
    int channels = 0;
    uint64_t ID3v2Offset = 0;
    uint64_t sampleCount = 0;
    uint64_t fileSize = 0;
    int bitsPerSample = 1;
    int version = 1;
    int channelType = 2;
};

DSFProperties::DSFProperties (TagLib::File* file, ReadStyle style)
    : TagLib::AudioProperties (style), d (new PropertiesPrivate())
{
    d->file = file;
    d->style = style;
    if (file != nullptr && file->isOpen())
        read();
}

DSFProperties::~DSFProperties()
{
    delete d;
}

int DSFProperties::length() const
{
    if (d->sampleRate <= 0)
        return 0;
    return (int) (d->sampleCount / (uint64_t) d->sampleRate);
}

int DSFProperties::bitrate() const
{
    return (int) ((long long) d->sampleRate * d->bitsPerSample / 1024);
}

int DSFProperties::sampleRate() const
{
    return d->sampleRate;
}
int DSFProperties::channels() const
{
    return d->channels;
}
int DSFProperties::bitsPerSample() const
{
    return d->bitsPerSample;
}
uint64_t DSFProperties::sampleCount() const
{
    return d->sampleCount;
}
uint64_t DSFProperties::ID3v2Offset() const
{
    return d->ID3v2Offset;
}
uint64_t DSFProperties::fileSize() const
{
    return d->fileSize;
}
int DSFProperties::version() const
{
    return d->version;
}
int DSFProperties::channelType() const
{
    return d->channelType;
}

void DSFProperties::read()
{
    d->file->seek (0);
    const DSFHeader header (d->file->readBlock (DSFHeader::kHeaderSize));
    if (! header.isValid())
    {
        reportLine ("DSFProperties::read(): file header is not valid");
        return;
    }
    d->sampleRate = header.sampleRate();
    d->sampleCount = header.sampleCount();
    d->bitsPerSample = header.bitsPerSample();
    d->channels = header.channelNum();
    d->version = header.version();
    d->fileSize = header.fileSize();
    d->channelType = header.channelType();
    d->ID3v2Offset = header.ID3v2Offset();
}

//==============================================================================
class DSFFile::FilePrivate
{
public:
    explicit FilePrivate (const TagLib::ID3v2::FrameFactory* factory) : frameFactory (factory) {}
    ~FilePrivate()
    {
        delete properties;
        delete tag;
    }

    /** The factory frames are read with: none given (a null pointer) means TagLib's own. */
    const TagLib::ID3v2::FrameFactory* factory() const
    {
        return frameFactory != nullptr ? frameFactory : TagLib::ID3v2::FrameFactory::instance();
    }

    const TagLib::ID3v2::FrameFactory* frameFactory;
    uint64_t ID3v2Offset = 0;
    uint64_t tagSize = 0;
    uint64_t fileSize = 0;
    TagLib::ID3v2::Tag* tag = nullptr;
    bool hasTag = false;
    DSFProperties* properties = nullptr;
};

DSFFile::DSFFile (TagLib::FileName file, bool readProperties, TagLib::AudioProperties::ReadStyle style)
    : TagLib::File (file), d (new FilePrivate (TagLib::ID3v2::FrameFactory::instance()))
{
    if (isOpen())
        read (readProperties, style);
}

DSFFile::DSFFile (TagLib::FileName file, TagLib::ID3v2::FrameFactory* frameFactory, bool readProperties,
                  TagLib::AudioProperties::ReadStyle style)
    : TagLib::File (file), d (new FilePrivate (frameFactory))
{
    if (isOpen())
        read (readProperties, style);
}

DSFFile::DSFFile (TagLib::IOStream* stream, TagLib::ID3v2::FrameFactory* frameFactory, bool readProperties,
                  TagLib::AudioProperties::ReadStyle style)
    : TagLib::File (stream), d (new FilePrivate (frameFactory))
{
    if (isOpen())
        read (readProperties, style);
}

DSFFile::~DSFFile()
{
    delete d;
}

TagLib::ID3v2::Tag* DSFFile::tag() const
{
    return d->tag;
}
DSFProperties* DSFFile::audioProperties() const
{
    return d->properties;
}
TagLib::ID3v2::Tag* DSFFile::ID3v2Tag() const
{
    return d->tag;
}
bool DSFFile::hasID3v2Tag() const
{
    return d->hasTag;
}

TagLib::PropertyMap DSFFile::properties() const
{
    if (d->hasTag && d->tag != nullptr)
        return d->tag->properties();
    return {};
}

void DSFFile::removeUnsupportedProperties (const TagLib::StringList& properties)
{
    if (d->hasTag && d->tag != nullptr)
        d->tag->removeUnsupportedProperties (properties);
}

TagLib::PropertyMap DSFFile::setProperties (const TagLib::PropertyMap& properties)
{
    if (d->tag == nullptr)
        return properties;
    return d->tag->setProperties (properties);
}

void DSFFile::setID3v2FrameFactory (const TagLib::ID3v2::FrameFactory* factory)
{
    d->frameFactory = factory;
}

void DSFFile::read (bool readProperties, TagLib::AudioProperties::ReadStyle style)
{
    // The metadata pointer and size come from the header: without properties they are read anyway
    // (the tag is found through them), just not kept.
    DSFProperties* properties = new DSFProperties (this, style);
    d->ID3v2Offset = properties->ID3v2Offset();
    d->fileSize = properties->fileSize();
    if (readProperties)
        d->properties = properties;
    else
        delete properties;

    // A pointer past the end of the file (or one a signed offset cannot hold) names no chunk: the
    // file is read as untagged, and a later save appends a new chunk and corrects the pointer.
    const long fileLength = length();
    if (d->ID3v2Offset != 0 && (fileLength < 0 || d->ID3v2Offset >= (uint64_t) fileLength))
    {
        reportLine ("DSFFile::read(): metadata pointer is past the end of the file");
        d->ID3v2Offset = 0;
    }
    // Nor does one into the header, or into the audio where no tag starts: a save there would write
    // the tag over the chunks the file is made of. (A tag found inside what the data chunk claims is
    // kept: some writers get that size wrong, and a save appends to a cut-off file where it ends.)
    if (d->ID3v2Offset != 0 && d->ID3v2Offset < audioEnd() &&
        ! (d->ID3v2Offset >= DSFHeader::kHeaderSize && startsTag()))
    {
        reportLine ("DSFFile::read(): metadata pointer points into the header or the audio");
        d->ID3v2Offset = 0;
    }

    if (d->ID3v2Offset != 0)
    {
        d->tag = new TagLib::ID3v2::Tag (this, (long) d->ID3v2Offset, d->factory());
        d->hasTag = d->tag->header()->tagSize() > 0;
        d->tagSize = d->hasTag ? d->tag->header()->completeTagSize() : 0;
        // A tag that claims to run past the end of the file is replaced only up to the end.
        d->tagSize = std::min<uint64_t> (d->tagSize, (uint64_t) fileLength - d->ID3v2Offset);
    }
    else
    {
        d->tag = new TagLib::ID3v2::Tag();
        d->hasTag = false;
        d->tagSize = 0;
    }
}

bool DSFFile::startsTag()
{
    seek ((long) d->ID3v2Offset);
    return readBlock (3) == "ID3";
}

uint64_t DSFFile::audioEnd()
{
    // The data chunk follows the header: its 12-byte head ("data" and its size, the head
    // included). Without a readable one, the header's end is where the audio would start.
    seek ((long) DSFHeader::kHeaderSize);
    const TagLib::ByteVector head = readBlock (kAudioStart - DSFHeader::kHeaderSize);
    if (head.size() != kAudioStart - DSFHeader::kHeaderSize || head.mid (0, 4) != "data")
        return DSFHeader::kHeaderSize;
    const auto size = (uint64_t) head.toLongLong (4, false);
    const uint64_t room = std::numeric_limits<uint64_t>::max() - DSFHeader::kHeaderSize;
    return DSFHeader::kHeaderSize + std::min (size, room);
}

void DSFFile::writeHeaderNumber (long offset, uint64_t value)
{
    seek (offset);
    writeBlock (TagLib::ByteVector::fromLongLong ((long long) value, false));
}

bool DSFFile::save()
{
    return save (4, true);
}

bool DSFFile::save (int id3v2Version, bool rebuild)
{
    if (readOnly())
    {
        reportLine ("DSFFile::save() -- File is read only.");
        return false;
    }
    if (! isOpen())
        return false;
    // Only a DSF file gets a tag chunk: the sizes below would be written into whatever else it is.
    seek (0);
    if (! DSFHeader (readBlock (DSFHeader::kHeaderSize)).isValid())
    {
        reportLine ("DSFFile::save() -- file header is not valid.");
        return false;
    }

    // The header's own figures are not trusted for the new sizes: the file's real length is.
    if (d->tag == nullptr || d->tag->isEmpty())
    {
        if (d->ID3v2Offset != 0)
        {
            removeBlock ((unsigned long) d->ID3v2Offset, (unsigned long) d->tagSize);
            writeHeaderNumber (12, (uint64_t) length());
            writeHeaderNumber (20, 0);
        }
        d->tagSize = 0;
        d->fileSize = (uint64_t) length();
        d->ID3v2Offset = 0;
        d->hasTag = false;
    }
    else
    {
        if (rebuild)
        {
            auto* fresh = new TagLib::ID3v2::Tag();
            // Plain pointers: a copy of TagLib's list would share its ownership of the frames.
            const std::vector<TagLib::ID3v2::Frame*> frames (d->tag->frameList().begin(), d->tag->frameList().end());
            for (auto* frame : frames)
            {
                d->tag->removeFrame (frame, false);
                fresh->addFrame (frame);
            }
            delete d->tag;
            d->tag = fresh;
        }
        // TagLib leaves out of the rendered tag every frame flagged "discard when the tag is
        // altered". That flag is for frames an editor does not understand; a frame TagLib decoded
        // (the title just set, say) is understood, and dropping it would lose what was saved.
        for (auto* frame : d->tag->frameList())
        {
            if (dropsUndecodableText (*frame))
            {
                reportLine ("DSFFile::save() -- the tag holds an undecodable text frame that would be dropped; file "
                            "left unchanged.");
                return false;
            }
            if (dynamic_cast<TagLib::ID3v2::UnknownFrame*> (frame) == nullptr)
                FrameFlags::keepWhenTagAltered (*frame);
        }
        const TagLib::ByteVector rendered = d->tag->render (id3v2Version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
        if (! readsBackAsWritten (rendered, d->factory()))
        {
            reportLine ("DSFFile::save() -- the tag holds frames that would not read back as written; file left "
                        "unchanged.");
            return false;
        }

        if (d->ID3v2Offset == 0)
        {
            d->ID3v2Offset = (uint64_t) length();
            d->tagSize = 0;
            writeHeaderNumber (20, d->ID3v2Offset);
        }
        insert (rendered, (unsigned long) d->ID3v2Offset, (unsigned long) d->tagSize);
        d->fileSize = (uint64_t) length();
        writeHeaderNumber (12, d->fileSize);
        d->tagSize = rendered.size();
        d->hasTag = true;
    }

    delete d->properties;
    d->properties = new DSFProperties (this, TagLib::AudioProperties::Average);
    return true;
}
