/*
 * Shared base for the libavcodec compressors: it owns the codec context, frame and packet,
 * negotiates output buffers and passes finished packets downstream. DeliverPackets drains the
 * encoder after input has been sent to it, and derived filters supply the times through
 * BeginPacket and StampSample.
 */
#include "libavencoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace dshow::codecs {

CLibavEncoder::CLibavEncoder(const char* name, IUnknown* pUnk, REFCLSID clsid) : CTransformFilter(name, pUnk, clsid) {}

CLibavEncoder::~CLibavEncoder() { FreeCodec(); }

bool CLibavEncoder::AllocateCodec(const AVCodec* codec)
{
    // This allocates the context without opening the codec. The three pointers are overwritten, so
    // earlier objects must have been freed first.
    m_context = avcodec_alloc_context3(codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (m_context == nullptr || m_frame == nullptr || m_packet == nullptr) {
        FreeCodec();
        return false;
    }
    return true;
}

void CLibavEncoder::FreeCodec()
{
    // The libav free functions accept null and reset the pointer, so this works after a partial
    // allocation and can be repeated.
    avcodec_free_context(&m_context);
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
}

HRESULT CLibavEncoder::SetBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop, LONG buffers, LONG bytes)
{
    // Requests are only raised, never lowered: 4 buffers already asked for stay 4 when 2 are
    // needed.
    pprop->cBuffers = std::max<LONG>(pprop->cBuffers, buffers);
    pprop->cbBuffer = std::max<LONG>(pprop->cbBuffer, bytes);
    if (pprop->cbAlign <= 0) pprop->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual{};
    HRESULT hr = pAllocator->SetProperties(pprop, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties may succeed with other values than requested, so the actual size is checked.
    if (actual.cBuffers < 1 || actual.cbBuffer < bytes) return E_FAIL;
    return S_OK;
}

void CLibavEncoder::BeginPacket(const AVPacket& /*packet*/, REFERENCE_TIME** /*start*/, REFERENCE_TIME** /*stop*/) {}

HRESULT CLibavEncoder::DeliverPackets()
{
    for (;;) {
        int rc = avcodec_receive_packet(m_context, m_packet);
        // EAGAIN means the encoder wants more input, EOF that it is fully flushed; both end the
        // loop normally.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return S_OK;
        if (rc < 0) return E_FAIL;
        REFERENCE_TIME* start = nullptr;
        REFERENCE_TIME* stop = nullptr;
        BeginPacket(*m_packet, &start, &stop);
        IMediaSample* out = nullptr;
        HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, start, stop, 0);
        if (SUCCEEDED(hr)) {
            BYTE* dst = nullptr;
            hr = out->GetPointer(&dst);
            // Checked before the copy, which would otherwise run past the sample's buffer.
            if (SUCCEEDED(hr) && m_packet->size > out->GetSize()) hr = E_UNEXPECTED;
            if (SUCCEEDED(hr)) {
                std::memcpy(dst, m_packet->data, static_cast<size_t>(m_packet->size));
                out->SetActualDataLength(m_packet->size);
                StampSample(out, *m_packet);
                hr = m_pOutput->Deliver(out);
            }
            out->Release();
        }
        av_packet_unref(m_packet);
        if (FAILED(hr)) return hr;
    }
}

}  // namespace dshow::codecs
