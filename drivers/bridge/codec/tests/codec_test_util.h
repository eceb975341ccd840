// Helpers shared by the codec tests: hand-written frames, exact-size frame
// copies (so AddressSanitizer sees any read past the end) and comparisons.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridgecodec/SequenceRealCoDec.h"
#include "bridgecodec/testing/DecodedPicture.h"

namespace codectest {

// A frame written byte by byte: the 12-byte header, then whatever the test adds.
struct HandFrame {
    std::vector<std::uint8_t> bytes;
    HandFrame(int width, int height) { AppendFrameHeader(bytes, width, height, true); }
    HandFrame& operator()(std::initializer_list<int> more)
    {
        for (int b : more) bytes.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    HandFrame& Repeat(int value, int count)
    {
        bytes.insert(bytes.end(), count, static_cast<std::uint8_t>(value));
        return *this;
    }
};

// The frame in a heap block of exactly its size.
inline LONG DecodeExact(CSequenceRealCoDec& decoder, const std::vector<std::uint8_t>& frame, std::size_t length)
{
    std::unique_ptr<BYTE[]> copy(new BYTE[length]);
    std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length), copy.get());
    return decoder.Decode(copy.get(), static_cast<ULONG>(length));
}
inline LONG DecodeExact(CSequenceRealCoDec& decoder, const std::vector<std::uint8_t>& frame)
{
    return DecodeExact(decoder, frame, frame.size());
}

inline std::vector<int> LumaRow(const CSequenceRealCoDec& decoder, int row)
{
    const BYTE* p = decoder.DecodedPicture().Y[row];
    return std::vector<int>(p, p + decoder.Width());
}
inline std::vector<int> ChromaRow(const CSequenceRealCoDec& decoder, int row)
{
    const CodecPlaneSet& set = decoder.DecodedPicture();
    const BYTE* p = (row % 2 == 0 ? set.U : set.V)[row];
    return std::vector<int>(p, p + decoder.Width() / 2);
}

// Rows [0, rows) of both planes equal, or the first difference.
inline testing::AssertionResult SameRows(const Picture& expected, const Picture& actual, int rows)
{
    for (int r = 0; r < rows; ++r) {
        for (int x = 0; x < expected.width; ++x) {
            if (expected.Y(r)[x] != actual.Y(r)[x]) {
                return testing::AssertionFailure() << "luma row " << r << " x " << x << ": expected "
                                                   << int(expected.Y(r)[x]) << ", got " << int(actual.Y(r)[x]);
            }
        }
        for (int x = 0; x < expected.width / 2; ++x) {
            if (expected.C(r)[x] != actual.C(r)[x]) {
                return testing::AssertionFailure() << "chroma row " << r << " x " << x << ": expected "
                                                   << int(expected.C(r)[x]) << ", got " << int(actual.C(r)[x]);
            }
        }
    }
    return testing::AssertionSuccess();
}

inline std::vector<int> Ramp(int first, int step, int count)
{
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back((first + step * i) & 0xFF);
    return v;
}

}  // namespace codectest
