/*
 * Writes an AVI file through libavformat and keeps its header true while the file grows. Create
 * sets up the streams, has the header written and finds in it the offsets of the length fields.
 * WriteVideo and WriteAudio then turn slots and byte counts into packets for Write; libavformat's
 * output comes back through WritePacket and Seek and goes on to the ByteSink. When a stream passes
 * another full second, Written calls Checkpoint, which flushes and patches the counts straight
 * into the file. Finish writes the frames still pending and the trailer. The first error is kept
 * in m_error and makes later writes fail.
 */
#include "aviwriter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace dshow::avi {

namespace {

constexpr std::int64_t kUnits = 10000000;  // 100-ns units per second
constexpr std::size_t kHeaderCapture = 64 * 1024;
constexpr int kIoBufferSize = 256 * 1024;

// The first character goes in the lowest byte, as Le32 reads it from the file: RIFF is 0x46464952.
// The casts to 8 bits keep a negative char from spreading into the upper bytes.
constexpr std::uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24;
}

// Uncompressed video as a FOURCC (or RGB with compression 0) and the pixel
// format libavformat writes it as.
AVPixelFormat RawPixelFormat(std::uint32_t compression, std::uint16_t bitCount)
{
    switch (compression) {
    case 0:
        return bitCount == 24 ? AV_PIX_FMT_BGR24 : bitCount == 32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NONE;
    case FourCC('Y', 'U', 'Y', '2'):
        return AV_PIX_FMT_YUYV422;
    case FourCC('U', 'Y', 'V', 'Y'):
        return AV_PIX_FMT_UYVY422;
    // YV12 has its V plane before U where I420 has U first. One pixel format serves for both
    // because the data is stored as it comes and codec_tag keeps the FOURCC that tells them apart.
    case FourCC('I', '4', '2', '0'):
    case FourCC('I', 'Y', 'U', 'V'):
    case FourCC('Y', 'V', '1', '2'):
        return AV_PIX_FMT_YUV420P;
    default:
        return AV_PIX_FMT_NONE;
    }
}

AVCodecID VideoCodec(std::uint32_t compression, std::uint16_t bitCount)
{
    if (RawPixelFormat(compression, bitCount) != AV_PIX_FMT_NONE) return AV_CODEC_ID_RAWVIDEO;
    if (compression == 0) return AV_CODEC_ID_NONE;
    const AVCodecTag* tags[] = {avformat_get_riff_video_tags(), nullptr};
    return av_codec_get_id(tags, compression);
}

