#include "avifile/avifile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "com/cunknown.h"
#include "win32/paths.h"
#include "win32/strings.h"

namespace {

constexpr DWORD kRiff = MAKEFOURCC('R', 'I', 'F', 'F');
constexpr DWORD kList = MAKEFOURCC('L', 'I', 'S', 'T');
constexpr DWORD kAvi = MAKEFOURCC('A', 'V', 'I', ' ');
constexpr DWORD kHdrl = MAKEFOURCC('h', 'd', 'r', 'l');
constexpr DWORD kAvih = MAKEFOURCC('a', 'v', 'i', 'h');
constexpr DWORD kStrl = MAKEFOURCC('s', 't', 'r', 'l');
constexpr DWORD kStrh = MAKEFOURCC('s', 't', 'r', 'h');
constexpr DWORD kStrn = MAKEFOURCC('s', 't', 'r', 'n');

// The header list of a real file is a few kilobytes; a size beyond this is
// a corrupt field, not a header to read.
constexpr std::uint64_t kMaxHeaderList = 16u << 20;
constexpr size_t kMainHeaderBytes = 56;
constexpr size_t kShortStreamHeaderBytes = 48;  // without the frame rectangle
constexpr size_t kStreamHeaderBytes = 56;
constexpr DWORD kMainFlagsKept = AVIFILEINFO_HASINDEX | AVIFILEINFO_MUSTUSEINDEX | AVIFILEINFO_ISINTERLEAVED;

std::atomic<LONG> g_initCount{0};

DWORD Le32(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }

// A chunk's body inside a buffer.
struct Chunk {
    DWORD id;
    const BYTE* data;
    size_t size;
};

// The chunks of a list body, in order; false when one claims more bytes
// than the body holds.
bool SplitChunks(const BYTE* data, size_t size, std::vector<Chunk>* chunks)
{
    size_t at = 0;
    while (at + 8 <= size) {
        DWORD id = Le32(data + at);
        size_t length = Le32(data + at + 4);
        at += 8;
        if (length > size - at) return false;
        chunks->push_back({id, data + at, length});
        at += length + (length & 1);  // bodies are padded to even sizes
    }
    return true;
}

void CopyName(WCHAR* field, size_t fieldChars, std::u16string_view name)
{
    size_t n = std::min(name.size(), fieldChars - 1);
    std::copy_n(name.begin(), n, field);
    field[n] = 0;
}

class CAVIStream final : public CUnknown, public IAVIStream {
public:
    explicit CAVIStream(const AVISTREAMINFOW& info) : CUnknown("CAVIStream", nullptr), m_info(info) {}

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IAVIStream) return GetInterface(static_cast<IAVIStream*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Info(AVISTREAMINFOW* psi, LONG lSize) override
    {
        if (psi == nullptr || lSize < 0) return AVIERR_BADPARAM;
        std::memcpy(psi, &m_info, std::min<size_t>(static_cast<size_t>(lSize), sizeof m_info));
        return AVIERR_OK;
    }

private:
    AVISTREAMINFOW m_info;
};

class CAVIFile final : public CUnknown, public IAVIFile {
public:
    CAVIFile(const AVIFILEINFOW& info, std::vector<AVISTREAMINFOW> streams)
        : CUnknown("CAVIFile", nullptr), m_info(info), m_streams(std::move(streams))
    {
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IAVIFile) return GetInterface(static_cast<IAVIFile*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Info(AVIFILEINFOW* pfi, LONG lSize) override
    {
        if (pfi == nullptr || lSize < 0) return AVIERR_BADPARAM;
        std::memcpy(pfi, &m_info, std::min<size_t>(static_cast<size_t>(lSize), sizeof m_info));
        return AVIERR_OK;
    }

    STDMETHODIMP GetStream(IAVIStream** ppStream, DWORD fccType, LONG lParam) override
    {
        if (ppStream == nullptr) return AVIERR_BADPARAM;
        *ppStream = nullptr;
        if (lParam < 0) return AVIERR_BADPARAM;
        LONG seen = 0;
        for (const AVISTREAMINFOW& s : m_streams) {
            if (fccType != 0 && s.fccType != fccType) continue;
            if (seen++ != lParam) continue;
            auto* stream = new (std::nothrow) CAVIStream(s);
            if (stream == nullptr) return AVIERR_MEMORY;
            stream->NonDelegatingAddRef();
            HRESULT hr = stream->NonDelegatingQueryInterface(IID_IAVIStream, reinterpret_cast<void**>(ppStream));
            stream->NonDelegatingRelease();
            return SUCCEEDED(hr) ? AVIERR_OK : hr;
        }
        return AVIERR_NODATA;
    }

private:
    AVIFILEINFOW m_info;
    std::vector<AVISTREAMINFOW> m_streams;
};

AVISTREAMINFOW ParseStreamList(const Chunk& strl, bool* ok)
{
    AVISTREAMINFOW info{};
    std::vector<Chunk> chunks;
    *ok = SplitChunks(strl.data + 4, strl.size - 4, &chunks);
    bool header = false;
    for (const Chunk& c : chunks) {
        if (c.id == kStrh && !header) {
            if (c.size < kShortStreamHeaderBytes) {
                *ok = false;
                break;
            }
            const BYTE* p = c.data;
            info.fccType = Le32(p);
            info.fccHandler = Le32(p + 4);
            info.dwFlags = Le32(p + 8);
            info.wPriority = Le16(p + 12);
            info.wLanguage = Le16(p + 14);
            info.dwInitialFrames = Le32(p + 16);
            info.dwScale = Le32(p + 20);
            info.dwRate = Le32(p + 24);
            info.dwStart = Le32(p + 28);
            info.dwLength = Le32(p + 32);
            info.dwSuggestedBufferSize = Le32(p + 36);
            info.dwQuality = Le32(p + 40);
            info.dwSampleSize = Le32(p + 44);
            if (c.size >= kStreamHeaderBytes) {
                info.rcFrame.left = static_cast<SHORT>(Le16(p + 48));
                info.rcFrame.top = static_cast<SHORT>(Le16(p + 50));
                info.rcFrame.right = static_cast<SHORT>(Le16(p + 52));
                info.rcFrame.bottom = static_cast<SHORT>(Le16(p + 54));
            }
            info.dwCaps = AVIFILECAPS_CANREAD;
            header = true;
        } else if (c.id == kStrn) {
            std::string name(reinterpret_cast<const char*>(c.data), c.size);
            name.resize(std::strlen(name.c_str()));
            CopyName(info.szName, std::size(info.szName), win32::ToUtf16(name));
        }
    }
    if (!header) *ok = false;
    return info;
}

// Reads and checks the headers of the file at `path`.
HRESULT ReadHeaders(const std::string& path, AVIFILEINFOW* fileInfo, std::vector<AVISTREAMINFOW>* streams)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return AVIERR_FILEOPEN;
    in.seekg(0, std::ios::end);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);

