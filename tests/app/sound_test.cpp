// The window's sounds as the bench hears them: a PulseAudio server of the test's own plays into
// a null sink, the default sink, whose monitor parec records into a file; the test drives the
// window through its verdicts and tells each sound from the recording by its tones' pitches.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "app/verdict_band.h"
#include "rcs/rcs_wrapper.h"
#include "tests/app/window_fixture.h"
#include "tests/meter_bench.h"
#include "tests/temp_folder.h"

extern char** environ;

namespace tamsel::test {
namespace {

constexpr int kRate = 44100;
// The recording is looked at in frames of 20 ms: long enough to tell 587 Hz from 660 Hz, short
// enough for a 70 ms tone to fill a few.
constexpr size_t kFrame = kRate / 50;
constexpr int kFrameMs = 20;
// A frame this loud (RMS of full scale 32767) carries a tone; the sounds play at 0.3 and more.
constexpr double kLoud = 1500;
// A sound ends after this much quiet; the pauses within a sound are shorter.
constexpr int kQuietAfterSoundMs = 300;
constexpr const char* kSink = "tamsel_test";

// A program the test starts, with more environment, its output into files. It dies with the
// test's process, so that no server outlives a test that crashed.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment,
          const std::string& outFile, const std::string& errFile) {
        std::vector<std::string> env(environment);
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

  private:
    pid_t pid_ = -1;
};

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process's PulseAudio server, with the null sink as its only and default sink. Started
// once: Qt's audio connects to one server for the life of the process.
class AudioServer {
  public:
    // The server, or nullptr and why it cannot run here.
    static AudioServer* Get(std::string& why) {
        static std::string failure;
        static std::unique_ptr<AudioServer> server = [] {
            auto started = std::make_unique<AudioServer>();
            failure = started->Start();
            return failure.empty() ? std::move(started) : nullptr;
        }();
        why = failure;
        return server.get();
    }

    std::string Address() const { return "unix:" + folder_.Join("native"); }

  private:
    // Empty once the server answers, else why it does not.
    std::string Start() {
        if (folder_.path().empty()) return "no temporary folder";
        const std::string script = folder_.Join("server.pa");
        std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                              << folder_.Join("native") << "\n"
                              << "load-module module-null-sink sink_name=" << kSink
                              << " format=s16le rate=" << kRate << " channels=1\n"
                              << "set-default-sink " << kSink << "\n";
        const std::string log = folder_.Join("server.log");
        ::mkdir(folder_.Join("run").c_str(), 0700);
        // As root, too: a server of the test's own, never the system's, in a folder of its own.
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "-F", script,
                                     "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                                     "--log-level=info", "--log-target=stderr"},
            std::vector<std::string>{"HOME=" + folder_.path(),
                                     "XDG_RUNTIME_DIR=" + folder_.Join("run")},
            "/dev/null", log);
        const bool answered = WaitUntil(
            [&] {
                return !server_->Running() ||
                       FileText(log).find("Daemon startup complete") != std::string::npos;
            },
            std::chrono::seconds(30));
        if (answered && server_->Running()) return "";
        return "the PulseAudio server did not start: " + FileText(log);
    }

    testing::TempDir folder_{"tamsel-audio-"};
    std::unique_ptr<Child> server_;
};

// One tone of a sound as heard: its pitch and how long it lasted.
struct Tone {
    double hz;
    int ms;
};
using Sound = std::vector<Tone>;

// The power of the samples at one frequency (Goertzel).
double PowerAt(const int16_t* samples, size_t count, double hz) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
    double previous = 0;
    double beforePrevious = 0;
    for (size_t i = 0; i < count; ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious -
           coefficient * previous * beforePrevious;
}

// The frame's strongest pitch between 100 Hz and 2 kHz: a coarse search, then a fine one.
double PitchOf(const int16_t* frame) {
    const auto strongest = [&](double from, double to, double step) {
        double best = from;
        double bestPower = -1;
        for (double hz = from; hz <= to; hz += step) {
            const double power = PowerAt(frame, kFrame, hz);
            if (power > bestPower) {
                best = hz;
                bestPower = power;
            }
        }
        return best;
    };
    const double coarse = strongest(100, 2000, 20);
    return strongest(coarse - 20, coarse + 20, 1);
}

