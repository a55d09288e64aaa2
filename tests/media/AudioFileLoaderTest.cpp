/*
 * Checks how CMirelAudioFile opens audio files and decodes them into memory, using small files
 * that each test writes to a temporary folder. The usual path is openFile, which reads the
 * properties and reports status 2, then readFile, which hands over a float buffer and reports
 * status 3. A refused or stopped read leaves the buffer null, and for a refusal getLastError()
 * holds the reason. Statuses travel through a callback given to the loader into a log that the
 * test shares with it. The registered formats, the memory cap and the working directory belong to
 * the whole process, so tests that change the cap or the directory put them back.
 */
#include "DsfWriter.h"
#include "MediaTestSupport.h"
#include "media/AudioFormatRegistration.h"
#include "media/CMediaAudioFileProbe.h"
#include "media/CMirelAudioFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

namespace
{
/** Records the statuses a loader reports, and that it was deleted. */
struct StatusLog
{
    // Taken for every push and every read of the statuses, so a status may arrive on a different
    // thread from the one that checks it.
    std::mutex lock;
    std::vector<int> statuses;
    // Set by the callback's destructor, which lets a test see when the loader has let the callback
    // go.
    bool deleted = false;

    // Returns a copy made under the lock, so the caller compares it without holding the lock.
    std::vector<int> get()
    {
        std::lock_guard<std::mutex> g (lock);
        return statuses;
    }
};

// Tests create it with new and never delete it: the loader takes it over in openFile, and the
// log's deleted flag shows when it was freed.
class RecordingCallback : public CMirelAudioFile::MirelAudioCallback
{
public:
    explicit RecordingCallback (std::shared_ptr<StatusLog> log) : m_log (std::move (log)) {}
    ~RecordingCallback() override { m_log->deleted = true; }
    void audioFileCallback (juce::int32 status) override
    {
        std::lock_guard<std::mutex> g (m_log->lock);
        m_log->statuses.push_back (status);
    }

private:
    // Shared with the test, because the callback is gone before the test reads the log for the
    // last time.
    std::shared_ptr<StatusLog> m_log;
};

class Loader : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Needed before each test because the formats are shared by the process, and the
        // FormatRegistration test releases them and registers a different set.
        mediatest::ensureFormats();
        folder = mediatest::tempFolder ("loader");
    }

    // Writes 441 Hz sines of amplitude 0.5. The default of 24 bits matters to tests that compare
    // samples closely: one 24-bit step is about 1.2e-7, while a 16-bit step of about 3e-5 would
    // break a tolerance of 2e-7.
    juce::File writeWav (const juce::String& name, int channels, int frames, double rate, int bits = 24)
    {
        juce::WavAudioFormat wav;
        const auto file = folder.getChildFile (name);
        EXPECT_TRUE (
            mediatest::writeFloats (wav, file, mediatest::makeSines (channels, frames, rate, 0.5, 441.0), rate, bits));
        return file;
    }

    juce::File folder;
};

TEST_F (Loader, LocalFileAtItsOwnRateIsCopiedWholeWithStatusesTwoThenThree)
{
    const auto file = writeWav ("tone.wav", 2, 100000, 44100.0);
    // Both a target of -1 and the file's own rate must leave the audio at 44100 Hz, sample for
    // sample.
    for (int target : { -1, 44100 })
    {
        auto log = std::make_shared<StatusLog>();
        CMirelAudioFile loader (file.getFullPathName(), "Tone", nullptr);
        ASSERT_TRUE (loader.openFile (false, target, 0, 96000, 6.0, new RecordingCallback (log)));
        EXPECT_EQ (loader.m_sampleRate, 44100);
        EXPECT_EQ (loader.m_numChannels, 2);
        EXPECT_EQ (loader.m_numSamples, 100000);
        EXPECT_EQ (loader.getFileTypeCode(), 1);
        // Opening alone reports only status 2; status 3 has to wait for the read.
        EXPECT_EQ (log->get(), std::vector<int> ({ 2 }));

        juce::AudioSampleBuffer* buffer = nullptr;
        loader.readFile (&buffer);
        // The caller owns the buffer. The owner is built after readFile, once the pointer is set,
        // and before the first ASSERT, which may leave the test early.
        std::unique_ptr<juce::AudioSampleBuffer> owned (buffer);
        ASSERT_NE (buffer, nullptr);
        EXPECT_TRUE (loader.m_readComplete);
        EXPECT_EQ (buffer->getNumSamples(), 100000);
        EXPECT_EQ (log->get(), std::vector<int> ({ 2, 3 }));
        EXPECT_TRUE (log->deleted); // after status 3 the loader lets the callback go
        const auto expected = mediatest::makeSines (2, 100000, 44100.0, 0.5, 441.0);
        // At 44100 Hz the 441 Hz tone repeats every 100 samples. 97 shares no factor with 100, so
        // the samples checked pass through every phase of the wave instead of hitting the same
        // points each time.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 100000; i += 97)
                ASSERT_NEAR (buffer->getSample (c, i), expected.getSample (c, i), 2e-7);
    }
}