AVCodecID AudioCodec(const StreamSpec& s)
{
    // Tag 1 is PCM at every depth, so the tag alone cannot name the codec and the bits per sample
    // decide.
    if (s.formatTag == 1) {
        switch (s.bitsPerSample) {
        case 8: return AV_CODEC_ID_PCM_U8;
        case 16: return AV_CODEC_ID_PCM_S16LE;
        case 24: return AV_CODEC_ID_PCM_S24LE;
        case 32: return AV_CODEC_ID_PCM_S32LE;
        default: return AV_CODEC_ID_NONE;
        }
    }
    const AVCodecTag* tags[] = {avformat_get_riff_audio_tags(), nullptr};
    return av_codec_get_id(tags, s.formatTag);
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

// One stream's progress. lastSlot, chunks, bytes and samples advance as packets are handed to
// libavformat, which may still hold them; Checkpoint flushes before it turns them into header
// counts.
struct AviWriter::Stream {
    StreamSpec spec;
    AVStream* st = nullptr;
    AVRational ownBase{1, 1};       // the unit of the times handed to libavformat
    std::int64_t lastSlot = -1;      // video: the last slot written
    std::int64_t chunks = 0;         // chunks written, empty ones included
    std::int64_t bytes = 0;          // data bytes written
    std::int64_t samples = 0;        // audio: samples so far (in ownBase)
    std::int64_t lengthField = -1;   // "strh" dwLength
    std::uint32_t sampleSize = 0;    // "strh" dwSampleSize: 0 counts chunks
    int frameSize = 0;               // audio samples per compressed packet
    std::int64_t duration = 0;       // 100-ns units written so far
    std::int64_t nextCheckpoint = kUnits;
    // MPEG-1 and MPEG-2 video: the latest frame waits for the next one, so
    // that the last can carry the sequence end code.
    bool endCode = false;
    bool pending = false;
    std::vector<std::uint8_t> pendingData;
    std::int64_t pendingSlot = 0;
    bool pendingKey = false;
};

bool CanWrite(const StreamSpec& s, std::string* why)
{
    auto no = [why](const char* text) {
        if (why != nullptr) *why = text;
        return false;
    };
    if (s.kind == StreamSpec::kVideo) {
        if (s.width <= 0 || s.height == 0 || s.width > 16384 || s.height > 16384 || s.height < -16384)
            return no("video size out of range");
        // From 1 ms to 100 s a frame, which is 1000 frames a second down to one in 100 seconds.
        if (s.frameDuration < 10000 || s.frameDuration > 100 * kUnits) return no("frame duration out of range");
        if (VideoCodec(s.compression, s.bitCount) == AV_CODEC_ID_NONE) return no("unknown video compression");
        return true;
    }
    if (s.channels < 1 || s.channels > 8 || s.sampleRate < 1000 || s.sampleRate > 192000)
        return no("audio format out of range");
    // 16-bit stereo must have 2 * 16 / 8 = 4. WriteAudio divides by blockAlign, and this test
    // together with the depths AudioCodec accepts keeps it above zero; the byte rate test below
    // does the same for compressed audio.
    if (s.formatTag == 1 && s.blockAlign != s.channels * s.bitsPerSample / 8) return no("PCM block alignment");
    if (AudioCodec(s) == AV_CODEC_ID_NONE) return no("unknown audio format");
    if (s.formatTag != 1 && s.avgBytesPerSec == 0) return no("no byte rate");
    return true;
}

AviWriter::AviWriter(ByteSink* sink) : m_sink(sink) {}

// Frees without writing: a file that was not finished stays as the last checkpoint and later
// flushes left it. The I/O buffer is freed through m_io->buffer, as libavformat may have replaced
// the one Create allocated, and avio_context_free leaves it alone.
AviWriter::~AviWriter()
{
    if (m_format != nullptr) avformat_free_context(m_format);
    if (m_io != nullptr) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
}

std::unique_ptr<AviWriter> AviWriter::Create(const std::vector<StreamSpec>& streams, ByteSink* sink,
                                             std::string* error)
{
    auto fail = [error](const std::string& text) {
        if (error != nullptr) *error = text;
        return nullptr;
    };
    if (streams.empty()) return fail("no streams");
    for (const StreamSpec& s : streams) {
        std::string why;
        if (!CanWrite(s, &why)) return fail(why);
    }
    std::unique_ptr<AviWriter> w(new AviWriter(sink));
    if (avformat_alloc_output_context2(&w->m_format, nullptr, "avi", nullptr) < 0 || w->m_format == nullptr)
        return fail("no AVI muxer in libavformat");
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return fail("out of memory");
    // Once this succeeds the buffer belongs to m_io; until then it has to be freed by hand. The
    // callbacks get w.get() as their opaque pointer, which stays valid because only the unique_ptr
    // is moved, not the object.
    w->m_io = avio_alloc_context(buffer, kIoBufferSize, 1, w.get(), nullptr, &AviWriter::WritePacket, &AviWriter::Seek);
    if (w->m_io == nullptr) {
        av_free(buffer);
        return fail("out of memory");
    }
    w->m_format->pb = w->m_io;
    w->m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // A stream that falls silent must not keep the others in memory for
    // long: what is held goes out after a second at most.
    w->m_format->max_interleave_delta = 1000000;

    w->m_streams.resize(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const StreamSpec& s = streams[i];
        Stream& out = w->m_streams[i];
        out.spec = s;
        AVStream* st = avformat_new_stream(w->m_format, nullptr);
        if (st == nullptr) return fail("out of memory");
        out.st = st;
        AVCodecParameters* par = st->codecpar;
        if (s.kind == StreamSpec::kVideo) {
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->codec_id = VideoCodec(s.compression, s.bitCount);
            par->codec_tag = s.compression;
            par->width = s.width;
            par->height = s.height < 0 ? -s.height : s.height;
            par->bits_per_coded_sample = s.bitCount;
            par->bit_rate = s.bitRate;
            if (par->codec_id == AV_CODEC_ID_RAWVIDEO) par->format = RawPixelFormat(s.compression, s.bitCount);
            // Readers take a picture as complete at the next start code: the
            // stream's last one needs the end code behind it.
            out.endCode = par->codec_id == AV_CODEC_ID_MPEG1VIDEO || par->codec_id == AV_CODEC_ID_MPEG2VIDEO;
            AVRational base{};
            // The unit is one frame, so a slot number is already a timestamp: 400000 / 10000000
            // becomes 1/25.
            av_reduce(&base.num, &base.den, s.frameDuration, kUnits, INT32_MAX);
            out.ownBase = base;
            // A wish rather than a setting: avformat_write_header may pick another base, which is
            // why Write converts from ownBase.
            st->time_base = base;
            st->avg_frame_rate = av_inv_q(base);
        } else {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = AudioCodec(s);
            par->codec_tag = s.formatTag;
            par->sample_rate = static_cast<int>(s.sampleRate);
            av_channel_layout_default(&par->ch_layout, s.channels);
            par->bit_rate = static_cast<std::int64_t>(s.avgBytesPerSec) * 8;
            par->bits_per_coded_sample = s.bitsPerSample;
            if (s.formatTag == 1) {
                par->block_align = s.blockAlign;
            } else if (par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_MP2) {
                // One frame per chunk: the stream's length counts chunks.
                out.frameSize = s.sampleRate >= 32000 ? 1152 : 576;
                par->frame_size = out.frameSize;
            } else {
                par->block_align = s.blockAlign;
            }
            out.ownBase = AVRational{1, static_cast<int>(s.sampleRate)};
            st->time_base = out.ownBase;
        }
    }
    int rc = avformat_write_header(w->m_format, nullptr);
    if (rc < 0) return fail("libavformat refused the header: " + AvError(rc));
    // Pushes the header through WritePacket while m_headerWritten is still false; bytes left in
    // the buffer would be missing from m_header when ParseHeader reads it.
    avio_flush(w->m_io);
    if (w->m_failed) return fail(w->m_error);
    w->m_headerWritten = true;
    if (!w->ParseHeader()) return fail("the header libavformat wrote is not as expected");
    return w;
}

int AviWriter::WritePacket(void* opaque, std::uint8_t* buf, int size)
{
    auto* w = static_cast<AviWriter*>(opaque);
    if (size <= 0) return 0;
    // libavformat closes the first RIFF (an OpenDML file) by writing its
    // size: from then on the counts in "avih" are its own.
    if (w->m_headerWritten && w->m_position < 8 && w->m_position + size > 4) w->m_firstRiffClosed = true;
    if (!w->m_headerWritten && w->m_position < static_cast<std::int64_t>(kHeaderCapture)) {
        // Only the part below 64 KiB is kept: 10000 bytes at 60000 copy 5536. Copying by position
        // lets a rewrite of an earlier field replace the old bytes.
        std::size_t end = std::min<std::size_t>(kHeaderCapture, static_cast<std::size_t>(w->m_position) + size);
        if (w->m_header.size() < end) w->m_header.resize(end);
        std::memcpy(w->m_header.data() + w->m_position, buf, end - static_cast<std::size_t>(w->m_position));
    }
    if (!w->m_sink->WriteAt(w->m_position, buf, static_cast<std::size_t>(size))) {
        w->Fail("the file could not be written");
        return AVERROR(EIO);
    }
    w->m_position += size;
    w->m_size = std::max(w->m_size, w->m_position);
    return size;
}

// Moves m_position and nothing else; the sink learns the offset with the next write. AVSEEK_SIZE
// is a question about the length and leaves the position alone.
std::int64_t AviWriter::Seek(void* opaque, std::int64_t offset, int whence)
{
    auto* w = static_cast<AviWriter*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return w->m_size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += w->m_position; break;
    case SEEK_END: offset += w->m_size; break;
    default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    w->m_position = offset;
    return offset;
}

// Walks the captured header for the file offsets Checkpoint patches. The capture starts at offset
// 0 of the file, so an index into m_header is a file offset too.
bool AviWriter::ParseHeader()
{
    const std::vector<std::uint8_t>& b = m_header;
    auto id = [&b](std::size_t at) { return Le32(b, at); };
    if (b.size() < 12 || id(0) != FourCC('R', 'I', 'F', 'F') || id(8) != FourCC('A', 'V', 'I', ' ')) return false;
    std::size_t streams = 0;
    // Walks the chunks of [from, to), descending into the lists that hold
    // the counts.
    auto walk = [&](auto&& self, std::size_t from, std::size_t to) -> bool {
        std::size_t at = from;
        while (at + 8 <= to && at + 8 <= b.size()) {
            std::uint32_t chunk = id(at), size = Le32(b, at + 4);
            std::size_t data = at + 8;
            if (chunk == FourCC('L', 'I', 'S', 'T')) {
                if (data + 4 > b.size()) return false;
                std::uint32_t type = id(data);
                // Frame data starts here and the counts lie before it, so the walk ends.
                if (type == FourCC('m', 'o', 'v', 'i')) return true;
                if (type == FourCC('h', 'd', 'r', 'l') || type == FourCC('s', 't', 'r', 'l'))
                    if (!self(self, data + 4, std::min<std::size_t>(data + size, b.size()))) return false;
            } else if (chunk == FourCC('a', 'v', 'i', 'h')) {
                // dwTotalFrames is the fifth 32-bit field of avih, hence 16 bytes in.
                m_totalFramesField = static_cast<std::int64_t>(data + 16);
            } else if (chunk == FourCC('s', 't', 'r', 'h')) {
                if (streams >= m_streams.size() || data + 48 > b.size()) return false;
                // In strh, dwLength is at 32 and dwSampleSize at 44, so 48 bytes must be there.
                // The headers come in stream order, which ties each to its entry in m_streams.
                m_streams[streams].lengthField = static_cast<std::int64_t>(data + 32);
                m_streams[streams].sampleSize = Le32(b, data + 44);
                ++streams;
            }
            // Chunks are padded to an even length: a size of 5 takes 6 bytes.
            at = data + size + (size & 1);
        }
        return true;
    };
    if (!walk(walk, 12, b.size())) return false;
    return m_totalFramesField >= 0 && streams == m_streams.size();
}

bool AviWriter::Fail(const std::string& what, int averror)
{
    if (!m_failed) {
        m_failed = true;
        m_error = averror != 0 ? what + ": " + AvError(averror) : what;
    }
    return false;
}

// Hands one packet to libavformat, with pts and duration in ownBase units. It may be held back
// until the other streams catch up, so success does not mean that the bytes are in the file.
bool AviWriter::Write(int index, const std::uint8_t* data, std::size_t size, std::int64_t pts, std::int64_t duration,
                      bool key)
{
    Stream& s = m_streams[static_cast<std::size_t>(index)];
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr) return Fail("out of memory");
    // libavformat copies data it does not own.
    pkt->data = const_cast<std::uint8_t*>(data);
    pkt->size = static_cast<int>(size);
    pkt->stream_index = index;
    // AVI keeps no separate display time, so pts and dts are the same.
    pkt->pts = pkt->dts = av_rescale_q(pts, s.ownBase, s.st->time_base);
    pkt->duration = av_rescale_q(duration, s.ownBase, s.st->time_base);
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    int rc = av_interleaved_write_frame(m_format, pkt);
    av_packet_free(&pkt);
    if (rc < 0) return Fail("libavformat could not write a packet", rc);
    return true;
}

