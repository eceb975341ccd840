// The AVI file as readers outside the project see it: ffprobe reads what
// the writer made, complete, with holes in its time line, and cut short.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "aviwriter.h"
#include "dshow/testing/ffprobe.h"
#include "win32/paths.h"

namespace {

using dshow::avi::AviWriter;
using dshow::avi::ByteSink;
using dshow::avi::StreamSpec;
using dshow::testing::Probe;
using dshow::testing::ProbeResult;

// Writes into a file as the File Writer does, each write at once.
class FileSink final : public ByteSink {
public:
    explicit FileSink(const std::filesystem::path& path)
        : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
    {
    }
    ~FileSink() override { close(m_fd); }
    bool WriteAt(std::int64_t offset, const std::uint8_t* data, std::size_t size) override
    {
        if (m_failAfter >= 0 && offset + static_cast<std::int64_t>(size) > m_failAfter) return false;
        return pwrite(m_fd, data, size, offset) == static_cast<ssize_t>(size);
    }
    void Finish() override { ++finished; }

    std::int64_t m_failAfter = -1;  // a full disk from this offset on
    int finished = 0;

private:
    int m_fd;
};

// Keeps only the file's first bytes and its length: for files too large
// to keep.
class HeaderSink final : public ByteSink {
public:
    bool WriteAt(std::int64_t offset, const std::uint8_t* data, std::size_t size) override
    {
        if (offset < kKeep) {
            size_t end = std::min<size_t>(kKeep, static_cast<size_t>(offset) + size);
            if (head.size() < end) head.resize(end);
            std::memcpy(head.data() + offset, data, end - static_cast<size_t>(offset));
        }
        length = std::max<std::int64_t>(length, offset + static_cast<std::int64_t>(size));
        return true;
    }
    void Finish() override {}

