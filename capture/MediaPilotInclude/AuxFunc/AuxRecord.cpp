// The record part of the capture graph and the compressor's settings.
//
// Recording grows the running preview graph: PictureTune goes in right
// after the video source to hold the frame rate, the capture outputs of
// the two Smart Tees feed the compressors, FlowTune mends the audio times,
// and "AVI Mux" with the File Writer write the file. One recording per
// preview graph: stopping means building a fresh preview.
#include <algorithm>
#include <cstdint>

#include "AuxFunc.h"
#include "FlowTune/iFlowTune.h"
#include "PictureTune/iPictureTune.h"
#include "com/objbase.h"
#include "com/proppage.h"
#include "dshow/avi.h"
#include "dshow/basefilter.h"
#include "dshow/codecs.h"
#include "dshow/graph.h"
#include "log.h"
#include "win32/clock.h"
#include "win32/registry.h"

namespace {

template <typename T>
void SafeRelease(T*& p)
{
    if (p != nullptr) p->Release();
    p = nullptr;
}

// Takes the filter out of the graph and drops the engine's reference.
void RemoveAndRelease(IBaseFilter*& filter)
{
    if (filter == nullptr) return;
    if (g_Engine.pGraph != nullptr) g_Engine.pGraph->RemoveFilter(filter);
    SafeRelease(filter);
}

// Creates or opens the key under the current user and writes DWORDs.
bool WriteDwords(const char* path, std::initializer_list<std::pair<const char*, DWORD>> values)
{
    HKEY key;
    char className[] = "config";
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, className, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    for (const auto& [name, value] : values)
        ok = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
                 ERROR_SUCCESS &&
             ok;
    RegCloseKey(key);
    return ok;
}

// Connects the two pins through the graph; false when either is missing.
bool ConnectPins(IPin* out, IPin* in)
{
    return out != nullptr && in != nullptr && SUCCEEDED(g_Engine.pGraph->Connect(out, in));
}

com::ComPtr<IPin> OutPin(IBaseFilter* filter, int index = 0)
{
    return filter != nullptr ? dshow::FindPinByDirection(filter, PINDIR_OUTPUT, index) : com::ComPtr<IPin>();
}

com::ComPtr<IPin> InPin(IBaseFilter* filter, int index = 0)
{
    return filter != nullptr ? dshow::FindPinByDirection(filter, PINDIR_INPUT, index) : com::ComPtr<IPin>();
}

// Takes what the pin is connected to (null when nothing) and breaks the
// connection on both sides.
com::ComPtr<IPin> DetachPeer(IPin* pin)
{
    com::ComPtr<IPin> peer;
    if (pin == nullptr || pin->ConnectedTo(peer.Put()) != S_OK) return {};
    g_Engine.pGraph->Disconnect(pin);
    g_Engine.pGraph->Disconnect(peer.Get());
    return peer;
}

// The record part's settings for the compressor. What they do inside is
// the compressor's matter, so their results are not looked at.
void ConfigureVideoEncoder(IVideoEncoderConfig* config)
{
    const EngineState& e = g_Engine;
    // kbit/s to bit/s, held to what a long carries.
    const std::int64_t bitsPerSecond = static_cast<std::int64_t>(e.lCompressQuality) * 1000;
    config->SetBitRate(static_cast<LONG>(std::clamp<std::int64_t>(bitsPerSecond, INT32_MIN, INT32_MAX)));
    config->SetFrameSize(e.lRecShowWidth, e.lRecShowHeight);
    config->SetKeyFrameInterval(e.lIFrameInterval);
}

// PictureTune between the video source and its old peer; then the video
// compressor (if any) from the Smart Tee's capture output to the
// multiplexer's input 0.
bool BuildVideoPart()
{
    EngineState& e = g_Engine;
    com::ComPtr<IPin> sourceOut = OutPin(e.pVideoSource);
    com::ComPtr<IPin> nextIn = DetachPeer(sourceOut.Get());

    if (FAILED(CoCreateInstance(CLSID_PictureTune, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&e.pPictureTune)))) {
        e.pPictureTune = nullptr;
        LOG_FAILURE("Create Picture Tuner Failed");
        return false;
    }
    if (FAILED(e.pGraph->AddFilter(e.pPictureTune, u"Picture Tuner"))) return false;
    if (!ConnectPins(sourceOut.Get(), InPin(e.pPictureTune).Get())) {
        LOG_FAILURE("Connect Picture Tuner Failed");
        return false;
    }
    if (FAILED(e.pPictureTune->QueryInterface(IID_IPictureTune, reinterpret_cast<void**>(&e.pPictureTuneRate)))) {
        e.pPictureTuneRate = nullptr;
        LOG_FAILURE("QueryInterface(Picture Tuner) Failed");
        return false;
    }
    static_cast<IPictureTune*>(e.pPictureTuneRate)->SetFrameRate(e.lRecFrameRate);
    if (!ConnectPins(OutPin(e.pPictureTune).Get(), nextIn.Get())) {
        LOG_FAILURE("Reconnect Video Source to Next Filter Pin Failed");
        return false;
    }