// A slot below the next free one, -1 included, means right after the previous frame. Streams with
// endCode set run one frame behind: each call writes the pending frame and keeps the new one for
// the next call or Finish.
bool AviWriter::WriteVideo(int index, const std::uint8_t* data, std::size_t size, std::int64_t slot, bool keyFrame)
{
    if (m_failed || m_finished || index < 0 || static_cast<std::size_t>(index) >= m_streams.size()) return false;
    Stream& s = m_streams[static_cast<std::size_t>(index)];
    if (s.spec.kind != StreamSpec::kVideo || size > INT32_MAX) return false;
    if (s.endCode) {
        // lastSlot does not cover the pending frame yet, so the new slot is checked against
        // pendingSlot: with 7 pending, -1 becomes 8.
        slot = std::max(slot, (s.pending ? s.pendingSlot : s.lastSlot) + 1);
        bool ok = !s.pending || WriteFrame(s, index, s.pendingData.data(), s.pendingData.size(), s.pendingSlot,
                                           s.pendingKey);
        s.pendingData.assign(data, data + size);
        s.pendingSlot = slot;
        s.pendingKey = keyFrame;
        s.pending = true;
        return ok;
    }
    return WriteFrame(s, index, data, size, slot, keyFrame);
}

bool AviWriter::WriteFrame(Stream& s, int index, const std::uint8_t* data, std::size_t size, std::int64_t slot,
                           bool keyFrame)
{
    // Slots must rise: after slot 4, a frame for 4 or -1 goes to 5, while one for 7 stays there
    // and libavformat fills 5 and 6 with empty chunks.
    slot = std::max(slot, s.lastSlot + 1);
    // libavformat fills gaps only after a first chunk: one empty chunk
    // keeps a late first frame in its slot.
    if (s.lastSlot < 0 && slot > 0) {
        if (!Write(index, nullptr, 0, 0, 1, false)) return false;
        s.lastSlot = 0;
    }
    if (!Write(index, data, size, slot, 1, keyFrame)) return false;
    s.lastSlot = slot;
    // Counts the gaps too: a frame in slot 7 makes 8 chunks.
    s.chunks = slot + 1;
    s.bytes += static_cast<std::int64_t>(size);
    return Written(s, s.chunks * s.spec.frameDuration);
}

