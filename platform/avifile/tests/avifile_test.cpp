// The AVI file library against files the ffmpeg command line writes and
// against small files built here, whole, cut short and damaged.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avifile/avifile.h"
#include "com/live.h"
#include "win32/paths.h"

namespace {

namespace fs = std::filesystem;

fs::path Folder()
{
    fs::path folder = win32::DriveFolder('c') / "clips";
    fs::create_directories(folder);
    return folder;
}

// Runs the ffmpeg command line; the clip lands in C:\clips\<name>.
fs::path Ffmpeg(const std::string& args, const std::string& name)
{
    fs::path out = Folder() / name;
    std::string command = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "ffmpeg failed: " << command;
    return out;
}

void Write(const fs::path& path, const std::vector<BYTE>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

std::vector<BYTE> Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// RIFF pieces for files built by hand.
void Put32(std::vector<BYTE>* out, DWORD v)
{
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}

std::vector<BYTE> ChunkOf(DWORD id, const std::vector<BYTE>& body)
{
    std::vector<BYTE> out;
    Put32(&out, id);
    Put32(&out, static_cast<DWORD>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) out.push_back(0);
    return out;
}

std::vector<BYTE> ListOf(DWORD form, const std::vector<std::vector<BYTE>>& chunks)
{
    std::vector<BYTE> body;
    Put32(&body, form);
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    return ChunkOf(MAKEFOURCC('L', 'I', 'S', 'T'), body);
}

std::vector<BYTE> MainHeader(DWORD width, DWORD height, DWORD streams)
{
    std::vector<BYTE> h;
    for (DWORD v : {40000u, 1000u, 0u, 0x10u, 25u, 0u, streams, 0u, width, height, 0u, 0u, 0u, 0u}) Put32(&h, v);
    return ChunkOf(MAKEFOURCC('a', 'v', 'i', 'h'), h);
}

std::vector<BYTE> StreamList(DWORD type, DWORD handler)
{
    std::vector<BYTE> h;
    for (DWORD v : {type, handler, 0u, 0u, 0u, 1u, 25u, 0u, 25u, 0u, 0u, 0u}) Put32(&h, v);
    Put32(&h, 0);
    Put32(&h, 0);  // the frame rectangle
    return ListOf(MAKEFOURCC('s', 't', 'r', 'l'),
                  {ChunkOf(MAKEFOURCC('s', 't', 'r', 'h'), h), ChunkOf(MAKEFOURCC('s', 't', 'r', 'f'), std::vector<BYTE>(40))});
}

// A file with the given streams and a short movie list.
std::vector<BYTE> HandMadeAvi(DWORD width, DWORD height, const std::vector<DWORD>& types)
{
    std::vector<std::vector<BYTE>> headers{MainHeader(width, height, static_cast<DWORD>(types.size()))};
    for (DWORD t : types) headers.push_back(StreamList(t, t == streamtypeVIDEO ? MAKEFOURCC('M', 'J', 'P', 'G') : 0));
    std::vector<BYTE> riffBody;
    Put32(&riffBody, MAKEFOURCC('A', 'V', 'I', ' '));
    for (const auto& c : {ListOf(MAKEFOURCC('h', 'd', 'r', 'l'), headers),
                          ListOf(MAKEFOURCC('m', 'o', 'v', 'i'), {ChunkOf(MAKEFOURCC('0', '0', 'd', 'c'), std::vector<BYTE>(64))})})
        riffBody.insert(riffBody.end(), c.begin(), c.end());
    return ChunkOf(MAKEFOURCC('R', 'I', 'F', 'F'), riffBody);
}

struct Opened {
    HRESULT hr;
    AVIFILEINFOW info{};
    bool video = false;
};

// What a caller learns: open, main header, has a video stream; all released.
Opened Probe(const std::u16string& windowsPath)
{
    Opened result{};
    PAVIFILE file = nullptr;
    result.hr = AVIFileOpenW(&file, windowsPath.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr);
    if (FAILED(result.hr)) {
        EXPECT_EQ(file, nullptr);
        return result;
    }
    EXPECT_EQ(AVIFileInfoW(file, &result.info, sizeof result.info), AVIERR_OK);
    PAVISTREAM stream = nullptr;
    result.video = AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) == AVIERR_OK;
    AVIStreamRelease(stream);
    EXPECT_EQ(AVIFileRelease(file), 0u);
    return result;
}

class AviFileTest : public testing::Test {
protected:
    void SetUp() override { AVIFileInit(); }
    void TearDown() override
    {
        AVIFileExit();
        // Every file and stream handed out was released.
        EXPECT_EQ(com::LiveObjects::Count("CAVIFile"), 0);
        EXPECT_EQ(com::LiveObjects::Count("CAVIStream"), 0);
    }
};

// Files written by another program: the main header's size and the stream
// types come out as ffprobe would tell them.
TEST_F(AviFileTest, ReadsFilesTheFfmpegCommandLineWrites)
{
    Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mjpeg", "video.avi");
    Ffmpeg("-f lavfi -i testsrc=size=176x144:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 -t 1 "
           "-c:v mpeg4 -c:a pcm_s16le",
           "both.avi");
    Ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=22050 -t 1 -c:a pcm_s16le", "audio.avi");

    Opened video = Probe(u"C:\\clips\\video.avi");
    ASSERT_EQ(video.hr, AVIERR_OK);
    EXPECT_TRUE(video.video);
    EXPECT_EQ(video.info.dwWidth, 320u);
    EXPECT_EQ(video.info.dwHeight, 240u);
    EXPECT_EQ(video.info.dwStreams, 1u);
    EXPECT_EQ(video.info.dwLength, 25u);
    EXPECT_EQ(video.info.dwScale, 40000u);  // microseconds per frame over a rate of a million

    Opened both = Probe(u"C:\\clips\\both.avi");
    ASSERT_EQ(both.hr, AVIERR_OK);
    EXPECT_TRUE(both.video);
    EXPECT_EQ(both.info.dwWidth, 176u);
    EXPECT_EQ(both.info.dwHeight, 144u);
    EXPECT_EQ(both.info.dwStreams, 2u);

    // Audio only: it opens, but has no video stream.
    Opened audio = Probe(u"C:\\clips\\audio.avi");
    ASSERT_EQ(audio.hr, AVIERR_OK);
    EXPECT_FALSE(audio.video);
    EXPECT_EQ(audio.info.dwStreams, 1u);
}

// Streams are found by type and by their index among that type.
TEST_F(AviFileTest, StreamsByTypeAndIndex)
{
    Write(Folder() / "mixed.avi", HandMadeAvi(640, 480, {streamtypeAUDIO, streamtypeVIDEO, streamtypeAUDIO}));
    PAVIFILE file = nullptr;
    ASSERT_EQ(AVIFileOpenA(&file, "C:\\clips\\mixed.avi", OF_READ, nullptr), AVIERR_OK);
    struct Case {
        DWORD type;
        LONG index;
        HRESULT expected;
        DWORD handler;
    };
    const Case cases[] = {
        {streamtypeVIDEO, 0, AVIERR_OK, MAKEFOURCC('M', 'J', 'P', 'G')},
        {streamtypeVIDEO, 1, AVIERR_NODATA, 0},
        {streamtypeAUDIO, 1, AVIERR_OK, 0},
        {streamtypeAUDIO, 2, AVIERR_NODATA, 0},
        {0, 1, AVIERR_OK, MAKEFOURCC('M', 'J', 'P', 'G')},  // any type: the second stream
        {streamtypeTEXT, 0, AVIERR_NODATA, 0},
        {streamtypeVIDEO, -1, AVIERR_BADPARAM, 0},
    };
    for (const Case& c : cases) {
        PAVISTREAM stream = nullptr;
        EXPECT_EQ(AVIFileGetStream(file, &stream, c.type, c.index), c.expected) << c.type << " #" << c.index;
        if (c.expected != AVIERR_OK) {
            EXPECT_EQ(stream, nullptr);
            continue;
        }
        AVISTREAMINFOW info{};
        ASSERT_EQ(AVIStreamInfoW(stream, &info, sizeof info), AVIERR_OK);
        EXPECT_EQ(info.fccHandler, c.handler);
        EXPECT_EQ(info.dwRate, 25u);
        AVIStreamRelease(stream);
    }
    AVIFILEINFOW info{};
    ASSERT_EQ(AVIFileInfoW(file, &info, sizeof info), AVIERR_OK);
    EXPECT_EQ(info.dwStreams, 3u);
    EXPECT_EQ(info.dwFlags, AVIFILEINFO_HASINDEX);
    EXPECT_EQ(std::u16string(info.szFileType), u"AVI File");
    // A short buffer gets what fits and nothing beyond it.
    DWORD firstTwo[3] = {0, 0, 0xDEADBEEF};
    EXPECT_EQ(AVIFileInfoW(file, reinterpret_cast<AVIFILEINFOW*>(firstTwo), 8), AVIERR_OK);
    EXPECT_EQ(firstTwo[2], 0xDEADBEEFu);
    AVIFileRelease(file);
}

// Not an AVI, not there, or asked for what a reader cannot do.
TEST_F(AviFileTest, RefusesWhatItCannotRead)
{
    std::ofstream(Folder() / "notes.txt") << "This is a text file, not a movie.\n";
    Write(Folder() / "wave.wav", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'});
    Write(Folder() / "empty.avi", {});
    Write(Folder() / "good.avi", HandMadeAvi(32, 32, {streamtypeVIDEO}));
    fs::create_directories(Folder() / "folder.avi");
    struct Case {
        const char* path;
        UINT mode;
        HRESULT expected;
    };
    const Case cases[] = {
        {"C:\\clips\\notes.txt", OF_READ, AVIERR_BADFORMAT},
        {"C:\\clips\\wave.wav", OF_READ, AVIERR_BADFORMAT},
        {"C:\\clips\\empty.avi", OF_READ, AVIERR_BADFORMAT},
        {"C:\\clips\\missing.avi", OF_READ, AVIERR_FILEOPEN},
        {"C:\\clips\\folder.avi", OF_READ, AVIERR_FILEOPEN},
        {"\\\\server\\share\\good.avi", OF_READ, AVIERR_FILEOPEN},
        {"", OF_READ, AVIERR_FILEOPEN},
        {"C:\\clips\\good.avi", OF_WRITE, AVIERR_READONLY},
        {"C:\\clips\\good.avi", OF_CREATE | OF_WRITE, AVIERR_READONLY},
        {"C:\\clips\\good.avi", OF_READ, AVIERR_OK},
    };
    for (const Case& c : cases) {
        PAVIFILE file = reinterpret_cast<PAVIFILE>(1);
        EXPECT_EQ(AVIFileOpenA(&file, c.path, c.mode, nullptr), c.expected) << c.path;
        if (c.expected == AVIERR_OK)
            AVIFileRelease(file);
        else
            EXPECT_EQ(file, nullptr) << c.path;
    }
    PAVIFILE file = nullptr;
    EXPECT_EQ(AVIFileOpenW(&file, nullptr, OF_READ, nullptr), AVIERR_BADPARAM);
    EXPECT_EQ(AVIFileOpenA(nullptr, "C:\\clips\\good.avi", OF_READ, nullptr), AVIERR_BADPARAM);
    const CLSID handler{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(AVIFileOpenA(&file, "C:\\clips\\good.avi", OF_READ, &handler), AVIERR_UNSUPPORTED);
}

// A recording cut short keeps its headers readable; a file cut inside them
// is refused. No length reads outside the file (the sanitizers watch).
TEST_F(AviFileTest, EveryTruncationIsReadOrRefusedSafely)
{
    const std::vector<BYTE> whole = HandMadeAvi(352, 288, {streamtypeVIDEO, streamtypeAUDIO});
    const size_t headersEnd = whole.size() - (12 + 8 + 64);  // where the movie list begins
    for (size_t length = 0; length <= whole.size(); ++length) {
        Write(Folder() / "cut.avi", std::vector<BYTE>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        Opened o = Probe(u"C:\\clips\\cut.avi");
        if (length >= headersEnd) {
            ASSERT_EQ(o.hr, AVIERR_OK) << length;
            EXPECT_EQ(o.info.dwWidth, 352u);
            EXPECT_TRUE(o.video);
        } else {
            EXPECT_TRUE(o.hr == AVIERR_FILEREAD || o.hr == AVIERR_BADFORMAT) << length << ": " << std::hex << o.hr;
        }
    }
    // A real recording cut in the middle of its pictures.
    fs::path clip = Ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -c:v mjpeg", "long.avi");
    std::vector<BYTE> bytes = Read(clip);
    bytes.resize(bytes.size() / 2);
    Write(Folder() / "half.avi", bytes);
    Opened half = Probe(u"C:\\clips\\half.avi");
    ASSERT_EQ(half.hr, AVIERR_OK);
    EXPECT_EQ(half.info.dwWidth, 160u);
    EXPECT_TRUE(half.video);
}

// Damaged size fields and headers: refused with a result, never a crash.
TEST_F(AviFileTest, DamagedHeadersAreRefused)
{
    const std::vector<BYTE> whole = HandMadeAvi(352, 288, {streamtypeVIDEO});
    // Offsets: RIFF size 4, "AVI " 8, LIST 12, hdrl size 16, "hdrl" 20, "avih" 24,
    // avih size 28, the first strl LIST at 24 + 8 + 56 = 88 with its size at 92,
    // its strh size at 104.
    struct Case {
        const char* what;
        size_t offset;
        std::vector<BYTE> bytes;
        HRESULT expected;
    };
    const Case cases[] = {
        {"header list larger than the file", 16, {0xF0, 0xFF, 0x00, 0x00}, AVIERR_FILEREAD},
        {"header list size absurd", 16, {0xFF, 0xFF, 0xFF, 0x7F}, AVIERR_BADFORMAT},
        {"main header too short", 28, {0x10, 0, 0, 0}, AVIERR_BADFORMAT},
        {"main header past its list", 28, {0xFF, 0x7F, 0, 0}, AVIERR_BADFORMAT},
        {"stream list past the header list", 92, {0xFF, 0x0F, 0, 0}, AVIERR_BADFORMAT},
        {"stream header too short", 104, {0x08, 0, 0, 0}, AVIERR_BADFORMAT},
        {"no header list", 20, {'J', 'U', 'N', 'K'}, AVIERR_BADFORMAT},
        {"main header missing", 24, {'J', 'U', 'N', 'K'}, AVIERR_BADFORMAT},
        // A writer stopped before it wrote the form's size: the headers count.
        {"RIFF size never written", 4, {0, 0, 0, 0}, AVIERR_OK},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bytes = whole;
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
        Write(Folder() / "damaged.avi", bytes);
        EXPECT_EQ(Probe(u"C:\\clips\\damaged.avi").hr, c.expected) << c.what;
    }
}

}  // namespace
