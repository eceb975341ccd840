/*
 * Negotiates, opens, runs and time-stamps a PCM capture stream whose one range comes from a
 * five-byte device parameter. The format stored when the stream opens, read through Wave(), then
 * sets the buffer size, the chip path parameters and the reported position. The chip returns
 * filled buffers to CompleteBuffer, which stamps them against the first one and adds to the byte
 * count. That count is shared: zero marks the first buffer of a run, and GetAudioItem reports it
 * while the stream is not running. ResetCounters therefore has to come before a fresh run, but not
 * before a resume from pause.
 */
#include "lumacord/AudioPin.h"

#include <cstring>

#include "lumacord/TimeServices.h"

namespace {

const KSPROPERTY_ITEM kConnectionItems[] = {
    PropertyItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING, true, false, sizeof(KSPROPERTY), sizeof(KSALLOCATOR_FRAMING)),
};
const KSPROPERTY_ITEM kStreamItems[] = {
    PropertyItem(0, true, false, sizeof(KSPROPERTY), sizeof(ULONG)),
};
const KSPROPERTY_ITEM kAudioItems[] = {
    PropertyItem(KSPROPERTY_AUDIO_LATENCY, true, false, sizeof(KSPROPERTY), sizeof(LONGLONG)),  // the time alone
    PropertyItem(KSPROPERTY_AUDIO_POSITION, true, false, sizeof(KSPROPERTY), sizeof(KSAUDIO_POSITION)),
};

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

}  // namespace

CAudioCapturePin::CAudioCapturePin()
{
    // The base constructor has already filled the first two slots; replacing them here takes the
    // dropped-frames set off this pin. Each count must match the length of its table.
    streamSets_[0] = {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr};
    streamSets_[1] = {&KSPROPSETID_Stream, 1, kStreamItems, 0, nullptr};
    streamSets_[2] = {&KSPROPSETID_Audio, 2, kAudioItems, 0, nullptr};
    streamSetCount_ = 3;
}

VOID CAudioCapturePin::InitializePin(CBridgeAdapterHooks* adapter, CAsicBase* chip, const GUID* name, const GUID* category)
{
    Bind(adapter, chip);
    UCHAR activate[5] = {};
    // Without the value no range is added here, and with no range VerifyFormat refuses every
    // format, so the stream cannot be opened.
    if (chip->ReadParameter(u"ActivateAudio", activate, sizeof activate) != 0) {
        // Bytes 1, 8, 1, 0, 1 give two channels, 8 bits and 16000 Hz. Bytes left at zero give one
        // channel, 16 bits and 8000 Hz.
        const ULONG channels = activate[2] != 0 ? 2 : 1;
        const ULONG bits = activate[0] == 1 && activate[1] < 9 ? 8 : 16;
        const ULONG rate = activate[4] != 0 ? 16000 : 8000;
        AddAudioRange(channels, bits, bits, rate, rate);
    }
    // Only the pointers are kept, so both GUIDs must outlive the pin.
    StreamInfo().Name = const_cast<GUID*>(name);
    StreamInfo().Category = const_cast<GUID*>(category);
    InitStreamInfo(0);
}

// Runs after the format is stored, from OpenStream and again from ResumeStream. For 16-bit stereo
// at 16000 Hz the first parameter is 64000 / 10 = 6400 bytes. A return of zero makes OpenStream
// fail.
ULONG CAudioCapturePin::OpenChipPath()
{
    buffersPerSecond_ = 10;
    client_.Param[0] = Wave().nAvgBytesPerSec / buffersPerSecond_;
    client_.Param[1] = Wave().nChannels;
    client_.Param[2] = Wave().wBitsPerSample;
    client_.Param[3] = Wave().nSamplesPerSec;
    return chip_->OpenAudio(&client_);
}

