// A decoder under test and small helpers shared by the decoder's tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bridge_frames.h"
#include "mjpg/jpeg_decoder.h"

namespace mjpg_test {

using bridge_frames::Bytes;

class Decoder {
public:
    Decoder() : state_(std::make_unique<JpegDecoderState>()) { created_ = JpegCreateDecoder(state_.get()); }
    ~Decoder() { JpegFreeDecoder(state_.get()); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool created() const { return created_ == 1; }
    JpegDecoderState* operator->() { return state_.get(); }
    JpegDecoderState* get() { return state_.get(); }

    int Header(const Bytes& frame, std::size_t length = SIZE_MAX)
    {
        state_->Input = frame.data();
        state_->InputLength = static_cast<ULONG>(length == SIZE_MAX ? frame.size() : length);
        return JpegDecodeFrame(state_.get());
    }
    // Header and scan, as the frame pipeline calls them.
    bool Decode(const Bytes& frame, std::size_t length = SIZE_MAX)
    {
        return Header(frame, length) == 1 && JpegDecodeScan(state_.get()) == 1;
    }

    Bytes Y() const { return Plane(state_->LumaPlane, state_->PlaneWidth); }
    Bytes Cb() const { return Plane(state_->CbPlane, state_->PlaneWidth / 2u); }
    Bytes Cr() const { return Plane(state_->CrPlane, state_->PlaneWidth / 2u); }

    // Converts into a buffer of exactly `bytes`; empty when the conversion fails.
    Bytes Convert(DWORD subtype, std::size_t bytes)
    {
        Bytes out(bytes);
        state_->Output = out.data();
        state_->OutputLength = static_cast<ULONG>(bytes);
        if (JpegConvertOutput(state_.get(), subtype) != 1) return {};
        return out;
    }

private:
    Bytes Plane(const BYTE* plane, unsigned rowBytes) const
    {
        return Bytes(plane, plane + static_cast<std::size_t>(rowBytes) * state_->PlaneHeight);
    }

    std::unique_ptr<JpegDecoderState> state_;
    int created_ = 0;
};

// One Huffman table as a DHT slot: id, 16 counts, symbols padded to the slot.
inline Bytes DhtTable(std::uint8_t id, std::vector<std::uint8_t> counts, std::vector<std::uint8_t> symbols)
{
    const std::size_t slot = (id & 0x10) ? 162 : 12;
    counts.resize(16, 0);
    symbols.resize(slot, 0);
    Bytes out(1 + counts.size() + symbols.size());
    out[0] = id;
    std::copy(symbols.begin(), symbols.end(), std::copy(counts.begin(), counts.end(), out.begin() + 1));
    return out;
}

inline bridge_frames::Segment Sof0(int width, int height)
{
    return {0xC0,
            {8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
             static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 3, 1, 0x21, 0, 2, 0x11, 1, 3,
             0x11, 1}};
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame made by hand: SOF0 for `width` x `height`, the given DHT tables
// (the defaults stand in for the rest), no DQT, and `entropy` as the scan data.
inline Bytes HandmadeFrame(const Bytes& dhtBody, const Bytes& entropy, int width = 16, int height = 8)
{
    bridge_frames::ParsedJpeg parsed;
    parsed.tables = {Sof0(width, height)};
    parsed.scanHeader = {0xDA, {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}};
    parsed.entropy = entropy;
    bridge_frames::LayoutOptions options;
    options.quantTables = false;
    options.huffmanTables = false;
    if (!dhtBody.empty()) options.extra = {{0xC4, dhtBody}};
    return bridge_frames::BridgeLayout(parsed, options);
}

struct Difference {
    int max = 0;
    double mean = 0;
};

inline Difference Compare(const Bytes& a, const Bytes& b)
{
    Difference d;
    if (a.size() != b.size() || a.empty()) return {9999, 9999};
    long long sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        d.max = std::max(d.max, diff);
        sum += diff;
    }
    d.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    return d;
}

}  // namespace mjpg_test
