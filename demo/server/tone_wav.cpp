/*
 * Builds a complete mono 16-bit PCM WAV file in memory: a 44-byte RIFF header, then one
 * little-endian sample per frame of a sine wave at 0.3 of full scale with linear fades at both
 * ends.
 */
#include "demo/server/tone_wav.h"

#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace pexal {

namespace {

void appendLe32(QByteArray &out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendLe16(QByteArray &out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

} // namespace

QByteArray makeToneWav(double frequencyHz, int durationMs, int sampleRate) {
    // Widened to 64 bits before multiplying, and a negative duration counts as zero; 500 ms at
    // 16000 Hz gives 8000 samples, so 16000 data bytes.
    const quint32 samples = quint32(qint64(std::max(durationMs, 0)) * sampleRate / 1000);
    const quint32 dataBytes = samples * 2;
    // Each fade lasts a twentieth of a second, at least one sample: 800 samples at 16000 Hz.
    const quint32 fadeSamples = std::max<quint32>(1, quint32(sampleRate / 20));

    QByteArray wav;
    wav.reserve(44 + dataBytes);
    wav.append("RIFF");
    // The RIFF size excludes its own 8-byte tag and length: 36 header bytes plus the data.
    appendLe32(wav, 36 + dataBytes);
    wav.append("WAVE");
    wav.append("fmt ");
    appendLe32(wav, 16); // size of the format block
    appendLe16(wav, 1);  // PCM
    appendLe16(wav, 1);  // mono
    appendLe32(wav, sampleRate);
    appendLe32(wav, sampleRate * 2); // bytes per second
    appendLe16(wav, 2);              // bytes per frame
    appendLe16(wav, 16);             // bits per sample
    wav.append("data");
    appendLe32(wav, dataBytes);

    for (quint32 i = 0; i < samples; ++i) {
        // A short linear fade at both ends avoids clicks.
        const double fade = std::min({1.0, double(i) / fadeSamples, double(samples - 1 - i) / fadeSamples});
        const double value = 0.3 * fade * std::sin(2.0 * std::numbers::pi * frequencyHz * i / sampleRate);
        // Casting through qint16 keeps negative samples' two's-complement bits.
        appendLe16(wav, quint16(qint16(std::lround(value * 32767.0))));
    }
    return wav;
}

} // namespace pexal