// What parec has written so far, looked at frame by frame as it comes.
class Recording {
  public:
    explicit Recording(const std::string& serverAddress)
        : parec_({"parec", std::string("--device=") + kSink + ".monitor", "--raw", "--format=s16le",
                  "--rate=" + std::to_string(kRate), "--channels=1", "--latency-msec=20"},
                 {"PULSE_SERVER=" + serverAddress}, folder_.Join("monitor.raw"),
                 folder_.Join("parec.log")),
          file_(folder_.Join("monitor.raw"), std::ios::binary) {}

    // Reads what has come since; false once parec has ended.
    bool Take() {
        char buffer[65536];
        for (;;) {
            file_.read(buffer, sizeof buffer);
            const std::streamsize got = file_.gcount();
            pending_.append(buffer, static_cast<size_t>(got));
            if (got < static_cast<std::streamsize>(sizeof buffer)) break;
        }
        file_.clear();  // at the file's end for now; it grows
        while (pending_.size() >= kFrame * 2) {
            std::vector<int16_t> frame(kFrame);
            std::memcpy(frame.data(), pending_.data(), kFrame * 2);
            pending_.erase(0, kFrame * 2);
            double sum = 0;
            for (const int16_t s : frame) sum += static_cast<double>(s) * s;
            const bool loud = std::sqrt(sum / kFrame) >= kLoud;
            pitches_.push_back(loud ? PitchOf(frame.data()) : 0);
        }
        return parec_.Running();
    }
    // Frames so far.
    size_t Frames() const { return pitches_.size(); }
    size_t LoudFramesFrom(size_t from) const {
        return static_cast<size_t>(
            std::count_if(pitches_.begin() + static_cast<std::ptrdiff_t>(from), pitches_.end(),
                          [](double pitch) { return pitch != 0; }));
    }
    std::string Log() const { return FileText(folder_.Join("parec.log")); }

    // The sounds from frame `from` on that have ended (quiet for a while after them).
    std::vector<Sound> SoundsFrom(size_t from) const {
        std::vector<Sound> sounds;
        Sound sound;
        std::vector<double> tone;  // the current tone's frames' pitches
        int quietMs = 0;
        const auto endTone = [&] {
            // A single frame is the step between two tones or a fade, not a tone.
            if (tone.size() > 1) {
                std::sort(tone.begin(), tone.end());
                sound.push_back({tone[tone.size() / 2], static_cast<int>(tone.size()) * kFrameMs});
            }
            tone.clear();
        };
        for (size_t i = from; i < pitches_.size(); ++i) {
            const double pitch = pitches_[i];
            if (pitch == 0) {
                endTone();
                quietMs += kFrameMs;
                if (quietMs >= kQuietAfterSoundMs && !sound.empty()) {
                    sounds.push_back(sound);
                    sound.clear();
                }
                continue;
            }
            quietMs = 0;
            if (!tone.empty() && std::abs(pitch - tone.back()) > 0.04 * tone.back()) endTone();
            tone.push_back(pitch);
        }
        return sounds;
    }

  private:
    testing::TempDir folder_{"tamsel-recording-"};
    Child parec_;
    std::ifstream file_;
    std::string pending_;
    std::vector<double> pitches_;  // a frame each: its pitch, 0 when quiet
};

bool Near(double hz, double expected) {
    return std::abs(hz - expected) <= 0.03 * expected;
}

// The verdict a sound says, by its tones as an operator hears them: PASS rises from 880 Hz to
// 1320 Hz, FAIL is one low 220 Hz tone of over half a second, SCAN AGAIN two short 660 Hz beeps.
std::string NameOf(const Sound& sound) {
    if (sound.size() == 2 && Near(sound[0].hz, 880) && Near(sound[1].hz, 1320)) return "PASS";
    if (sound.size() == 1 && Near(sound[0].hz, 220) && sound[0].ms >= 500) return "FAIL";
    if (sound.size() == 2 && Near(sound[0].hz, 660) && Near(sound[1].hz, 660) &&
        sound[0].ms <= 150 && sound[1].ms <= 150) {
        return "SCAN AGAIN";
    }
    std::string tones = "unknown:";
    for (const Tone& tone : sound) {
        tones +=
            " " + std::to_string(std::lround(tone.hz)) + " Hz " + std::to_string(tone.ms) + " ms";
    }
    return tones;
}