bool AviWriter::WriteAudio(int index, const std::uint8_t* data, std::size_t size)
{
    if (m_failed || m_finished || index < 0 || static_cast<std::size_t>(index) >= m_streams.size()) return false;
    Stream& s = m_streams[static_cast<std::size_t>(index)];
    if (s.spec.kind != StreamSpec::kAudio || size > INT32_MAX) return false;
    if (size == 0) return true;
    // Sets how far the stream's clock moves. MP2 and MP3 count one frame a call, so a call must
    // bring exactly one; PCM counts blocks, 17640 bytes at 4 a block being 4410 samples; the rest
    // go by byte rate, 1000 bytes at 24000 a second and 48000 Hz being 2000 samples.
    std::int64_t samples;
    if (s.frameSize > 0)
        samples = s.frameSize;
    else if (s.spec.formatTag == 1)
        samples = static_cast<std::int64_t>(size) / s.spec.blockAlign;
    else
        samples = av_rescale(static_cast<std::int64_t>(size), s.spec.sampleRate, s.spec.avgBytesPerSec);
    if (!Write(index, data, size, s.samples, std::max<std::int64_t>(samples, 1), true)) return false;
    s.samples += samples;
    s.chunks += 1;
    s.bytes += static_cast<std::int64_t>(size);
    return Written(s, av_rescale(s.samples, kUnits, s.spec.sampleRate));
}