// A track of no frames is a success, not a failure: the buffer exists with 0 samples, whereas a
// failed read leaves the pointer null. Both statuses still come, so whoever waits for status 3 is
// not left waiting.
TEST_F (Loader, AnEmptyTrackStillReportsLoaded)
{
    const auto file = writeWav ("empty.wav", 2, 0, 44100.0, 16);
    auto log = std::make_shared<StatusLog>();
    CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, new RecordingCallback (log)));
    juce::AudioSampleBuffer* buffer = nullptr;
    loader.readFile (&buffer);
    std::unique_ptr<juce::AudioSampleBuffer> owned (buffer);
    ASSERT_NE (buffer, nullptr);
    EXPECT_EQ (buffer->getNumSamples(), 0);
    EXPECT_TRUE (loader.m_readComplete);
    EXPECT_EQ (log->get(), std::vector<int> ({ 2, 3 }));
}

TEST_F (Loader, ProbeOnlyReadsPropertiesLikeTheTrackListDoes)
{
    const auto file = writeWav ("probe.wav", 1, 12345, 48000.0, 16);
    CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
    // The target of 44100 differs from the file's 48000 on purpose: openFile must report the
    // file's own rate and length, since conversion belongs to readFile. The callback may be null
    // when nobody wants the statuses.
    ASSERT_TRUE (loader.openFile (false, 44100, 0, 96000, 6.0, nullptr));
    EXPECT_EQ (loader.m_sampleRate, 48000);
    EXPECT_EQ (loader.m_numSamples, 12345);

    // The core's probe service answers the same, and never fetches a web address.
    CMediaAudioFileProbe probe;
    CAudioFileProbe::Request request;
    request.path = file.getFullPathName();
    CAudioFileProbe::Result result;
    ASSERT_TRUE (probe.probeAudioFile (request, result));
    EXPECT_EQ (result.sampleRate, 48000);
    EXPECT_EQ (result.numChannels, 1);
    EXPECT_EQ (result.lengthInSamples, 12345);
    request.path = "http://127.0.0.1:9/never.wav";
    EXPECT_FALSE (probe.probeAudioFile (request, result));
    // The result still holds the values of the successful probe, so only the return value is
    // checked for the failing requests.
    request.path = folder.getChildFile ("none.wav").getFullPathName();
    EXPECT_FALSE (probe.probeAudioFile (request, result));
}