NTSTATUS CAudioCapturePin::StartStreaming()
{
    if (Running()) return STATUS_SUCCESS;
    client_.Running = 1;
    bufferDuration_ = 10000000 / buffersPerSecond_;
    // The pin counts as running even when this fails, so a later StopStreaming still sends the
    // stop to the chip.
    const LONG result = chip_->StartAudio();
    // The running position in GetAudioItem is measured from this moment.
    startMicroseconds_ = GetCpuMicroseconds();
    MarkRunning(true);
    return result != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

NTSTATUS CAudioCapturePin::StopStreaming()
{
    if (!Running()) return STATUS_SUCCESS;
    // Cleared before the chip is stopped, so ClientRuns already answers false during StopAudio.
    client_.Running = 0;
    MarkRunning(false);
    return chip_->StopAudio() != 0 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
}

VOID CAudioCapturePin::ResetCounters()
{
    CBridgeStream::ResetCounters();
    // A zero count makes the next completed buffer the first one again, which sets a new time
    // base.
    bytesDelivered_ = 0;
    lastPosition_ = 0;
    baseTime_ = 0;
    streamReference_ = systemReference_ = 0;
    warmUp_ = true;
    counter_ = 0;
}

// Buffer 1 sets the time base. The next eleven (read 0 to 10) are the warm-up, and the last of
// them fixes both clock references. From then on one buffer in 101 is checked, about every ten
// seconds, against those same references until the counters are reset.
VOID CAudioCapturePin::CompleteBuffer(PVOID request, ULONG bytesUsed, ULONGLONG value64, ULONG value32)
{
    const ULONGLONG ts = GetTime100ns();
    // This call also hands a non-zero master clock time on to the chip.
    const ULONGLONG tc = GetStreamTime();
    // An empty first buffer leaves the count at zero, so the one after it sets the base again.
    if (bytesDelivered_ == 0) {
        baseTime_ = ts;
        warmUp_ = true;
        counter_ = 0;
    } else {
        const ULONG read = counter_++;
        if (warmUp_) {
            if (read > 9) {
                warmUp_ = false;
                streamReference_ = tc;
                systemReference_ = ts;
                counter_ = 0;
            }
        } else if (read >= 100) {
            counter_ = 0;
            // A stream clock that is zero, has stood still or has gone back skips the check, which
            // also keeps the unsigned subtraction below from wrapping.
            if (tc > streamReference_) {
                // Both spans are in milliseconds. With 10250 ms on the system clock and 10100 ms
                // on the stream clock, 150 exceeds the 100 ms of a buffer.
                const LONGLONG ahead = static_cast<LONGLONG>((ts - systemReference_) / 10000) -
                                       static_cast<LONGLONG>((tc - streamReference_) / 10000);
                // The system clock ran ahead of the stream by more than a
                // buffer: this one counts as nearly empty, so the graph keeps pace.
                if (ahead > bufferDuration_ / 10000) bytesUsed = 4;
            }
        }
    }
    PKSSTREAM_HEADER header = Header(request);
    // The first buffer is stamped 0, and the 1/1 ratio keeps the time in 100-ns units.
    header->PresentationTime.Time = static_cast<LONGLONG>(ts - baseTime_);
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = bufferDuration_;
    header->DataUsed = bytesUsed;
    header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
    bytesDelivered_ += bytesUsed;
    // Comes last, because the header goes back to its owner with the request.
    CompleteRead(static_cast<PHW_STREAM_REQUEST_BLOCK>(request), STATUS_SUCCESS);
}

BOOLEAN CAudioCapturePin::VerifyFormat(PKSDATAFORMAT format)
{
    // Checked first, since the wave header is read from directly behind the KSDATAFORMAT.
    if (format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) return FALSE;
    WAVEFORMATEX wave;
    std::memcpy(&wave, reinterpret_cast<BYTE*>(format) + sizeof(KSDATAFORMAT), sizeof wave);
    for (ULONG i = 0; i < RangeCount(); ++i) {
        const auto& range = *reinterpret_cast<const KSDATARANGE_AUDIO*>(Range(i));
        if (!Same(range.DataRange.MajorFormat, format->MajorFormat) || !Same(range.DataRange.SubFormat, format->SubFormat) ||
            !Same(range.DataRange.Specifier, format->Specifier)) {
            continue;
        }
        // The first four bytes of a wave subtype GUID hold the format tag, which is 1 for PCM.
        ULONG tag = 0;
        std::memcpy(&tag, &range.DataRange.SubFormat, sizeof tag);
        // The byte rate must agree with the other fields because buffer size and position are
        // computed from it: 2 channels * 16000 * 16 / 8 = 64000. The product is taken in 64 bits
        // so large caller values cannot wrap into a match. The channel count has to be equal, not
        // merely within the maximum.
        const ULONG sampleBits = wave.wBitsPerSample == 8 ? 8 : 16;
        if (wave.wFormatTag == tag && wave.nChannels == range.MaximumChannels &&
            wave.wBitsPerSample >= range.MinimumBitsPerSample && wave.wBitsPerSample <= range.MaximumBitsPerSample &&
            wave.nSamplesPerSec >= range.MinimumSampleFrequency && wave.nSamplesPerSec <= range.MaximumSampleFrequency &&
            static_cast<ULONGLONG>(wave.nChannels) * wave.nSamplesPerSec * sampleBits / 8 == wave.nAvgBytesPerSec) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS CAudioCapturePin::DataIntersection(PSTREAM_DATA_INTERSECT_INFO info, PULONG bytesReturned)
{
    *bytesReturned = 0;
    const auto* request = reinterpret_cast<const KSDATARANGE_AUDIO*>(info->DataRange);
    if (request->DataRange.FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
    constexpr ULONG kSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);  // 82
    for (ULONG i = 0; i < RangeCount(); ++i) {
        const auto& range = *reinterpret_cast<const KSDATARANGE_AUDIO*>(Range(i));
        if (range.DataRange.FormatSize != request->DataRange.FormatSize ||
            !Same(range.DataRange.MajorFormat, request->DataRange.MajorFormat) ||
            !Same(range.DataRange.SubFormat, request->DataRange.SubFormat) ||
            !Same(range.DataRange.Specifier, request->DataRange.Specifier)) {
            continue;
        }
        // The pin's range must lie wholly inside the requested one. A 16000 Hz pin matches a
        // request for 8000 to 48000 Hz, but not one that ends at 11025.
        if (range.MaximumChannels > request->MaximumChannels || range.MinimumBitsPerSample < request->MinimumBitsPerSample ||
            range.MaximumBitsPerSample > request->MaximumBitsPerSample ||
            range.MinimumSampleFrequency < request->MinimumSampleFrequency ||
            range.MaximumSampleFrequency > request->MaximumSampleFrequency) {
            continue;
        }
        const ULONG size = info->SizeOfDataFormatBuffer;
        // An empty buffer asks for the size only. Otherwise the buffer must be exactly 82 bytes,
        // and a larger one is refused too.
        if (size == 0) {
            *bytesReturned = kSize;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (size < kSize) return STATUS_BUFFER_TOO_SMALL;
        if (size > kSize) return STATUS_INVALID_PARAMETER;
        auto* out = static_cast<BYTE*>(info->DataFormatBuffer);
        KSDATAFORMAT header = range.DataRange;
        header.FormatSize = kSize;
        std::memcpy(out, &header, sizeof header);
        WAVEFORMATEX wave{};
        wave.wFormatTag = WAVE_FORMAT_PCM;
        wave.nChannels = static_cast<WORD>(range.MaximumChannels);
        wave.nSamplesPerSec = range.MaximumSampleFrequency;
        wave.wBitsPerSample = static_cast<WORD>(range.MaximumBitsPerSample);
        // 16 bits * 2 channels / 8 gives 4 bytes, and 4 * 16000 gives the 64000 that VerifyFormat
        // expects.
        wave.nBlockAlign = static_cast<WORD>(wave.wBitsPerSample * wave.nChannels / 8);
        wave.nAvgBytesPerSec = wave.nBlockAlign * wave.nSamplesPerSec;
        wave.cbSize = 0;
        std::memcpy(out + sizeof header, &wave, sizeof wave);
        *bytesReturned = kSize;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
}

// The returned size is written on success alone, so the caller sets it to zero beforehand.
NTSTATUS CAudioCapturePin::GetAudioItem(ULONG id, PVOID data, ULONG size, PULONG returned)
{
    if (id == KSPROPERTY_AUDIO_LATENCY) {
        // The time is what counts (8 bytes); a whole KSTIME gets its ratio too.
        if (size < sizeof(LONGLONG)) return STATUS_BUFFER_TOO_SMALL;
        // 100000 units of 100 ns are 10 ms.
        const LONGLONG time = 100000;
        std::memcpy(data, &time, sizeof time);
        if (size >= sizeof(KSTIME)) {
            auto* latency = static_cast<KSTIME*>(data);
            latency->Numerator = 1;
            latency->Denominator = 1;
        }
        *returned = sizeof(LONGLONG);
        return STATUS_SUCCESS;
    }
    if (id == KSPROPERTY_AUDIO_POSITION) {
        if (size < sizeof(KSAUDIO_POSITION)) return STATUS_BUFFER_TOO_SMALL;
        ULONGLONG play = bytesDelivered_;
        // While running, the position follows elapsed time, not delivered buffers: 500000
        // microseconds at 64000 bytes per second give 32000.
        if (Running()) play = (GetCpuMicroseconds() - startMicroseconds_) * Wave().nAvgBytesPerSec / 1000000;
        // The two sources can disagree when the stream starts or stops, so the last answer is a
        // floor until ResetCounters clears it.
        if (play < lastPosition_) {
            play = lastPosition_;
        } else {
            lastPosition_ = play;
        }
        auto* position = static_cast<KSAUDIO_POSITION*>(data);
        position->PlayOffset = play;
        position->WriteOffset = 0;
        *returned = sizeof(KSAUDIO_POSITION);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CAudioCapturePin::GetStreamProperty(PHW_STREAM_REQUEST_BLOCK srb)
{
    PSTREAM_PROPERTY_DESCRIPTOR p = srb->CommandData.PropertyInfo;
    const KSPROPERTY& property = *p->Property;
    // The base answers with this pin's own frame count and size. An audio format leaves the stored
    // bitmap at zero, so FramingPad adds 4 bytes: 6400 becomes 6404.
    if (Same(property.Set, KSPROPSETID_Connection)) return CBridgeStream::GetStreamProperty(srb);
    if (Same(property.Set, KSPROPSETID_Audio)) {
        ULONG returned = 0;
        const NTSTATUS status = GetAudioItem(property.Id, p->PropertyInfo, p->PropertyOutputSize, &returned);
        srb->ActualBytesTransferred = returned;
        return status;
    }
    return STATUS_NOT_SUPPORTED;
}