bool AviWriter::Written(Stream& s, std::int64_t duration)
{
    s.duration = duration;
    m_duration = std::max(m_duration, duration);
    // Each stream's every second reaches the header, also when one stream
    // runs ahead of another.
    if (duration >= s.nextCheckpoint) return Checkpoint();
    return true;
}

// Writes to the sink directly, past libavformat's buffer, so m_position does not move and
// WritePacket does not take a patch of the RIFF size at offset 4 for libavformat closing the RIFF.
bool AviWriter::PatchDword(std::int64_t offset, std::uint32_t value)
{
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    if (m_sink->WriteAt(offset, bytes, sizeof bytes)) return true;
    return Fail("the file could not be written");
}

bool AviWriter::Checkpoint()
{
    if (m_failed || m_finished) return false;
    // A null packet empties the interleaving queue and avio_flush the I/O buffer. Both come before
    // the patches, so the counts never cover data the sink has not been given.
    int rc = av_interleaved_write_frame(m_format, nullptr);
    if (rc < 0) return Fail("libavformat could not write a packet", rc);
    avio_flush(m_io);
    if (m_failed) return false;
    std::int64_t videoChunks = 0;
    for (Stream& s : m_streams) {
        // With a sample size of 4, 176400 bytes are 44100 samples; with 0 the field counts chunks.
        std::int64_t length = s.sampleSize != 0 ? s.bytes / s.sampleSize : s.chunks;
        if (!PatchDword(s.lengthField, static_cast<std::uint32_t>(length))) return false;
        if (s.spec.kind == StreamSpec::kVideo) videoChunks = std::max(videoChunks, s.chunks);
    }
    // While the file is one RIFF, its size tells readers how much of it is
    // whole; an open size makes them scale the duration down to nothing.
    if (!m_firstRiffClosed && (!PatchDword(m_totalFramesField, static_cast<std::uint32_t>(videoChunks)) ||
                               !PatchDword(4, static_cast<std::uint32_t>(m_size - 8))))
        return false;
    ++m_checkpoints;
    // The next full second of each stream: 23000000 units give 30000000. All are moved, since this
    // checkpoint has brought all of them up to date.
    for (Stream& s : m_streams) s.nextCheckpoint = (s.duration / kUnits + 1) * kUnits;
    return true;
}

