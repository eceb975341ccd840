// Media types, samples and allocators.
#include <atomic>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "com/live.h"
#include "dshow/allocator.h"
#include "dshow/mediatype.h"
#include "dshow/testing/mediatypes.h"

namespace {

using dshow::testing::VideoType;

// Format blocks cross interfaces as raw bytes: a field at the wrong offset
// reads another field's value.
TEST(MediaType, FormatBlocksKeepTheirWindowsLayout)
{
    // Two 16-byte RECTs and two DWORDs come first, 32 + 8 = 40, and the 8-byte frame time puts the
    // bitmap header at 48.
    EXPECT_EQ(offsetof(VIDEOINFOHEADER, AvgTimePerFrame), 40u);
    EXPECT_EQ(offsetof(VIDEOINFOHEADER, bmiHeader), 48u);
    EXPECT_EQ(offsetof(VIDEOINFOHEADER2, dwControlFlags), 64u);
    // Four more DWORDs follow the frame time here, so the control flags sit at 48 + 16 = 64, and a
    // reserved DWORD after them moves the bitmap header to 72.
    EXPECT_EQ(offsetof(VIDEOINFOHEADER2, bmiHeader), 72u);
    EXPECT_EQ(offsetof(WAVEFORMATEX, nSamplesPerSec), 4u);
    EXPECT_EQ(offsetof(WAVEFORMATEX, nBlockAlign), 12u);
    EXPECT_EQ(offsetof(WAVEFORMATEX, cbSize), 16u);
    EXPECT_EQ(offsetof(BITMAPINFOHEADER, biSizeImage), 20u);
    // Fourteen bytes need 2-byte packing: with natural alignment the DWORD after the leading WORD
    // would be padded and the size would be 16.
    EXPECT_EQ(sizeof(BITMAPFILEHEADER), 14u);
}

TEST(MediaType, I420IsNotIyuvAndSubtypesCarryTheirFourCC)
{
    // Both subtypes name the same planar layout but are different GUIDs, so code that compares
    // subtypes has to list each one it accepts.
    EXPECT_FALSE(WMMEDIASUBTYPE_I420 == MEDIASUBTYPE_IYUV);
    DWORD fourcc = 0;
    ASSERT_TRUE(IsFourCCSubtype(MEDIASUBTYPE_YUY2, &fourcc));
    EXPECT_EQ(fourcc, MAKEFOURCC('Y', 'U', 'Y', '2'));
    // The FourCC fills the first GUID field with its first letter in the low byte: 'I' 0x49, '4'
    // 0x34, '2' 0x32, '0' 0x30 read as 30323449.
    EXPECT_EQ(win32::GuidToString(WMMEDIASUBTYPE_I420), "{30323449-0000-0010-8000-00AA00389B71}");
    // The RGB24 GUID is not built on the common FourCC tail, so there is no code to extract.
    EXPECT_FALSE(IsFourCCSubtype(MEDIASUBTYPE_RGB24));
}

// A copy that shared the format block would free it twice.
TEST(MediaType, CopiesOwnTheirFormatBlock)
{
    CMediaType a = VideoType(MEDIASUBTYPE_RGB24, 16, 8, 24);
    CMediaType b = a;
    // The blocks differ in address while the types compare equal, so equality has to look at the
    // block's contents and not at the pointer.
    ASSERT_NE(a.Format(), b.Format());
    EXPECT_TRUE(a == b);
    // Writing through the copy's block must change b alone; a still reports a width of 16 below.
    reinterpret_cast<VIDEOINFOHEADER*>(b.Format())->bmiHeader.biWidth = 32;
    EXPECT_FALSE(a == b);
    EXPECT_EQ(VideoBitmapHeader(a)->biWidth, 16);

    // CreateMediaType allocates both the structure and a format block of its own, so the result
    // goes back through DeleteMediaType and not through a plain delete.
    AM_MEDIA_TYPE* copy = CreateMediaType(&a);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->pbFormat, a.pbFormat);
    EXPECT_TRUE(CMediaType(*copy) == a);
    DeleteMediaType(copy);

    CMediaType moved = std::move(b);
    // The moved-from type must give up its pointer, or both destructors would free the one block.
    EXPECT_EQ(b.Format(), nullptr);
    EXPECT_EQ(VideoBitmapHeader(moved)->biWidth, 32);
}

