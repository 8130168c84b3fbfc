// Writes the window's sounds as WAV files (16-bit PCM, mono, 44.1 kHz) into the folder given on
// the command line; the build runs it and compiles the files into the window as Qt resources.
// Each sound is a few sine tones, each its own pitch, so that an operator tells them apart
// without looking: PASS rises, FAIL is low and long, SCAN AGAIN beeps twice, CHECK LABEL warbles,
// a question waiting chimes softly, a key refused during a job ticks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
// Each tone fades in and out over this long, so that it starts and ends without a click.
constexpr double kFadeMs = 5;
// Quiet at each sound's end: Qt's audio output may stop up to this much before a sound's last
// sample, and then cuts only quiet, never a tone.
constexpr double kTailMs = 250;

struct Tone {
    double hz;  // 0: silence
    double ms;
    double level;  // of full scale
};

struct SoundFile {
    const char* name;
    std::vector<Tone> tones;
};

const std::vector<SoundFile>& Sounds() {
    static const std::vector<SoundFile> sounds = {
        {"pass.wav", {{880, 120, 0.5}, {1320, 200, 0.5}}},
        {"fail.wav", {{220, 700, 0.6}}},
        {"scan_again.wav", {{660, 90, 0.5}, {0, 80, 0}, {660, 90, 0.5}}},
        {"check_label.wav", {{1175, 100, 0.5}, {784, 100, 0.5}, {1175, 100, 0.5}, {784, 100, 0.5}}},
        {"question.wav", {{587, 200, 0.3}, {0, 60, 0}, {494, 260, 0.3}}},
        {"refused.wav", {{330, 70, 0.4}}},
    };
    return sounds;
}

std::vector<int16_t> Samples(std::vector<Tone> tones) {
    tones.push_back({0, kTailMs, 0});
    std::vector<int16_t> samples;
    for (const Tone& tone : tones) {
        const int count = static_cast<int>(tone.ms * kRate / 1000);
        const double fade = kFadeMs * kRate / 1000;
        for (int i = 0; i < count; ++i) {
            const double envelope = std::min({1.0, i / fade, (count - 1 - i) / fade});
            const double value =
                tone.level * envelope * std::sin(2 * std::numbers::pi * tone.hz * i / kRate);
            samples.push_back(static_cast<int16_t>(std::lround(value * 32767)));
        }
    }
    return samples;
}

void Put(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string Wav(const std::vector<int16_t>& samples) {
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out = "RIFF";
    Put(out, 36 + dataBytes, 4);
    out += "WAVEfmt ";
    Put(out, 16, 4);         // the format chunk's size
    Put(out, 1, 2);          // PCM
    Put(out, 1, 2);          // mono
    Put(out, kRate, 4);      // samples a second
    Put(out, kRate * 2, 4);  // bytes a second
    Put(out, 2, 2);          // bytes a frame
    Put(out, 16, 2);         // bits a sample
    out += "data";
    Put(out, dataBytes, 4);
    for (int16_t sample : samples) Put(out, static_cast<uint16_t>(sample), 2);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER (writes the window's sound files into FOLDER)\n",
                     argv[0]);
        return 2;
    }
    for (const SoundFile& sound : Sounds()) {
        const std::string path = std::string(argv[1]) + "/" + sound.name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << Wav(Samples(sound.tones));
        file.close();
        if (!file) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
            return 1;
        }
    }
    return 0;
}