class SoundTest : public WindowFixture {
  protected:
    void SetUp() override {
        std::string why;
        AudioServer* server = AudioServer::Get(why);
        if (!server) GTEST_SKIP() << "no audio server for the test: " << why;
        // Before the window's first sound: Qt's audio connects to this server from then on.
        ::setenv("PULSE_SERVER", server->Address().c_str(), 1);
        WindowFixture::SetUp();
        recording_ = std::make_unique<Recording>(server->Address());
        ASSERT_TRUE(WaitUntil([&] { return !recording_->Take() || recording_->Frames() > 0; }))
            << "parec records nothing: " << recording_->Log();
        ASSERT_GT(recording_->Frames(), 0u) << "parec ended: " << recording_->Log();
    }

    void TearDown() override {
        recording_.reset();
        WindowFixture::TearDown();
    }

    // A window on a bench whose instrument reports no address: the unit's is the MAC field's.
    CMainDlg& OpenStation() {
        StartBench(MeterBench(""));
        WriteFile("relay.bin", kMeterRelayBin);
        CMainDlg& window = OpenWindow();
        auto* port = Control<QComboBox>(kIdComPort);
        port->setCurrentIndex(port->findText(QString::number(bench_->ComNumber())));
        EXPECT_GE(port->currentIndex(), 0);
        return window;
    }

    // Starts a unit with that label, waits for its verdict and then for the sounds it made.
    std::vector<Sound> UnitSounds(const QString& label, const QString& verdict) {
        recording_->Take();
        const size_t from = recording_->Frames();
        Control<QLineEdit>(kIdMacAddress)->setText(label);
        RunJob();
        EXPECT_EQ(Window().Band()->Word(), verdict);
        std::vector<Sound> sounds;
        EXPECT_TRUE(WaitUntil(
            [&] {
                if (!recording_->Take()) return true;
                sounds = recording_->SoundsFrom(from);
                return !sounds.empty();
            },
            std::chrono::seconds(20)))
            << "no sound recorded after " << verdict.toStdString();
        return sounds;
    }

    std::unique_ptr<Recording> recording_;
};

std::vector<std::string> Names(const std::vector<Sound>& sounds) {
    std::vector<std::string> names;
    for (const Sound& sound : sounds) names.push_back(NameOf(sound));
    return names;
}

// PASS, FAIL and SCAN AGAIN each sound through the audio device, each its own sound, in the
// order of the verdicts.
TEST_F(SoundTest, EachVerdictHasASoundOfItsOwn) {
    OpenStation();
    Operator op;
    std::vector<std::string> heard;
    for (const std::string& name : Names(UnitSounds("02D4E6000001", "PASS"))) {
        heard.push_back(name);
    }
    ASSERT_TRUE(bench_->InjectFault(0, rcs::kSelectDevice, sim::FaultKind::Refusal));
    for (const std::string& name : Names(UnitSounds("02D4E6000002", "FAIL"))) {
        heard.push_back(name);
    }
    for (const std::string& name : Names(UnitSounds("02D4E60000031", "SCAN AGAIN"))) {
        heard.push_back(name);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"PASS", "FAIL", "SCAN AGAIN"}));
}

// [Sound] Enabled=0 silences the station: a PASS is not heard, and config.ini keeps the key.
TEST_F(SoundTest, ASilencedStationMakesNoSound) {
    WriteFile("config.ini", "[Sound]\nEnabled=0\n");
    OpenStation();
    Operator op;
    recording_->Take();
    const size_t from = recording_->Frames();
    Control<QLineEdit>(kIdMacAddress)->setText(QStringLiteral("02D4E6000001"));
    RunJob();
    EXPECT_EQ(Window().Band()->Word(), "PASS");
    // Two seconds of the recording after the verdict, by the recording's own clock: an enabled
    // station's PASS is heard well within that.
    const size_t until = recording_->Frames() + 2000 / kFrameMs;
    ASSERT_TRUE(WaitUntil([&] { return !recording_->Take() || recording_->Frames() >= until; }))
        << recording_->Log();
    ASSERT_GE(recording_->Frames(), until) << "parec ended: " << recording_->Log();
    EXPECT_EQ(recording_->LoudFramesFrom(from), 0u)
        << "heard: " << ::testing::PrintToString(Names(recording_->SoundsFrom(from)));
    CloseWindow();
    EXPECT_EQ(ConfigValue("Sound", "Enabled"), "0");
}

}  // namespace
}  // namespace tamsel::test
