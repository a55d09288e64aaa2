#pragma once

// DSF (DSD Stream File) support on top of TagLib's public classes: the system's TagLib has no DSF
// file type. A DSF file keeps an optional ID3v2 tag in a metadata chunk at the end of the file,
// found through a pointer in the file header.

#include <taglib/audioproperties.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>

#include <cstdint>

/** The fixed 80-byte header of a DSF file ("DSD " and "fmt " chunks). Copies share one parsed
    record. Each failed check writes one line to standard error. */
class DSFHeader
{
public:
    static constexpr unsigned int kHeaderSize = 80;

    explicit DSFHeader (const TagLib::ByteVector& data);
    DSFHeader (const DSFHeader& other);
    DSFHeader& operator= (const DSFHeader& other);
    virtual ~DSFHeader();

    bool isValid() const;
    int version() const;
    int channelType() const;
    uint16_t channelNum() const;
    int sampleRate() const;
    uint16_t bitsPerSample() const;
    uint64_t sampleCount() const;
    uint64_t fileSize() const;
    uint64_t ID3v2Offset() const;

private:
    void parse (const TagLib::ByteVector& data);

    class HeaderPrivate;
    HeaderPrivate* d;
};

/** Audio properties of a DSF file, read from its header. */
class DSFProperties : public TagLib::AudioProperties
{
public:
    DSFProperties (TagLib::File* file, ReadStyle style);
    ~DSFProperties() override;

    /** Whole seconds; 0 when the header gave no sample rate. */
    int length() const override;
    /** Sample rate x bits per sample / 1024 (the channel count does not enter). */
    int bitrate() const override;
    int sampleRate() const override;
    int channels() const override;

    int bitsPerSample() const;
    uint64_t sampleCount() const;
    uint64_t ID3v2Offset() const;
    uint64_t fileSize() const;
    int version() const;
    int channelType() const;

private:
    DSFProperties (const DSFProperties&) = delete;
    DSFProperties& operator= (const DSFProperties&) = delete;
    void read();

    class PropertiesPrivate;
    PropertiesPrivate* d;
};

/** A DSF file as a TagLib file type: its audio properties and the ID3v2 tag of its metadata
    chunk, which save() appends, rewrites in place or removes, keeping the header's total size
    and metadata pointer right. */
class DSFFile : public TagLib::File
{
public:
    explicit DSFFile (TagLib::FileName file, bool readProperties = true,
                      TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average);
    DSFFile (TagLib::FileName file, TagLib::ID3v2::FrameFactory* frameFactory, bool readProperties = true,
             TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average);
    DSFFile (TagLib::IOStream* stream, TagLib::ID3v2::FrameFactory* frameFactory, bool readProperties = true,
             TagLib::AudioProperties::ReadStyle style = TagLib::AudioProperties::Average);
    ~DSFFile() override;

    /** The ID3v2 tag (empty when the file has none); null when the file did not open. */
    TagLib::ID3v2::Tag* tag() const override;
    DSFProperties* audioProperties() const override;
    /** save (4, true). */
    bool save() override;
    /** Writes the tag as ID3v2.3 (version 3) or ID3v2.4 (anything else); an empty tag is removed
        from the file. rebuild moves the frames into a fresh tag first. */
    virtual bool save (int id3v2Version, bool rebuild);

    TagLib::ID3v2::Tag* ID3v2Tag() const;
    bool hasID3v2Tag() const;

    TagLib::PropertyMap properties() const;
    void removeUnsupportedProperties (const TagLib::StringList& properties);
    TagLib::PropertyMap setProperties (const TagLib::PropertyMap& properties);
    void setID3v2FrameFactory (const TagLib::ID3v2::FrameFactory* factory);

private:
    DSFFile (const DSFFile&) = delete;
    DSFFile& operator= (const DSFFile&) = delete;
    void read (bool readProperties, TagLib::AudioProperties::ReadStyle style);
    void writeHeaderNumber (long offset, uint64_t value);
    /** Where the audio ends by the data chunk's own size (the header's end without a data chunk). */
    uint64_t audioEnd();
    /** Whether an ID3v2 tag starts at the metadata pointer. */
    bool startsTag();
    /** The header and the data chunk's head come before the first audio byte. */
    static constexpr unsigned int kAudioStart = DSFHeader::kHeaderSize + 12;

    class FilePrivate;
    FilePrivate* d;
};