TEST(MediaType, PartialTypesMatchOnTheFieldsTheyGive)
{
    CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2, 16, 8, 16);
    CMediaType anyVideo(&MEDIATYPE_Video);
    EXPECT_TRUE(anyVideo.IsPartiallySpecified());
    EXPECT_FALSE(yuy2.IsPartiallySpecified());
    // A field the partial type leaves unset matches anything: anyVideo gives only the major type.
    // The two types below give a field that differs, the subtype in one and the major type in the
    // other, and each difference alone is enough to refuse.
    EXPECT_TRUE(yuy2.MatchesPartial(&anyVideo));
    CMediaType rgb(&MEDIATYPE_Video);
    rgb.SetSubtype(&MEDIASUBTYPE_RGB24);
    EXPECT_FALSE(yuy2.MatchesPartial(&rgb));
    CMediaType audio(&MEDIATYPE_Audio);
    EXPECT_FALSE(yuy2.MatchesPartial(&audio));
}

TEST(MediaType, VideoBitmapHeaderNeedsAWholeBlock)
{
    CMediaType vi2 = VideoType(MEDIASUBTYPE_YUY2, 8, 4, 16, true);
    ASSERT_NE(VideoBitmapHeader(vi2), nullptr);
    EXPECT_EQ(VideoBitmapHeader(vi2)->biWidth, 8);
    CMediaType shortBlock = VideoType(MEDIASUBTYPE_YUY2, 8, 4, 16);
    // A whole VIDEOINFOHEADER takes 48 + 40 = 88 bytes. At 87 the last byte of the bitmap header
    // is missing, so the lookup must return null and not a pointer whose end lies outside the
    // block.
    shortBlock.ReallocFormatBuffer(87);
    EXPECT_EQ(VideoBitmapHeader(shortBlock), nullptr);
}

// Returns an allocator with its properties set but not yet committed, so callers must Commit
// before GetBuffer. The checks are EXPECT because ASSERT cannot be used in a function that returns
// a value.
com::ComPtr<IMemAllocator> Allocator(LONG buffers, LONG size, LONG align = 1)
{
    com::ComPtr<IMemAllocator> a;
    EXPECT_EQ(CreateMemoryAllocator(a.Put()), S_OK);
    ALLOCATOR_PROPERTIES want{buffers, size, align, 0}, got{};
    EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
    return a;
}

TEST(Allocator, RefusesBadPropertiesAndChangesWhileInUse)
{
    com::ComPtr<IMemAllocator> a;
    ASSERT_EQ(CreateMemoryAllocator(a.Put()), S_OK);
    // Without SetProperties there is no buffer size or count to allocate from, so Commit has to
    // fail.
    EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);
    // An alignment of 3 is not a power of two.
    ALLOCATOR_PROPERTIES bad{2, 100, 3, 0}, got{};
    EXPECT_EQ(a->SetProperties(&bad, &got), VFW_E_BADALIGN);
    ALLOCATOR_PROPERTIES want{2, 100, 16, 0};
    ASSERT_EQ(a->SetProperties(&want, &got), S_OK);
    // The granted size must be a multiple of the alignment and no less than the 100 bytes asked
    // for, so 112 is the smallest value that passes both checks.
    EXPECT_EQ(got.cbBuffer % 16, 0);
    EXPECT_GE(got.cbBuffer, 100);
    ASSERT_EQ(a->Commit(), S_OK);
    EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);

    com::ComPtr<IMediaSample> held;
    ASSERT_EQ(a->GetBuffer(held.Put(), nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    held->GetPointer(&p);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    a->Decommit();
    // Decommit does not take back a sample that is still held. Until it is released the properties
    // stay locked, now with a different error than while committed.
    EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_BUFFERS_OUTSTANDING);
    held.Reset();
    EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
}