    BYTE head[12];
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return AVIERR_BADFORMAT;
    if (Le32(head) != kRiff || Le32(head + 8) != kAvi) return AVIERR_BADFORMAT;
    // The form's size is not trusted: a recording cut short claims more
    // than the file holds, and a writer stopped early may have left 0. The
    // file's own end counts.
    const std::uint64_t riffEnd = fileSize;

    // The header list is the first list of the form; walk to it.
    std::uint64_t at = 12;
    std::vector<BYTE> hdrl;
    while (at + 12 <= riffEnd) {
        BYTE chunk[12];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return AVIERR_FILEREAD;
        const std::uint64_t size = Le32(chunk + 4);
        if (Le32(chunk) == kList && Le32(chunk + 8) == kHdrl) {
            if (size < 4 || size > kMaxHeaderList) return AVIERR_BADFORMAT;
            if (at + 8 + size > fileSize) return AVIERR_FILEREAD;  // cut inside the headers
            hdrl.resize(static_cast<size_t>(size - 4));
            if (!in.read(reinterpret_cast<char*>(hdrl.data()), static_cast<std::streamsize>(hdrl.size())))
                return AVIERR_FILEREAD;
            break;
        }
        at += 8 + size + (size & 1);
    }
    if (hdrl.empty()) return AVIERR_BADFORMAT;

