/*
 * Helpers that synthesise test signals, write them to audio files, run external programs and
 * measure samples. Signals from makeIntSignal and makeSines can go through the WAV and generic
 * writers, and fitSine or correlation then reduce what comes back to figures a test can bound. The
 * tool and writer helpers report failure as false, whereas convert raises a gtest expectation and
 * carries on. Apart from the one-time format registration, nothing here is kept between calls.
 */
#include "MediaTestSupport.h"

#include "HarbellTestSupport.h"
#include "media/AudioFormatRegistration.h"
#include "media/SampleRateConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace mediatest
{
// The function-local static is initialised by the first call only, so each test can call this
// without regard to test order.
void ensureFormats()
{
    static const bool registered = registerAudioFormats (true);
    juce::ignoreUnused (registered);
}

juce::File tempFolder (const juce::String& prefix)
{
    return harbell::test::makeTempFolder (prefix);
}

bool runTool (const juce::StringArray& args, juce::String* output, int timeoutMs)
{
    juce::ChildProcess process;
    if (! process.start (args, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return false;
    // The pipe is emptied before the wait, because a child that fills it would block on its next
    // write and not exit.
    const auto text = process.readAllProcessOutput();
    // Handed over before the exit code is judged, so the caller gets a failing tool's messages
    // too.
    if (output != nullptr)
        *output = text;
    if (! process.waitForProcessToFinish (timeoutMs))
    {
        process.kill();
        return false;
    }
    return process.getExitCode() == 0;
}

bool hasTool (const juce::String& name)
{
    // "command -v" is built into the shell, hence the detour through sh; it exits with non-zero
    // when the name is not found.
    return runTool ({ "sh", "-c", "command -v " + name });
}

std::vector<std::vector<int>> makeIntSignal (int channels, int frames, int bits, juce::uint32 seed)
{
    std::vector<std::vector<int>> data ((size_t) channels, std::vector<int> ((size_t) frames));
    const double full = std::ldexp (1.0, bits - 1) - 1.0;
    // One generator runs on through all channels, so the noise of channel 1 depends on the frame
    // count as well as on the seed.
    juce::Random random ((juce::int64) seed);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
        {
            const double s = 0.6 * std::sin (2.0 * M_PI * (220.0 * (c + 1)) * i / 44100.0);
            const double r = 0.1 * (random.nextDouble() * 2.0 - 1.0);
            // The sine and noise peak at 0.6 + 0.1 = 0.7 of full scale, so rounding cannot leave
            // the range: at 16 bits the limit is about 22937 of 32767.
            data[(size_t) c][(size_t) i] = (int) std::lround ((s + r) * full);
        }
    return data;
}

bool writeWavInts (const juce::File& file, const std::vector<std::vector<int>>& data, double rate, int bits)
{
    // An existing file has to go first, since JUCE's file output stream would append to it.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned) data.size(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream once it exists; before that the unique_ptr frees it on the early
    // return.
    stream.release();
    const int frames = (int) data[0].size();
    std::vector<std::vector<int>> justified (data);
    std::vector<const int*> ptrs;
    for (auto& ch : justified)
    {
        // JUCE's writer takes samples left-justified in 32 bits, so a 16-bit 1 becomes 65536. The
        // shift is done unsigned to keep negative values well defined.
        for (auto& v : ch)
            v = (int) ((juce::uint32) v << (32 - bits));
        ptrs.push_back (ch.data());
    }
    // The writer expects the channel list to end with a null pointer.
    ptrs.push_back (nullptr);
    return writer->write (ptrs.data(), frames);
}

bool writeFloats (juce::AudioFormat& format, const juce::File& file, const juce::AudioBuffer<float>& data, double rate,
                  int bits)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), rate, (unsigned) data.getNumChannels(), bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer (data, 0, data.getNumSamples());
}

juce::AudioBuffer<float> makeSines (int channels, int frames, double rate, double amplitude, double baseFrequency)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b.setSample (c, i, (float) (amplitude * std::sin (2.0 * M_PI * baseFrequency * (c + 1) * i / rate)));
    return b;
}

