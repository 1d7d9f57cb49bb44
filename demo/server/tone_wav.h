#pragma once

#include <QByteArray>

namespace pexal {

// A mono 16-bit PCM WAV file holding a sine tone that fades in and out, so the
// demo lessons have real, playable media without shipping any.
QByteArray makeToneWav(double frequencyHz, int durationMs, int sampleRate = 16000);

} // namespace pexal