bool AviWriter::Finish()
{
    if (m_finished) return !m_failed;
    for (std::size_t i = 0; i < m_streams.size() && !m_failed; ++i) {
        Stream& s = m_streams[i];
        if (!s.pending) continue;
        static const std::uint8_t kSequenceEnd[] = {0x00, 0x00, 0x01, 0xB7};
        // An encoder that was drained ended the stream itself.
        if (s.pendingData.size() < 4 || !std::equal(std::begin(kSequenceEnd), std::end(kSequenceEnd),
                                                     s.pendingData.end() - 4))
            s.pendingData.insert(s.pendingData.end(), std::begin(kSequenceEnd), std::end(kSequenceEnd));
        // m_finished is still false here, because WriteFrame can reach Checkpoint, which fails
        // once it is set.
        s.pending = false;
        WriteFrame(s, static_cast<int>(i), s.pendingData.data(), s.pendingData.size(), s.pendingSlot, s.pendingKey);
    }
    m_finished = true;
    int rc = av_write_trailer(m_format);
    // Must come before the sink's Finish, so that the trailer's last bytes are handed over first.
    // A write that fails in this flush sets m_failed through WritePacket and so reaches the return
    // value, though rc does not show it.
    avio_flush(m_io);
    if (rc < 0) Fail("libavformat could not finish the file", rc);
    m_sink->Finish();
    return !m_failed;
}

}  // namespace dshow::avi