    if (e.szVideoEncoder[0] != 0) {
        CreateFilterByFriendlyName(CLSID_VideoCompressorCategory, e.szVideoEncoder, &e.pVideoEncoder);
        if (e.pVideoEncoder == nullptr) {
            LOG_FAILURE("Create Video Encoder Failed");
            return false;
        }
        LOG_WIDE_TEXT(LOG_LEVEL_DETAIL, e.szVideoEncoder);
    }

    com::ComPtr<IPin> upstream = OutPin(e.pVideoTee);
    if (e.pVideoEncoder != nullptr) {
        if (FAILED(e.pGraph->AddFilter(e.pVideoEncoder, e.szVideoEncoder))) return false;
        // A compressor without the settings interface is used as it is.
        if (SUCCEEDED(e.pVideoEncoder->QueryInterface(IID_IVideoEncoderConfig,
                                                      reinterpret_cast<void**>(&e.pEncoderConfig))))
            ConfigureVideoEncoder(static_cast<IVideoEncoderConfig*>(e.pEncoderConfig));
        else
            e.pEncoderConfig = nullptr;
        if (!ConnectPins(upstream.Get(), InPin(e.pVideoEncoder).Get())) {
            LOG_FAILURE("Connect Video Encoder to SmartTee Failed");
            return false;
        }
        upstream = OutPin(e.pVideoEncoder);
    }
    if (!ConnectPins(upstream.Get(), InPin(e.pAviMux, 0).Get())) {
        LOG_FAILURE("Connect Video Encoder to AVI MUX Failed");
        return false;
    }
    return true;
}

// The audio compressor (if any) and FlowTune from the audio Smart Tee's
// capture output to the multiplexer's next input.
bool BuildAudioPart()
{
    EngineState& e = g_Engine;
    com::ComPtr<IPin> sourceOut = OutPin(e.pAudioSource);
    com::ComPtr<IPin> nextIn = DetachPeer(sourceOut.Get());
    if (!ConnectPins(sourceOut.Get(), nextIn.Get())) {
        LOG_FAILURE("Reconnect Audio Source to Next Filter Pin Failed");
        return false;
    }

    if (e.szAudioEncoder[0] != 0) {
        CreateFilterByFriendlyName(CLSID_AudioCompressorCategory, e.szAudioEncoder, &e.pAudioEncoder);
        if (e.pAudioEncoder == nullptr) {
            LOG_FAILURE("Create Audio Encoder Failed");
            return false;
        }
        LOG_WIDE_TEXT(LOG_LEVEL_DETAIL, e.szAudioEncoder);
    }

    com::ComPtr<IPin> upstream = OutPin(e.pAudioTee);
    if (e.pAudioEncoder != nullptr) {
        if (FAILED(e.pGraph->AddFilter(e.pAudioEncoder, e.szAudioEncoder))) return false;
        if (!ConnectPins(upstream.Get(), InPin(e.pAudioEncoder).Get())) {
            LOG_FAILURE("Connect Audio Encoder to SmartTee Failed");
            return false;
        }
        upstream = OutPin(e.pAudioEncoder);
    }

    CreateFilterByFriendlyName(CLSID_LegacyAmFilterCategory, kFlowTuneName, &e.pFlowTune);
    if (e.pFlowTune == nullptr) {
        LOG_FAILURE("Create Video Flow Tuner Failed");
        return false;
    }
    if (FAILED(e.pGraph->AddFilter(e.pFlowTune, u"Audio Flow Tuner"))) return false;
    if (!ConnectPins(upstream.Get(), InPin(e.pFlowTune).Get())) {
        LOG_FAILURE("Connect Video Flow Tuner Failed");
        return false;
    }
    // The multiplexer offers a new input after each connection: the audio
    // takes the one after the video's.
    if (!ConnectPins(OutPin(e.pFlowTune).Get(), InPin(e.pAviMux, e.pVideoSource != nullptr ? 1 : 0).Get())) {
        LOG_FAILURE("Connect Audio Encoder to AVI MUX Failed");
        return false;
    }
    return true;
}