// GetBuffer must wait for a free buffer (a source may not overwrite a frame
// downstream still holds) and give up when the allocator is decommitted.
TEST(Allocator, GetBufferWaitsForAFreeBufferAndEndsOnDecommit)
{
    com::ComPtr<IMemAllocator> a = Allocator(1, 64);
    ASSERT_EQ(a->Commit(), S_OK);
    com::ComPtr<IMediaSample> first;
    ASSERT_EQ(a->GetBuffer(first.Put(), nullptr, nullptr, 0), S_OK);
    com::ComPtr<IMediaSample> none;
    // The only buffer is out, so the no-wait flag turns what would be an endless wait into an
    // immediate timeout.
    EXPECT_EQ(a->GetBuffer(none.Put(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

    // Kept only to compare addresses, without a reference of its own: the waiter must receive this
    // same sample once it is free.
    IMediaSample* firstRaw = first.Get();
    std::atomic<IMediaSample*> got{nullptr};
    // The waiter may call GetBuffer before or after the reset below; either order must end with
    // the sample. It stores a raw pointer that owns a reference, which the last line of the test
    // releases.
    std::thread waiter([&] {
        IMediaSample* s = nullptr;
        EXPECT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        got = s;
    });
    first.Reset();  // hands the only buffer back
    waiter.join();
    ASSERT_EQ(got.load(), firstRaw);

    HRESULT blocked = S_OK;
    // The sample in got still occupies the only buffer, so this call cannot succeed. Whether
    // Decommit comes before it or during its wait, the answer is the same error. The plain
    // variable is read only after join.
    std::thread second([&] {
        IMediaSample* s = nullptr;
        blocked = a->GetBuffer(&s, nullptr, nullptr, 0);
    });
    a->Decommit();
    second.join();
    EXPECT_EQ(blocked, VFW_E_NOT_COMMITTED);
    got.load()->Release();
}

TEST(Sample, TimesFlagsAndLengthFollowTheirRules)
{
    com::ComPtr<IMemAllocator> a = Allocator(1, 32);
    ASSERT_EQ(a->Commit(), S_OK);
    com::ComPtr<IMediaSample> s;
    ASSERT_EQ(a->GetBuffer(s.Put(), nullptr, nullptr, 0), S_OK);

    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    REFERENCE_TIME t0 = 1000;
    s->SetTime(&t0, nullptr);
    EXPECT_EQ(s->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(start, 1000);
    // With no stop time set, the stop is reported as the start plus one unit: 1000 gives 1001.
    EXPECT_EQ(stop, 1001);
    REFERENCE_TIME t1 = 5000;
    s->SetTime(&t0, &t1);
    EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, 5000);

    LONGLONG ms = 0, me = 0;
    EXPECT_EQ(s->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    LONGLONG m0 = 7, m1 = 9;
    s->SetMediaTime(&m0, &m1);
    EXPECT_EQ(s->GetMediaTime(&ms, &me), S_OK);
    EXPECT_EQ(me, 9);

    // The buffer holds 32 bytes, so 33 is the first length that must be refused.
    EXPECT_EQ(s->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(s->SetActualDataLength(10), S_OK);
    s->SetSyncPoint(TRUE);
    s->SetDiscontinuity(TRUE);
    s->SetPreroll(TRUE);
    CMediaType type = VideoType(MEDIASUBTYPE_RGB24, 2, 2, 24);
    s->SetMediaType(&type);
    AM_MEDIA_TYPE* back = nullptr;
    // GetMediaType hands out a copy that belongs to the caller, hence the delete that follows.
    EXPECT_EQ(s->GetMediaType(&back), S_OK);
    DeleteMediaType(back);

    // Back in the allocator, a buffer forgets what its last user set.
    IMediaSample* raw = s.Get();
    // The allocator has a single buffer, so the next GetBuffer must return this very object, and
    // the checks below look at recycled state and not at a fresh sample.
    s.Reset();
    ASSERT_EQ(a->GetBuffer(s.Put(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(s.Get(), raw);
    EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(s->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
    EXPECT_EQ(s->IsPreroll(), S_FALSE);
    // The length goes back to the whole buffer and does not stay at the 10 bytes set above.
    EXPECT_EQ(s->GetActualDataLength(), s->GetSize());
    EXPECT_EQ(s->GetMediaType(&back), S_FALSE);
}

// A sample outliving everyone else's reference must keep its allocator, and
// nothing may be left once both are gone.
TEST(Sample, KeepsItsAllocatorAliveAndLeavesNothingBehind)
{
    {
        // Declared outside the inner block so that the sample outlives the test's own allocator
        // pointer.
        com::ComPtr<IMediaSample> s;
        {
            com::ComPtr<IMemAllocator> a = Allocator(2, 16);
            ASSERT_EQ(a->Commit(), S_OK);
            ASSERT_EQ(a->GetBuffer(s.Put(), nullptr, nullptr, 0), S_OK);
            a->Decommit();
        }
        // The test has released its pointer, so the one allocator counted here is held by the
        // sample alone.
        EXPECT_EQ(com::LiveObjects::Count("CMemAllocator"), 1);
        BYTE* p = nullptr;
        ASSERT_EQ(s->GetPointer(&p), S_OK);
        p[15] = 1;  // still valid memory
    }
    // Releasing the sample must free the allocator too; a count left here would mean the two keep
    // each other alive.
    EXPECT_EQ(com::LiveObjects::Count("CMemAllocator"), 0);
    EXPECT_EQ(com::LiveObjects::Count("CMediaSample"), 0);
}

}  // namespace