TEST_F (Loader, ReaderMetadataBecomesATypedRecord)
{
    juce::StringPairArray tags;
    // The characters &, < and > would need escaping in XML, so the value shows whether the text
    // comes back exactly as it was written.
    tags.set (juce::WavAudioFormat::bwavDescription, "Live & <loud>");
    const auto file = folder.getChildFile ("tagged.wav");
    {
        // The writer completes the WAV header when it is destroyed, so this block has to end
        // before the loader opens the file.
        juce::WavAudioFormat wav;
        auto stream = file.createOutputStream();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 1, 16, tags, 0));
        ASSERT_NE (writer, nullptr);
        // A writer that was created owns the stream and deletes it. The release must follow the
        // null check, because when no writer is made the stream still belongs to the test.
        stream.release();
        const auto data = mediatest::makeSines (1, 1000, 44100.0, 0.5, 441.0);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (data, 0, 1000));
    }
    CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr));
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr)); // opened again, as the player does
    // Still one record after two opens: the second open replaces the metadata rather than adding
    // to it.
    ASSERT_EQ (loader.getMetadata().size(), 1u);
    const auto& record = *loader.getMetadata()[0];
    EXPECT_EQ (record.m_type, 1);
    bool found = false;
    for (const auto* pair : record.m_pairs)
        found = found || (pair->m_name == juce::WavAudioFormat::bwavDescription && pair->m_value == "Live & <loud>");
    EXPECT_TRUE (found);
}

TEST_F (Loader, OtherRatesAreConvertedToTheWholeLength)
{
    struct Case
    {
        double from;
        int to;
    };
    for (const auto c : { Case{ 44100.0, 96000 }, Case{ 96000.0, 44100 }, Case{ 22050.0, 44100 } })
    {
        // Two seconds of source, so the converted length is twice the target rate: 88200 frames at
        // 44100 Hz become 192000 at 96000 Hz, and 192000 frames at 96000 Hz become 88200 at 44100
        // Hz.
        const int frames = (int) c.from * 2;
        juce::WavAudioFormat wav;
        const auto file = folder.getChildFile ("rate" + juce::String ((int) c.from) + ".wav");
        ASSERT_TRUE (
            mediatest::writeFloats (wav, file, mediatest::makeSines (1, frames, c.from, 0.5, 1000.0), c.from, 24));

        auto log = std::make_shared<StatusLog>();
        CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
        ASSERT_TRUE (loader.openFile (false, c.to, 0, 96000, 6.0, new RecordingCallback (log)));
        juce::AudioSampleBuffer* buffer = nullptr;
        loader.readFile (&buffer);
        std::unique_ptr<juce::AudioSampleBuffer> owned (buffer);
        ASSERT_NE (buffer, nullptr) << loader.getLastError();
        EXPECT_TRUE (loader.m_readComplete);
        EXPECT_EQ (log->get(), std::vector<int> ({ 2, 3 }));
        // The whole track, tail included: ceil (frames * to / from).
        EXPECT_EQ (buffer->getNumSamples(), (int) std::ceil (frames * (double) c.to / c.from)) << c.from;
        // Leaves out 2000 samples at each end, so that the edges of the track, where a resampling
        // filter has no full input, do not count as distortion.
        const auto fit =
            mediatest::fitSine (buffer->getReadPointer (0, 2000), buffer->getNumSamples() - 4000, 1000.0, c.to);
        EXPECT_NEAR (fit.amplitude, 0.5, 0.005) << c.from << " -> " << c.to;
        EXPECT_LT (fit.thdPlusNoiseDb, -90.0) << c.from << " -> " << c.to;
        // The tone ends where the source ends: the last frames hold signal, not filter run-out zeros.
        EXPECT_GT (buffer->getMagnitude (0, buffer->getNumSamples() - 200, 200), 0.3f);
    }
}