// 1: the record part is built and the graph runs; 0: failed (logged), the
// graph stopped and left as it is for the next teardown.
int BuildRecordGraph(const WCHAR* fileName)
{
    EngineState& e = g_Engine;
    if (e.pMediaControl == nullptr) return 0;
    e.pMediaControl->Stop();

    // The last record part goes; the sources' old peers went with it.
    SafeRelease(e.pEncoderConfig);
    SafeRelease(e.pPictureTuneRate);
    RemoveAndRelease(e.pAviMux);
    RemoveAndRelease(e.pFileWriter);
    RemoveAndRelease(e.pVideoEncoder);
    RemoveAndRelease(e.pAudioEncoder);
    RemoveAndRelease(e.pFlowTune);
    RemoveAndRelease(e.pPictureTune);

    CreateFilterByFriendlyName(CLSID_LegacyAmFilterCategory, kAviMuxName, &e.pAviMux);
    if (e.pAviMux == nullptr) {
        LOG_FAILURE("Create AVI Mux Failed");
        return 0;
    }
    if (FAILED(e.pGraph->AddFilter(e.pAviMux, u"AVI MUX"))) return 0;
    if (FAILED(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(&e.pFileWriter)))) {
        e.pFileWriter = nullptr;
        LOG_FAILURE("Create File Writer Failed");
        return 0;
    }
    if (FAILED(e.pGraph->AddFilter(e.pFileWriter, u"AVI File"))) return 0;

    if (e.pVideoSource != nullptr && !BuildVideoPart()) return 0;
    if (e.pAudioSource != nullptr && !BuildAudioPart()) return 0;

    if (!ConnectPins(OutPin(e.pAviMux).Get(), InPin(e.pFileWriter).Get())) {
        LOG_FAILURE("Connect AVI MUX to File Writer Failed");
        return 0;
    }

    com::ComPtr<IConfigAviMux> mux;
    if (FAILED(e.pAviMux->QueryInterface(IID_IConfigAviMux, mux.PutVoid()))) {
        LOG_FAILURE("Query AVI Configure Interface Failed");
        return 0;
    }
    // With both, the audio (input 1) sets the file's time zero.
    const LONG master = e.pVideoSource != nullptr && e.pAudioSource != nullptr ? 1 : 0;
    if (FAILED(mux->SetMasterStream(master))) {
        LOG_FAILURE("Set Master Stream Failed");
        return 0;
    }
    mux->SetOutputCompatibilityIndex(TRUE);

    com::ComPtr<IFileSinkFilter2> sink;
    if (FAILED(e.pFileWriter->QueryInterface(IID_IFileSinkFilter2, sink.PutVoid()))) {
        LOG_FAILURE("Query File Writer Configure Interface Failed");
        return 0;
    }
    sink->SetFileName(fileName, nullptr);
    sink->SetMode(AM_FILE_OVERWRITE);

    OAFilterState state;
    e.pMediaControl->GetState(static_cast<LONG>(INFINITE), &state);
    if (FAILED(e.pMediaControl->Run())) {
        LOG_FAILURE("Run Failed");
        return 0;
    }
    return 1;
}

}  // namespace