// Solves for a, b and d in a*sin + b*cos + d, which needs no starting phase, then measures what
// the fit leaves over. The elimination does not swap rows, so the frequency must lie strictly
// between 0 and half the rate, where no column vanishes.
SineFit fitSine (const float* x, int n, double frequency, double rate, double bandwidth)
{
    // Normal equations for a*sin + b*cos + d.
    double m[3][3] = {}, v[3] = {};
    for (int i = 0; i < n; ++i)
    {
        const double w = 2.0 * M_PI * frequency * i / rate;
        const double f[3] = { std::sin (w), std::cos (w), 1.0 };
        for (int r = 0; r < 3; ++r)
        {
            v[r] += f[r] * x[i];
            for (int c = 0; c < 3; ++c)
                m[r][c] += f[r] * f[c];
        }
    }
    // Gaussian elimination.
    for (int p = 0; p < 3; ++p)
        for (int r = p + 1; r < 3; ++r)
        {
            const double k = m[r][p] / m[p][p];
            for (int c = p; c < 3; ++c)
                m[r][c] -= k * m[p][c];
            v[r] -= k * v[p];
        }
    double s[3];
    for (int r = 2; r >= 0; --r)
    {
        double acc = v[r];
        for (int c = r + 1; c < 3; ++c)
            acc -= m[r][c] * s[c];
        s[r] = acc / m[r][r];
    }
    std::vector<double> e ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        const double w = 2.0 * M_PI * frequency * i / rate;
        e[(size_t) i] = x[i] - (s[0] * std::sin (w) + s[1] * std::cos (w) + s[2]);
    }
    double residual = 0.0;
    if (bandwidth > 0.0)
    {
        // Blackman-windowed sinc lowpass, 511 taps; only fully covered outputs count.
        const int taps = 511, half = taps / 2;
        std::vector<double> h ((size_t) taps);
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
        {
            // The middle tap is the limit of sin(x)/x, which would otherwise divide zero by zero.
            const double t = k - half;
            const double sinc =
                t == 0 ? 2.0 * bandwidth / rate : std::sin (2.0 * M_PI * bandwidth / rate * t) / (M_PI * t);
            const double w =
                0.42 - 0.5 * std::cos (2.0 * M_PI * k / (taps - 1)) + 0.08 * std::cos (4.0 * M_PI * k / (taps - 1));
            h[(size_t) k] = sinc * w;
            sum += h[(size_t) k];
        }
        int count = 0;
        for (int i = half; i < n - half; ++i)
        {
            double acc = 0.0;
            // Dividing by the tap sum gives unity gain at DC. The taps are symmetric, so they need
            // no reversal.
            for (int k = 0; k < taps; ++k)
                acc += h[(size_t) k] / sum * e[(size_t) (i - half + k)];
            residual += acc * acc;
            ++count;
        }
        // Scales the sum over the covered outputs up to n samples, because the level below divides
        // by n. At least 511 samples are needed for one covered output.
        residual = residual * n / std::max (1, count);
    }
    else
        for (double err : e)
            residual += err * err;
    SineFit fit;
    fit.amplitude = std::sqrt (s[0] * s[0] + s[1] * s[1]);
    const double signalPower = fit.amplitude * fit.amplitude / 2.0;
    // A sine of amplitude 0.5 has power 0.125; a mean squared residual of 1.25e-7 then gives -60
    // dB.
    fit.thdPlusNoiseDb = 10.0 * std::log10 ((residual / n) / signalPower);
    return fit;
}

// Removing the means and dividing by both spreads makes the result blind to offset and positive
// gain. Neither input may be constant, as the divisor would vanish.
double correlation (const float* a, const float* b, int n)
{
    double ma = 0, mb = 0;
    for (int i = 0; i < n; ++i)
    {
        ma += a[i];
        mb += b[i];
    }
    ma /= n;
    mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < n; ++i)
    {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt (saa * sbb);
}

// Feeds channel 0 only. The last block may be short: 10000 samples in blocks of 4096 go in as
// 4096, 4096 and 1808. The block size must be positive for the loop to advance.
std::vector<float> convert (SampleRateConverter& src, const std::vector<float>& in, int block)
{
    std::vector<float> out, buffer ((size_t) src.getMaxOutputFrames());
    for (size_t pos = 0; pos < in.size(); pos += (size_t) block)
    {
        const int n = (int) std::min<size_t> ((size_t) block, in.size() - pos);
        const int got = src.process (0, in.data() + pos, n, buffer.data());
        EXPECT_GE (got, 0);
        out.insert (out.end(), buffer.begin(), buffer.begin() + std::max (0, got));
    }
    int got;
    // Drain is called repeatedly because one call may not return the whole tail.
    while ((got = src.drain (0, buffer.data())) > 0)
        out.insert (out.end(), buffer.begin(), buffer.begin() + got);
    return out;
}
} // namespace mediatest