TEST_F (Loader, EveryRegisteredFormatLoads)
{
    struct Case
    {
        const char* name;
        int typeCode;
        // When false, the length only has to be within 3000 samples of 44100, and the fitted
        // amplitude is not checked.
        bool exactLength;
    };
    const auto source = writeWav ("src.wav", 2, 44100, 44100.0, 16);
    juce::AiffAudioFormat aiff;
    ASSERT_TRUE (mediatest::writeFloats (aiff, folder.getChildFile ("a.aiff"),
                                         mediatest::makeSines (2, 44100, 44100.0, 0.5, 441.0), 44100.0, 24));
    // All three encoders or none: if one is missing, the test still runs but covers only WAV and
    // AIFF.
    const bool tools = mediatest::hasTool ("flac") && mediatest::hasTool ("lame") && mediatest::hasTool ("oggenc");
    if (tools)
    {
        ASSERT_TRUE (mediatest::runTool (
            { "flac", "-s", "-f", "-o", folder.getChildFile ("a.flac").getFullPathName(), source.getFullPathName() }));
        ASSERT_TRUE (mediatest::runTool ({ "lame", "--quiet", "-b", "192", source.getFullPathName(),
                                           folder.getChildFile ("a.mp3").getFullPathName() }));
        ASSERT_TRUE (mediatest::runTool (
            { "oggenc", "-Q", "-o", folder.getChildFile ("a.ogg").getFullPathName(), source.getFullPathName() }));
    }
    // The source WAV written above is itself the first case.
    std::vector<Case> cases{ { "src.wav", 1, true }, { "a.aiff", 2, true } };
    if (tools)
        cases.insert (cases.end(), { { "a.flac", 8, true }, { "a.mp3", 4, false }, { "a.ogg", 0, true } });
    for (const auto& c : cases)
    {
        CMirelAudioFile loader (folder.getChildFile (c.name).getFullPathName(), "", nullptr);
        ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr)) << c.name << ": " << loader.getLastError();
        EXPECT_EQ (loader.getFileTypeCode(), c.typeCode) << c.name;
        juce::AudioSampleBuffer* buffer = nullptr;
        loader.readFile (&buffer);
        std::unique_ptr<juce::AudioSampleBuffer> owned (buffer);
        ASSERT_NE (buffer, nullptr) << c.name;
        EXPECT_EQ (buffer->getNumChannels(), 2);
        if (c.exactLength)
        {
            EXPECT_EQ (buffer->getNumSamples(), 44100) << c.name;
        }
        else
        {
            EXPECT_NEAR (buffer->getNumSamples(), 44100, 3000) << c.name;
        }
        // The 441 Hz tone is there at about its level, whatever the codec.
        const auto fit = mediatest::fitSine (buffer->getReadPointer (0, 4000), 30000, 441.0, 44100.0);
        if (c.exactLength)
        {
            EXPECT_NEAR (fit.amplitude, 0.5, 0.01) << c.name;
        }
        // The 30000 samples are 300 whole periods of the tone, so the level does not depend on
        // where the window starts. A sine of amplitude 0.5 has an RMS of about 0.354, which leaves
        // a lossy codec some room above 0.3.
        EXPECT_GT (buffer->getRMSLevel (0, 4000, 30000), 0.3f) << c.name;
    }
}