void InitRecord(const WCHAR* fileName, LONG* lRetCode)
{
    *lRetCode = BuildRecordGraph(fileName) != 0 ? 1 : -1;
}

void StoreCompressQuality(LONG quality, LONG* lRetCode)
{
    g_Engine.lCompressQuality = quality;
    *lRetCode = 1;
}

void GetRecordShowSize(LONG* width, LONG* height, LONG* lRetCode)
{
    *width = 0;
    *height = 0;
    *lRetCode = -1;
    if (g_Engine.pVideoEncoder != nullptr) {
        *width = g_Engine.lCapWidth;
        *height = g_Engine.lCapHeight;
    }
}

void WriteEncoderResize(LONG width, LONG height, LONG* lRetCode)
{
    *lRetCode = WriteDwords("Software\\GNU\\ffdshow\\ffdshowenc",
                            {{"resizeDx", static_cast<DWORD>(width)}, {"resizeDy", static_cast<DWORD>(height)}})
                    ? 1
                    : -1;
}

void WriteEncoderCodecId(LONG formatId, LONG* lRetCode)
{
    static const DWORD kCodecIds[] = {FFDSHOW_CODEC_MJPEG, FFDSHOW_CODEC_MPEG1, FFDSHOW_CODEC_MPEG2,
                                      FFDSHOW_CODEC_MPEG4};
    // Only the four formats have a codec: anything else changes nothing.
    if (formatId < 0 || formatId > 3) {
        *lRetCode = -1;
        return;
    }
    *lRetCode = WriteDwords("Software\\GNU\\ffdshow_enc", {{"codecId", kCodecIds[formatId]}}) ? 1 : -1;
}

void PrepareEncoder(LONG* lRetCode)
{
    EngineState& e = g_Engine;
    *lRetCode = 1;
    if (e.fEncoderPrepared) return;

    // Without the encoder object nothing is prepared, and that is said.
    com::ComPtr<IFfdshowBase> encoder;
    if (FAILED(CoCreateInstance(CLSID_FfdshowEncoder, nullptr, CLSCTX_INPROC_SERVER, IID_IFfdshowBase,
                                encoder.PutVoid()))) {
        *lRetCode = -1;
        return;
    }
    com::ComPtr<IFfdshowEncoderSettings> settings;
    // A retry drops what the last attempt kept.
    SafeRelease(e.pEncoderParams);
    if (FAILED(encoder.As(IID_IFfdshowEncoderSettings, &settings)) ||
        FAILED(settings->QueryInterface(IID_IFfdshowParams, reinterpret_cast<void**>(&e.pEncoderParams)))) {
        e.pEncoderParams = nullptr;
        *lRetCode = -1;
        return;
    }
    static_cast<IFfdshowParams*>(e.pEncoderParams)->PutParam(7, 2820);  // bit rate, kbit/s
    settings->SaveSettings();
    settings.Reset();
    encoder.Reset();

    CoInitialize(nullptr);

    com::ComPtr<ISpecifyPropertyPages> pages;
    if (FAILED(e.pEncoderParams->QueryInterface(IID_ISpecifyPropertyPages, pages.PutVoid()))) {
        *lRetCode = -1;
        return;
    }
    CAUUID list{0, nullptr};
    if (SUCCEEDED(pages->GetPages(&list))) CoTaskMemFree(list.pElems);
    e.fEncoderPrepared = TRUE;
}

void StoreIFrameInterval(LONG interval) { g_Engine.lIFrameInterval = interval; }

void SetRecordFrameRate(LONG frameRate, LONG* lRetCode)
{
    g_Engine.lRecFrameRate = frameRate;
    // While recording, PictureTune takes the new limit at once.
    if (g_Engine.pPictureTuneRate != nullptr)
        static_cast<IPictureTune*>(g_Engine.pPictureTuneRate)->SetFrameRate(frameRate);
    *lRetCode = 1;
}

void StoreDropExtraAudio(BOOL drop, LONG* lRetCode)
{
    g_Engine.fDropExtraAudio = drop ? 1 : 0;
    *lRetCode = 1;
}
