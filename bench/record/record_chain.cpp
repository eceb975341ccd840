/*
 * Builds and connects the filter graph that the record benchmarks run, and reads the process's CPU
 * time and peak memory around it. BuildRecordChain creates the filters, sets up the stamps, frame
 * rate and encoder through their own interfaces, then joins the pins from the source to the writer
 * and names the output file last. The picture passes the tuner and the stamper before the tee
 * splits it, so the recording and the preview both carry the stamps. StampBitmap draws the one
 * picture that the three stamps share.
 */
#include "record_chain.h"

#include <sys/resource.h>

#include <string>

#include "CaptionStamp/iCaptionStamp.h"
#include "PictureTune/iPictureTune.h"
#include "dshow/avi.h"
#include "dshow/basefilter.h"
#include "dshow/codecs.h"
#include "dshow/uuids.h"

namespace record_bench {

using com::ComPtr;

double CpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    // The two microsecond parts may add up to more than a second, and the division carries it:
    // 700,000 + 600,000 gives 1.3 s.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double PeakRssMb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in kilobytes, so 204,800 becomes 200 MB. It is a high-water mark and
    // does not fall when memory is freed.
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool Connect(IGraphBuilder* graph, IBaseFilter* from, IBaseFilter* to)
{
    ComPtr<IPin> out = dshow::FindPinByDirection(from, PINDIR_OUTPUT);
    ComPtr<IPin> in = dshow::FindPinByDirection(to, PINDIR_INPUT);
    return out && in && SUCCEEDED(graph->Connect(out.Get(), in.Get()));
}

namespace {

// A stamp's picture: white glyph strokes on black, bottom-up RGB24.
std::vector<BYTE> StampBitmap(DWORD w, DWORD h)
{
    // DIB rows are padded to a multiple of four bytes: 250 pixels take 750 bytes and a stride of
    // 752.
    const DWORD stride = (w * 3 + 3) & ~3u;
    std::vector<BYTE> bmp(static_cast<size_t>(stride) * h, 0);
    for (DWORD row = 0; row < h; ++row)
        for (DWORD c = 0; c < w; ++c) {
            DWORD cell = c / 10, inCell = c % 10, line = row % 15;
            bool stroke = row > 6 && row < h - 6 &&
                          ((inCell < 2 && (cell * 7 + row / 15) % 3 != 0) || (line < 2 && (cell * 5 + row) % 4 == 0));
            if (stroke) {
                BYTE* px = bmp.data() + static_cast<size_t>(row) * stride + 3 * c;
                px[0] = px[1] = px[2] = 255;
            }
        }
    return bmp;
}

}  // namespace

bool BuildRecordChain(IGraphBuilder* graph, IBaseFilter* source, LONG width, LONG height,
                      const std::filesystem::path& file)
{
    auto stamp = Create<IBaseFilter>(CLSID_CAPTIONSTAMP, IID_IBaseFilter);
    auto tune = Create<IBaseFilter>(CLSID_PictureTune, IID_IBaseFilter);
    auto tee = Create<IBaseFilter>(CLSID_SmartTee, IID_IBaseFilter);
    auto renderer = Create<IBaseFilter>(CLSID_VideoRenderer, IID_IBaseFilter);
    auto encoder = Create<IBaseFilter>(CLSID_QuentarMpeg4VideoEncoder, IID_IBaseFilter);
    auto mux = Create<IBaseFilter>(CLSID_AviDest, IID_IBaseFilter);
    auto writer = Create<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
    // Create drops the HRESULT, so a null pointer is the one sign that a filter could not be made.
    if (!stamp || !tune || !tee || !renderer || !encoder || !mux || !writer) return false;

    graph->AddFilter(stamp.Get(), u"Text Overlay");
    graph->AddFilter(tune.Get(), u"Picture Tuner");
    graph->AddFilter(tee.Get(), u"Video SmarTee");
    graph->AddFilter(renderer.Get(), u"Video Render");
    graph->AddFilter(encoder.Get(), kQuentarMpeg4VideoEncoderName);
    graph->AddFilter(mux.Get(), u"AVI MUX");
    graph->AddFilter(writer.Get(), u"AVI File");

    ComPtr<ICaptionStamp> stamps;
    stamp.As(IID_ICaptionStamp, &stamps);
    ComPtr<IPictureTune> rate;
    tune.As(IID_IPictureTune, &rate);
    ComPtr<IVideoEncoderConfig> settings;
    encoder.As(IID_IVideoEncoderConfig, &settings);
    ComPtr<IFileSinkFilter2> sink;
    writer.As(IID_IFileSinkFilter2, &sink);
    if (!stamps || !rate || !settings || !sink) return false;

    // The three stamps, shown from the first frame.
    std::vector<BYTE> bitmap = StampBitmap(250, 45);
    BYTE key[] = {1, 255, 0, 255, 255, 255};
    // The last stamp reaches 460 + 250 = 710 across and 520 + 45 = 565 down, so smaller pictures
    // do not hold it whole.
    const DWORD positions[3][2] = {{10, 10}, {460, 10}, {460, 520}};
    for (const auto& at : positions) {
        int id = -1;
        // The id that AddEffect hands back addresses the calls that follow; the stamp is shown
        // once its data is complete.
        stamps->AddEffect(&id);
        stamps->ModifyEffectData(id, DATAITEM_XPOS, at[0]);
        stamps->ModifyEffectData(id, DATAITEM_YPOS, at[1]);
        stamps->ModifyEffectData(id, DATAITEM_WIDTH, 250);
        stamps->ModifyEffectData(id, DATAITEM_HEIGHT, 45);
        stamps->ModifyEffectData(id, DATAITEM_BITMAP, bitmap.data(), static_cast<DWORD>(bitmap.size()));
        stamps->ModifyEffectData(id, DATAITEM_KEYTABLE, key, sizeof key);
        stamps->ShowEffect(id);
    }
    rate->SetFrameRate(25);
    settings->SetBitRate(kBitRate * 1000);
    settings->SetFrameSize(width, height);
    settings->SetKeyFrameInterval(kKeyFrames);

    if (!Connect(graph, source, tune.Get()) || !Connect(graph, tune.Get(), stamp.Get()) ||
        !Connect(graph, stamp.Get(), tee.Get()) || !Connect(graph, tee.Get(), encoder.Get()) ||
        !Connect(graph, encoder.Get(), mux.Get()) || !Connect(graph, mux.Get(), writer.Get()))
        return false;
    // Index 1 is the tee's second output; Connect has already used the first for the encoder.
    ComPtr<IPin> preview = dshow::FindPinByDirection(tee.Get(), PINDIR_OUTPUT, 1);
    ComPtr<IPin> rendererIn = dshow::FindPinByDirection(renderer.Get(), PINDIR_INPUT);
    if (!preview || !rendererIn || FAILED(graph->Connect(preview.Get(), rendererIn.Get()))) return false;
    const std::string name = file.string();
    // Each byte of the path becomes one UTF-16 unit, which keeps an ASCII path unchanged.
    const std::u16string wide(name.begin(), name.end());
    sink->SetFileName(wide.c_str(), nullptr);
    sink->SetMode(AM_FILE_OVERWRITE);
    return true;
}

}  // namespace record_bench