TEST_F (Loader, AnMp3LeavesOutTheEncodersDelayAndPaddingAsEveryOtherFormatHasNone)
{
    // An album encoded from a CD plays without a gap only when each track is its music alone: the
    // encoder's delay before it and the padding after it, which it records in its first frame,
    // are left out. A file without that record is read as it is.
    if (! mediatest::hasTool ("lame"))
        GTEST_SKIP() << "lame is missing";
    struct Case
    {
        const char* name;
        int channels;
        double rate;
        int frames;
        std::vector<const char*> options;
        // Whether the decoded length must equal the source's, with delay and padding left out.
        bool trimmed;
    };
    const Case cases[] = {
        { "cbr.mp3", 2, 44100.0, 132300, { "-b", "192" }, true },         // an "Info" frame
        { "vbr.mp3", 2, 44100.0, 44100, { "-V", "2" }, true },            // a "Xing" frame
        { "mono48.mp3", 1, 48000.0, 48000, { "-b", "128" }, true },       // another rate, one channel
        { "notag.mp3", 2, 44100.0, 44100, { "-b", "192", "-t" }, false }, // no tag: nothing known to leave out
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Three tones from the first sample on: their sum lines up with itself at one lag only.
        juce::AudioBuffer<float> music (c.channels, c.frames);
        // The amplitudes add up to at most 0.6, so the 16-bit file never clips. Both channels
        // carry the same signal.
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.frames; ++i)
            {
                const double t = i / c.rate;
                music.setSample (ch, i,
                                 (float) (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t) +
                                          0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 1234.0 * t) +
                                          0.15 * std::sin (2.0 * juce::MathConstants<double>::pi * 3001.0 * t)));
            }
        juce::WavAudioFormat wav;
        const auto source = folder.getChildFile (juce::String (c.name) + ".wav");
        ASSERT_TRUE (mediatest::writeFloats (wav, source, music, c.rate, 16));
        juce::StringArray args{ "lame", "--quiet" };
        for (const char* option : c.options)
            args.add (option);
        args.addArray ({ source.getFullPathName(), folder.getChildFile (c.name).getFullPathName() });
        ASSERT_TRUE (mediatest::runTool (args));

        CMirelAudioFile loader (folder.getChildFile (c.name).getFullPathName(), "", nullptr);
        ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr)) << loader.getLastError();
        juce::AudioSampleBuffer* buffer = nullptr;
        loader.readFile (&buffer);
        std::unique_ptr<juce::AudioSampleBuffer> owned (buffer);
        ASSERT_NE (buffer, nullptr);
        if (! c.trimmed)
        {
            // Whole frames of 1152 samples, the encoder's delay and padding included.
            EXPECT_EQ (buffer->getNumSamples() % 1152, 0) << buffer->getNumSamples();
            // 44100 samples do not fill a whole number of frames: 38 frames hold 43776, so at
            // least 39 are needed, which is 44928 samples.
            EXPECT_GT (buffer->getNumSamples(), c.frames);
            // Without the tag the sound starts late by an amount the loader cannot know, so the
            // alignment check below does not apply.
            continue;
        }
        EXPECT_EQ (buffer->getNumSamples(), c.frames);
        // The music starts at the first sample: the decoded sound lines up with the source at lag
        // 0, not a frame's part later.
        const int n = std::min (buffer->getNumSamples(), c.frames) - 2400;
        // The window is 2400 samples shorter than the music, 1200 for each direction of the lag
        // search, so no lag reads outside either buffer. For 44100 frames it is 41700 samples.
        ASSERT_GT (n, 10000);
        int bestLag = 0;
        // Starts below -1, the least a correlation coefficient can be, so the first lag tried
        // replaces it.
        double best = -2.0;
        for (int lag = -1200; lag <= 1200; ++lag)
        {
            // Runs from 0 to 2400 while the source window stays at 1200. If 500 samples of delay
            // were left in, the decoded sound would match best at lag 500. The range of 1200
            // either way is wider than one frame of 1152 samples.
            const int from = 1200 + lag;
            const double r =
                mediatest::correlation (buffer->getReadPointer (0, from), music.getReadPointer (0, 1200), n);
            if (r > best)
            {
                best = r;
                bestLag = lag;
            }
        }
        EXPECT_EQ (bestLag, 0) << "correlation " << best;
        EXPECT_GT (best, 0.95);
        // The end is the music's end too, not silence of the padding.
        EXPECT_GT (buffer->getRMSLevel (0, buffer->getNumSamples() - 441, 441), 0.1f);
    }
}

TEST_F (Loader, DsfOpensWithTheDsdSettingsWhateverTheCaseOfItsExtension)
{
    harbell::fixtures::DsfSpec spec;
    spec.seconds = 0.05;
    spec.constantByte = 0x69;
    for (const char* name : { "a.dsf", "B.DSF" })
    {
        const auto file = folder.getChildFile (name);
        ASSERT_TRUE (harbell::fixtures::writeDsf (file, spec));
        CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
        ASSERT_TRUE (loader.openFile (false, -1, 1, 384000, 6.0, nullptr)) << loader.getLastError();
        // DoP carries 16 DSD bits of a channel in each PCM sample, so 176400 samples a second
        // stand for 2822400 DSD bits a second.
        EXPECT_EQ (loader.m_sampleRate, 176400) << name;
        EXPECT_TRUE (loader.isDoP());
        EXPECT_EQ (loader.getFileTypeCode(), 10);

        // DoP words are never resampled: a different target is refused.
        CMirelAudioFile other (file.getFullPathName(), "", nullptr);
        // Opening succeeds even with the unsuitable target of 88200; the refusal comes from
        // readFile, which leaves the buffer null and sets the error.
        ASSERT_TRUE (other.openFile (false, 88200, 1, 384000, 6.0, nullptr));
        juce::AudioSampleBuffer* buffer = nullptr;
        other.readFile (&buffer);
        EXPECT_EQ (buffer, nullptr);
        EXPECT_TRUE (other.getLastError().contains ("DSD over PCM")) << other.getLastError();
    }
}

