// The AVI file itself, written through libavformat's AVI muxer into a byte
// sink, apart from pins and samples so that its layout can be tested on its
// own.
//
// What it adds to libavformat: the bytes go to positional writes of the
// sink (the File Writer's IStream), and once per second of recording it
// flushes what libavformat holds and rewrites the counts of the header
// (each stream's length in "strh"; while the file is one RIFF also the
// total in "avih" and the RIFF's size, which readers check the lengths
// against), so a file cut short reads with its duration. It finds those
// fields by reading the header libavformat wrote, and leaves the RIFF alone
// once libavformat closed it (an OpenDML file past 1 GiB), whose counts are
// final then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVIOContext;

namespace dshow::avi {

// Where the bytes of the file go.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // False when the bytes could not be written.
    virtual bool WriteAt(std::int64_t offset, const std::uint8_t* data, std::size_t size) = 0;
    // The file is complete.
    virtual void Finish() = 0;
};

struct StreamSpec {
    enum Kind { kVideo, kAudio } kind = kVideo;

    // Video: the bitmap header's compression (0 for RGB), size (height as
    // the header gives it) and bits per pixel; frames are placed on a grid
    // of frameDuration (100-ns units).
    std::uint32_t compression = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t bitCount = 0;
    std::int64_t frameDuration = 400000;
    std::uint32_t bitRate = 0;

    // Audio: the wave format.
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t avgBytesPerSec = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
    std::vector<std::uint8_t> extra;  // bytes after the 18-byte header
};

// Whether libavformat can write the stream; `why` says what is wrong.
bool CanWrite(const StreamSpec& spec, std::string* why = nullptr);

class AviWriter {
public:
    // Writes the header at once. Null (with a reason) when the streams
    // cannot be written or the sink refused the header.
    static std::unique_ptr<AviWriter> Create(const std::vector<StreamSpec>& streams, ByteSink* sink,
                                             std::string* error);
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // A video frame in grid slot `slot` (counted from 0; a slot at or
    // before the last one written goes right after it). Empty chunks fill
    // the slots between. An MPEG-1 or MPEG-2 frame waits for the next one
    // (or Finish, which ends the stream with the sequence end code).
    bool WriteVideo(int stream, const std::uint8_t* data, std::size_t size, std::int64_t slot, bool keyFrame);
    // Audio data; it follows the stream's earlier data without a gap.
    bool WriteAudio(int stream, const std::uint8_t* data, std::size_t size);
    // Everything held goes to the sink and the header's counts are brought
    // up to date (done by itself whenever a stream has another second).
    bool Checkpoint();
    // The index and the final counts; the sink's Finish. Nothing can be
    // written after it.
    bool Finish();

    bool Failed() const { return m_failed; }
    const std::string& Error() const { return m_error; }
    // The file's length in 100-ns units so far (its longest stream).
    std::int64_t Duration() const { return m_duration; }
    // Checkpoints done so far.
    int Checkpoints() const { return m_checkpoints; }

private:
    struct Stream;

    AviWriter(ByteSink* sink);
    static int WritePacket(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t Seek(void* opaque, std::int64_t offset, int whence);
    bool ParseHeader();
    bool Write(int stream, const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration,
               bool key);
    bool WriteFrame(Stream& stream, int index, const std::uint8_t* data, std::size_t size, std::int64_t slot,
                    bool keyFrame);
    bool Written(Stream& stream, std::int64_t duration);
    bool Fail(const std::string& what, int averror = 0);
    bool PatchDword(std::int64_t offset, std::uint32_t value);

    ByteSink* m_sink;
    AVFormatContext* m_format = nullptr;
    AVIOContext* m_io = nullptr;
    std::vector<Stream> m_streams;
    std::int64_t m_position = 0;   // where libavformat writes next
    std::int64_t m_size = 0;       // bytes up to the furthest write
    bool m_headerWritten = false;
    std::vector<std::uint8_t> m_header;  // the first bytes, as written
    std::int64_t m_totalFramesField = -1;  // "avih" dwTotalFrames
    bool m_firstRiffClosed = false;
    std::int64_t m_duration = 0;
    int m_checkpoints = 0;
    bool m_finished = false;
    bool m_failed = false;
    std::string m_error;
};

}  // namespace dshow::avi