    std::vector<Chunk> chunks;
    if (!SplitChunks(hdrl.data(), hdrl.size(), &chunks)) return AVIERR_BADFORMAT;
    if (chunks.empty() || chunks[0].id != kAvih || chunks[0].size < kMainHeaderBytes) return AVIERR_BADFORMAT;
    const BYTE* avih = chunks[0].data;
    for (size_t i = 1; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        if (c.id != kList || c.size < 4 || Le32(c.data) != kStrl) continue;
        bool ok = false;
        AVISTREAMINFOW s = ParseStreamList(c, &ok);
        if (!ok) return AVIERR_BADFORMAT;
        streams->push_back(s);
    }

    AVIFILEINFOW info{};
    const DWORD usPerFrame = Le32(avih);
    info.dwMaxBytesPerSec = Le32(avih + 4);
    info.dwFlags = Le32(avih + 12) & kMainFlagsKept;
    info.dwCaps = AVIFILECAPS_CANREAD;
    info.dwLength = Le32(avih + 16);
    info.dwStreams = static_cast<DWORD>(streams->size());
    info.dwSuggestedBufferSize = Le32(avih + 28);
    info.dwWidth = Le32(avih + 32);
    info.dwHeight = Le32(avih + 36);
    info.dwRate = 1000000;
    info.dwScale = usPerFrame;
    CopyName(info.szFileType, std::size(info.szFileType), u"AVI File");
    *fileInfo = info;
    return AVIERR_OK;
}

template <typename T>
HRESULT Hand(T* object, REFIID iid, void** out)
{
    object->NonDelegatingAddRef();
    HRESULT hr = object->NonDelegatingQueryInterface(iid, out);
    object->NonDelegatingRelease();
    return hr;
}

}  // namespace

void AVIFileInit() { ++g_initCount; }

void AVIFileExit()
{
    LONG n = g_initCount.load();
    while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
    }
}

HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, const CLSID* lpHandler)
{
    if (ppfile == nullptr) return AVIERR_BADPARAM;
    *ppfile = nullptr;
    if (szFile == nullptr) return AVIERR_BADPARAM;
    if (lpHandler != nullptr) return AVIERR_UNSUPPORTED;
    if ((uMode & (OF_WRITE | OF_READWRITE | OF_CREATE)) != 0) return AVIERR_READONLY;
    std::optional<std::filesystem::path> path = win32::MapPath(szFile);
    if (!path) return AVIERR_FILEOPEN;
    std::error_code error;
    if (!std::filesystem::is_regular_file(*path, error)) return AVIERR_FILEOPEN;

    AVIFILEINFOW info{};
    std::vector<AVISTREAMINFOW> streams;
    HRESULT hr = ReadHeaders(path->string(), &info, &streams);
    if (FAILED(hr)) return hr;
    auto* file = new (std::nothrow) CAVIFile(info, std::move(streams));
    if (file == nullptr) return AVIERR_MEMORY;
    return Hand(file, IID_IAVIFile, reinterpret_cast<void**>(ppfile));
}

HRESULT AVIFileOpenW(PAVIFILE* ppfile, LPCWSTR szFile, UINT uMode, const CLSID* lpHandler)
{
    if (ppfile != nullptr) *ppfile = nullptr;
    if (szFile == nullptr) return AVIERR_BADPARAM;
    return AVIFileOpenA(ppfile, win32::ToUtf8(szFile).c_str(), uMode, lpHandler);
}

HRESULT AVIFileInfoW(PAVIFILE pfile, AVIFILEINFOW* pfi, LONG lSize)
{
    if (pfile == nullptr) return AVIERR_BADPARAM;
    return pfile->Info(pfi, lSize);
}

HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType, LONG lParam)
{
    if (pfile == nullptr) {
        if (ppavi != nullptr) *ppavi = nullptr;
        return AVIERR_BADPARAM;
    }
    return pfile->GetStream(ppavi, fccType, lParam);
}

HRESULT AVIStreamInfoW(PAVISTREAM pavi, AVISTREAMINFOW* psi, LONG lSize)
{
    if (pavi == nullptr) return AVIERR_BADPARAM;
    return pavi->Info(psi, lSize);
}

ULONG AVIFileRelease(PAVIFILE pfile) { return pfile != nullptr ? pfile->Release() : 0; }

ULONG AVIStreamRelease(PAVISTREAM pavi) { return pavi != nullptr ? pavi->Release() : 0; }