struct RefusalCase
{
    const char* name;
    // Null means that the file is not created at all, for the missing-file case.
    const char* content;
    // Words the error must contain, compared without regard to case.
    const char* words;
};

// Loader already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoaderRefusals : public Loader, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P (LoaderRefusals, GetAClearErrorAndNoCallbackStatus)
{
    const auto c = GetParam();
    const auto file = folder.getChildFile (c.name);
    if (c.content != nullptr)
    {
        ASSERT_TRUE (file.replaceWithText (c.content));
    }
    auto log = std::make_shared<StatusLog>();
    CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
    EXPECT_FALSE (loader.openFile (false, -1, 0, 96000, 6.0, new RecordingCallback (log)));
    EXPECT_TRUE (loader.getLastError().containsIgnoreCase (c.words)) << c.name << ": " << loader.getLastError();
    // Status 2 belongs to a successful open, so a refused file must leave the log empty even
    // though a callback was given.
    EXPECT_TRUE (log->get().empty());
}

// Covers known but refused types, a missing file, known extensions with unusable content, and an
// unknown extension. The last argument names each test after its file; GoogleTest does not allow a
// dot in such names, so "song.wma" becomes "song_wma".
INSTANTIATE_TEST_SUITE_P (Table, LoaderRefusals,
                          ::testing::Values (RefusalCase{ "song.wma", "0&\xb2u\x8e\x66\xcf\x11", "Windows Media" },
                                             RefusalCase{ "song.dff", "FRM8\0\0\0\0\0\0\0\x10", "DSDIFF" },
                                             RefusalCase{ "missing.flac", nullptr, "not found" },
                                             RefusalCase{ "noise.flac", "this is not flac at all", "not a valid" },
                                             RefusalCase{ "short.wav", "RIFF", "not a valid" },
                                             RefusalCase{ "notes.txt", "hello", "unsupported file type" }),
                          [] (const ::testing::TestParamInfo<RefusalCase>& p)
                          { return juce::String (p.param.name).replaceCharacter ('.', '_').toStdString(); });

TEST_F (Loader, MalformedHeadersGetAClearErrorAndNoCrash)
{
    // A WAV whose data chunk claims far more than the file holds.
    const auto file = writeWav ("liar.wav", 2, 1000, 44100.0, 16);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    auto* p = static_cast<char*> (bytes.getData());
    // Starts after the 12 bytes of the RIFF header and searches byte by byte, so it does not
    // depend on which chunks come before the data. The bound keeps the four-letter id and the
    // length after it inside the block.
    for (size_t i = 12; i + 8 < bytes.getSize(); ++i)
        if (std::memcmp (p + i, "data", 4) == 0)
        {
            // About 2 GB, where the real data is 1000 frames of 2 channels at 2 bytes, or 4000
            // bytes.
            const juce::uint32 lie = 0x7FFFFFF0u;
            std::memcpy (p + i + 4, &lie, 4);
            break;
        }
    const auto liar = folder.getChildFile ("liar2.wav");
    ASSERT_TRUE (liar.replaceWithData (bytes.getData(), bytes.getSize()));
    CMirelAudioFile loader (liar.getFullPathName(), "", nullptr);
    if (loader.openFile (false, -1, 0, 96000, 6.0, nullptr))
    {
        // JUCE may have clamped the length to the file itself; then the read must stay in bounds.
        EXPECT_LE (loader.m_numSamples, 1000 + 16);
        juce::AudioSampleBuffer* buffer = nullptr;
        loader.readFile (&buffer);
        // Deleting null does nothing, so this is right whether the read gave a buffer or refused.
        delete buffer;
    }
    else
    {
        EXPECT_TRUE (loader.getLastError().contains ("more than the file holds")) << loader.getLastError();
    }

    // A DSF whose sample count passes the data it has.
    harbell::fixtures::DsfSpec spec;
    spec.seconds = 0.02;
    spec.constantByte = 0x55;
    auto dsf = harbell::fixtures::makeDsf (spec);
    // 2 to the power of 45 samples, against the 0.02 seconds of data the file really holds.
    const juce::uint64 huge = 1ull << 45;
    std::memcpy (static_cast<char*> (dsf.getData()) + harbell::fixtures::DsfLayout::kSampleCount, &huge, 8);
    const auto bad = folder.getChildFile ("bad.dsf");
    ASSERT_TRUE (bad.replaceWithData (dsf.getData(), dsf.getSize()));
    CMirelAudioFile dsfLoader (bad.getFullPathName(), "", nullptr);
    // Unlike the WAV above, where two outcomes are accepted, this file must be refused on opening.
    EXPECT_FALSE (dsfLoader.openFile (false, -1, 0, 96000, 6.0, nullptr));
    EXPECT_TRUE (dsfLoader.getLastError().contains ("sample count")) << dsfLoader.getLastError();
}