    static constexpr std::int64_t kKeep = 64 * 1024;
    std::vector<std::uint8_t> head;
    std::int64_t length = 0;
};

StreamSpec Yuy2(int width, int height, std::int64_t frameDuration = 400000)
{
    StreamSpec s;
    s.kind = StreamSpec::kVideo;
    s.compression = 0x32595559;  // 'YUY2'
    s.width = width;
    s.height = height;
    s.bitCount = 16;
    s.frameDuration = frameDuration;
    return s;
}

StreamSpec Pcm(std::uint32_t rate, std::uint16_t channels)
{
    StreamSpec s;
    s.kind = StreamSpec::kAudio;
    s.formatTag = 1;
    s.channels = channels;
    s.sampleRate = rate;
    s.bitsPerSample = 16;
    s.blockAlign = static_cast<std::uint16_t>(channels * 2);
    s.avgBytesPerSec = rate * s.blockAlign;
    return s;
}

std::filesystem::path TempFile(const char* name) { return win32::MachineRoot() / name; }

// Frame n: every byte tells n and its place.
std::vector<std::uint8_t> Frame(size_t size, int n)
{
    std::vector<std::uint8_t> f(size);
    for (size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(n * 7 + i * 3);
    return f;
}

std::uint32_t Dword(const std::vector<std::uint8_t>& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Where a chunk begins in the first bytes of a file (the first match).
size_t Find(const std::vector<std::uint8_t>& b, const char* fourcc, size_t from = 0)
{
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (std::memcmp(b.data() + i, fourcc, 4) == 0) return i;
    return std::string::npos;
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The counts a reader takes the duration from: avih's total frames and each
// stream's length.
struct Counts {
    std::uint32_t totalFrames;
    std::vector<std::uint32_t> lengths;
    bool operator==(const Counts&) const = default;
};
Counts HeaderCounts(const std::vector<std::uint8_t>& file)
{
    Counts c{};
    size_t avih = Find(file, "avih");
    c.totalFrames = Dword(file, avih + 8 + 16);
    for (size_t at = Find(file, "strh"); at != std::string::npos; at = Find(file, "strh", at + 4)) {
        if (at > Find(file, "movi")) break;
        c.lengths.push_back(Dword(file, at + 8 + 32));
    }
    return c;
}

// Video at 25 frames a second and 8 kHz mono audio in tenths of a second,
// interleaved as two capture pins would deliver them, for `tenths` tenths.
void WriteInterleaved(AviWriter& w, int tenths, size_t frameBytes)
{
    std::vector<std::uint8_t> audio(1600);
    for (int t = 0; t < tenths; ++t) {
        for (int f = 0; f < 5; ++f) {
            int n = t * 5 / 2 + f;  // 2.5 frames per tenth
            if (n * 2 >= (t + 1) * 5 || n * 2 < t * 5) continue;
            ASSERT_TRUE(w.WriteVideo(0, Frame(frameBytes, n).data(), frameBytes, n, n % 10 == 0));
        }
        ASSERT_TRUE(w.WriteAudio(1, audio.data(), audio.size()));
    }
}

TEST(AviWriter, RawVideoAndPcmReadBackAsWritten)
{
    auto path = TempFile("plain.avi");
    FileSink sink(path);
    std::string error;
    auto w = AviWriter::Create({Yuy2(32, 16), Pcm(8000, 1)}, &sink, &error);
    ASSERT_TRUE(w) << error;
    WriteInterleaved(*w, 20, 32 * 16 * 2);
    ASSERT_TRUE(w->Finish());
    EXPECT_EQ(sink.finished, 1);

    ProbeResult p = Probe(path);
    ASSERT_TRUE(p.ok) << p.errors;
    const auto* video = p.Stream("video");
    const auto* audio = p.Stream("audio");
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->at("codec_name"), "rawvideo");
    EXPECT_EQ(video->at("pix_fmt"), "yuyv422");
    EXPECT_EQ(video->at("width"), "32");
    EXPECT_EQ(video->at("height"), "16");
    EXPECT_EQ(video->at("r_frame_rate"), "25/1");
    EXPECT_EQ(video->at("nb_read_frames"), "50");
    EXPECT_EQ(audio->at("codec_name"), "pcm_s16le");
    EXPECT_EQ(audio->at("sample_rate"), "8000");
    EXPECT_EQ(audio->at("channels"), "1");
    EXPECT_NEAR(ProbeResult::Number(p.format, "duration"), 2.0, 0.01);

    // The pictures come back byte for byte (frame 17, decoded by ffmpeg).
    std::vector<std::uint8_t> frames = dshow::testing::DecodeRawVideo(path, "yuyv422");
    ASSERT_EQ(frames.size(), 50u * 32 * 16 * 2);
    std::vector<std::uint8_t> f17(frames.begin() + 17 * 1024, frames.begin() + 18 * 1024);
    EXPECT_EQ(f17, Frame(1024, 17));
}

TEST(AviWriter, MissingSlotsKeepTheTimeLine)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t> slots;
        std::vector<double> times;  // of the frames, as ffprobe reads them
    };
    std::vector<Case> cases = {
        {"gaps are held by empty chunks", {0, 1, 5, 6, 20}, {0, 0.04, 0.2, 0.24, 0.8}},
        {"a late first frame keeps its slot", {3, 4, 9}, {0.12, 0.16, 0.36}},
        // Two frames for one slot: the second takes the next one.
        {"a crowded slot moves on", {0, 2, 2, 3}, {0, 0.08, 0.12, 0.16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = TempFile("gaps.avi");
        {
            FileSink sink(path);
            auto w = AviWriter::Create({Yuy2(16, 16)}, &sink, nullptr);
            ASSERT_TRUE(w);
            for (std::int64_t s : c.slots) ASSERT_TRUE(w->WriteVideo(0, Frame(512, 0).data(), 512, s, true));
            ASSERT_TRUE(w->Finish());
        }
        std::vector<double> times = dshow::testing::VideoFrameTimes(path);
        ASSERT_EQ(times.size(), c.times.size());
        for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 0.001) << i;
    }
}

TEST(AviWriter, CheckpointCountsAreTheFinishedFilesCounts)
{
    auto path = TempFile("counts.avi");
    FileSink sink(path);
    auto w = AviWriter::Create({Yuy2(32, 16), Pcm(8000, 1)}, &sink, nullptr);
    ASSERT_TRUE(w);
    WriteInterleaved(*w, 35, 1024);
    EXPECT_GE(w->Checkpoints(), 3);  // at 1, 2 and 3 seconds of each stream
    ASSERT_TRUE(w->Checkpoint());
    Counts running = HeaderCounts(ReadFile(path));
    EXPECT_EQ(running.totalFrames, 88u);  // 3.5 s at 25 a second
    ASSERT_TRUE(w->Finish());
    EXPECT_EQ(HeaderCounts(ReadFile(path)), running);
}

// The process dies in the middle of a recording: no index, no final
// counts. What reached the file up to the last whole second still reads,
// with its duration.
TEST(AviWriter, FileCutShortReadsToItsLastSecond)
{
    auto path = TempFile("cut.avi");
    {
        FileSink sink(path);
        auto w = AviWriter::Create({Yuy2(32, 16), Pcm(8000, 1)}, &sink, nullptr);
        ASSERT_TRUE(w);
        WriteInterleaved(*w, 26, 1024);
        // Gone without Finish.
    }
    ProbeResult p = Probe(path);
    ASSERT_TRUE(p.ok) << p.errors;
    const auto* video = p.Stream("video");
    ASSERT_TRUE(video);
    EXPECT_GE(ProbeResult::Number(*video, "nb_read_frames"), 50);
    double duration = ProbeResult::Number(p.format, "duration");
    EXPECT_GE(duration, 2.0);
    EXPECT_LE(duration, 2.6);
}

// Past 1 GiB libavformat closes the first RIFF with its own counts and goes
// on in an OpenDML extension; the checkpoints must leave those counts
// alone and keep the streams' lengths whole.
TEST(AviWriter, PastTheFirstRiffItsCountStays)
{
    HeaderSink sink;
    auto w = AviWriter::Create({Yuy2(1920, 1080)}, &sink, nullptr);
    ASSERT_TRUE(w);
    const size_t frameBytes = 1920 * 1080 * 2;
    std::vector<std::uint8_t> frame(frameBytes, 0x80);
    for (int n = 0; n < 300; ++n) ASSERT_TRUE(w->WriteVideo(0, frame.data(), frameBytes, n, true));
    ASSERT_GT(sink.length, std::int64_t{1} << 30);
    Counts running = HeaderCounts(sink.head);
    EXPECT_LT(running.totalFrames, 300u);  // the first RIFF's frames only
    EXPECT_GT(running.totalFrames, 250u);
    EXPECT_EQ(running.lengths, std::vector<std::uint32_t>{300});
    ASSERT_TRUE(w->Finish());
    EXPECT_EQ(HeaderCounts(sink.head), running);
}

TEST(AviWriter, RefusesWhatTheFileCannotHold)
{
    auto with = [](StreamSpec s, auto change) {
        change(s);
        return s;
    };
    struct Case {
        const char* name;
        StreamSpec spec;
        bool ok;
    };
    std::vector<Case> cases = {
        {"YUY2", Yuy2(720, 576), true},
        {"RGB24", with(Yuy2(8, 8), [](StreamSpec& s) { s.compression = 0, s.bitCount = 24; }), true},
        {"MPEG-4 by its FOURCC", with(Yuy2(8, 8), [](StreamSpec& s) { s.compression = 0x34504D46; }), true},
        {"an unknown FOURCC", with(Yuy2(8, 8), [](StreamSpec& s) { s.compression = 0x5A5A5A5A; }), false},
        {"RGB of 12 bits", with(Yuy2(8, 8), [](StreamSpec& s) { s.compression = 0, s.bitCount = 12; }), false},
        {"no width", Yuy2(0, 8), false},
        {"no frame duration", Yuy2(8, 8, 0), false},
        {"PCM", Pcm(44100, 2), true},
        {"PCM with a wrong block", with(Pcm(8000, 2), [](StreamSpec& s) { s.blockAlign = 3; }), false},
        {"MP3", with(Pcm(44100, 2), [](StreamSpec& s) { s.formatTag = 0x55, s.avgBytesPerSec = 16000; }), true},
        {"an unknown tag", with(Pcm(44100, 2), [](StreamSpec& s) { s.formatTag = 0x7777; }), false},
        {"no channels", Pcm(8000, 0), false},
    };
    for (const Case& c : cases) EXPECT_EQ(dshow::avi::CanWrite(c.spec), c.ok) << c.name;
    HeaderSink sink;
    std::string error;
    EXPECT_FALSE(AviWriter::Create({Yuy2(0, 8)}, &sink, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(AviWriter::Create({}, &sink, &error));
}

// A full disk shows as a failure within the second, never as success.
TEST(AviWriter, AFullDiskIsReported)
{
    auto path = TempFile("full.avi");
    FileSink sink(path);
    auto w = AviWriter::Create({Yuy2(32, 16)}, &sink, nullptr);
    ASSERT_TRUE(w);
    sink.m_failAfter = 20000;
    bool refused = false;
    for (int n = 0; n < 50 && !refused; ++n) refused = !w->WriteVideo(0, Frame(1024, n).data(), 1024, n, true);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(w->Failed());
    EXPECT_FALSE(w->Error().empty());
    EXPECT_FALSE(w->WriteVideo(0, Frame(1024, 0).data(), 1024, 60, true));
}

}  // namespace