TEST_F (Loader, TracksBeyondTheMemoryCapAreRefusedBeforeAllocating)
{
    const auto file = writeWav ("big.wav", 2, 200000, 44100.0, 16);
    const auto oldCap = CMirelAudioFile::getMemoryCap();
    // The cap of 1048576 bytes lies between the two sizes of this track: 800000 bytes as 16-bit
    // samples in the file, but 200000 frames x 2 channels x 4 bytes = 1600000 as floats. The
    // refusal therefore shows that the decoded size is what counts.
    CMirelAudioFile::setMemoryCap (1 << 20);
    CMirelAudioFile loader (file.getFullPathName(), "", nullptr);
    // The cap does not stop the opening, so the properties of an oversized track can still be
    // read.
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr));
    juce::AudioSampleBuffer* buffer = nullptr;
    loader.readFile (&buffer);
    // The cap is static and applies to every loader, so it is put back as soon as the read is
    // over.
    CMirelAudioFile::setMemoryCap (oldCap);
    EXPECT_EQ (buffer, nullptr);
    EXPECT_TRUE (loader.getLastError().contains ("memory")) << loader.getLastError();
}

TEST_F (Loader, ALocalNameThatLooksLikeAWebAddressIsNeverFetched)
{
    // "track.mp3" and "radio.com/x.wav" look like web sites to JUCE's guess; they are files here.
    EXPECT_FALSE (CMirelAudioFile::isWebUrl ("track.mp3"));
    EXPECT_FALSE (CMirelAudioFile::isWebUrl ("radio.com/x.wav"));
    EXPECT_FALSE (CMirelAudioFile::isWebUrl ("/music/www.example.com/a.flac"));
    // An explicit scheme makes a web address, in capitals or not; a host-like name without one
    // does not.
    EXPECT_TRUE (CMirelAudioFile::isWebUrl ("HTTPS://cdn.example/a.flac"));
    EXPECT_TRUE (CMirelAudioFile::isWebUrl ("http://127.0.0.1:1/a.wav"));

    const auto file = writeWav ("x.mp3.wav", 1, 1000, 44100.0, 16);
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    // Relative names are looked up in the working directory, so it has to be the test's folder for
    // "x.mp3.wav" to be found. It is restored at the end because it belongs to the whole process.
    folder.setAsCurrentWorkingDirectory();
    CMirelAudioFile missing ("nosuchhost.com", "", nullptr);
    EXPECT_FALSE (missing.openFile (false, -1, 0, 96000, 6.0, nullptr));
    // Looked for as a file, never fetched: a fetch would have said the server could not be reached.
    EXPECT_TRUE (missing.getLastError().contains ("not found")) << missing.getLastError();
    EXPECT_FALSE (missing.getLastError().contains ("reach")) << missing.getLastError();
    CMirelAudioFile relative ("x.mp3.wav", "", nullptr);
    EXPECT_TRUE (relative.openFile (false, -1, 0, 96000, 6.0, nullptr)) << relative.getLastError();
    cwd.setAsCurrentWorkingDirectory();
}

TEST (FormatRegistration, OrderNamesAndDsdOnlyWhenAskedFor)
{
    // Starts from no formats, whatever earlier tests registered, so that the log and the order
    // come from the call below alone.
    releaseAudioFormats();
    testing::internal::CaptureStdout();
    registerAudioFormats (false);
    const std::string log = testing::internal::GetCapturedStdout();
    // The log lists as known what plays; Windows Media files are refused on this system, and the
    // log says so rather than listing it among the known formats.
    EXPECT_EQ (log, "Known File Format = WAV file\nKnown File Format = AIFF file\nKnown File Format = Win FLAC file\n"
                    "Known File Format = Ogg-Vorbis file\nKnown File Format = MP3 file\n"
                    "Refused File Format = Windows Media (Windows Media files cannot be played on this system)\n");
    auto& manager = getSharedAudioFormatManager();
    // Windows Media counts among the six although the log calls it refused: it is registered,
    // which lets its files get an error of their own.
    ASSERT_EQ (manager.getNumKnownFormats(), 6);
    const char* names[] = { "WAV file", "AIFF file",     "Win FLAC file", "Ogg-Vorbis file",
                            "MP3 file", "Windows Media", "DSD file" };
    // Only the first six names apply here; the seventh, the DSD format, is checked after the
    // second registration.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (manager.getKnownFormat (i)->getFormatName(), names[i]);
    EXPECT_EQ (manager.getDefaultFormat()->getFormatName(), "WAV file");

    const auto folder = mediatest::tempFolder ("registration");
    harbell::fixtures::DsfSpec spec;
    spec.seconds = 0.01;
    spec.constantByte = 0x55;
    const auto dsf = folder.getChildFile ("a.dsf");
    ASSERT_TRUE (harbell::fixtures::writeDsf (dsf, spec));
    {
        CMirelAudioFile loader (dsf.getFullPathName(), "", nullptr);
        // The file itself is valid, as the same path opens once DSD is registered; here no
        // registered format takes it.
        EXPECT_FALSE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr));
    }
    releaseAudioFormats();
    // The reference taken earlier still serves: releasing empties the shared manager instead of
    // replacing it.
    EXPECT_EQ (manager.getNumKnownFormats(), 0);
    registerAudioFormats (true);
    ASSERT_EQ (manager.getNumKnownFormats(), 7);
    EXPECT_EQ (manager.getKnownFormat (6)->getFormatName(), names[6]);
    CMirelAudioFile loader (dsf.getFullPathName(), "", nullptr);
    EXPECT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, nullptr)) << loader.getLastError();
    // FLAC files go to our libFLAC reader, not JUCE's.
    EXPECT_EQ (manager.findFormatForFileExtension (".flac")->getFormatName(), "Win FLAC file");
}

TEST_F (Loader, StopRequestOfTheCallersThreadEndsTheReadWithoutStatusThree)
{
    const auto file = writeWav ("long.wav", 2, 44100 * 20, 44100.0, 16);
    // This thread is never started. The loader only needs an object whose exit flag it can ask
    // for, and run() is empty because it is pure virtual in juce::Thread.
    struct Caller : juce::Thread
    {
        Caller() : juce::Thread ("caller") {}
        void run() override {}
    } caller;
    // Set before the file is opened, yet the open below still succeeds and reports status 2; only
    // readFile gives up because of the flag.
    caller.signalThreadShouldExit();
    auto log = std::make_shared<StatusLog>();
    CMirelAudioFile loader (file.getFullPathName(), "", &caller);
    ASSERT_TRUE (loader.openFile (false, -1, 0, 96000, 6.0, new RecordingCallback (log)));
    juce::AudioSampleBuffer* buffer = nullptr;
    loader.readFile (&buffer);
    EXPECT_EQ (buffer, nullptr);
    EXPECT_FALSE (loader.m_readComplete);
    EXPECT_EQ (log->get(), std::vector<int> ({ 2 }));
    // The callback is let go after a stopped read too, while the loader itself still exists.
    EXPECT_TRUE (log->deleted);
}
} // namespace
