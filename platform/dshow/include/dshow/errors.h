// DirectShow result codes (VFW_E_* failures, VFW_S_* successes) and the
// event codes filters send to the graph (EC_*).
#pragma once

#include "com/hresult.h"

namespace dshow::detail {
// Gives names to the numeric results and events that pass between filters, the graph and the
// application, and declares the function that turns a result into text. The helper here converts
// each unsigned literal to the signed HRESULT, so that a value with the top bit set, such as
// 0x80040200, becomes negative and FAILED sees it. The 0x0004xxxx codes stay positive, so
// SUCCEEDED accepts them although they differ from S_OK. Event codes are plain LONG numbers with a
// meaning of their own: EC_COMPLETE and S_FALSE are both 1, so the two sets must not be mixed.
inline constexpr HRESULT Vfw(std::uint32_t value) { return static_cast<HRESULT>(value); }
}  // namespace dshow::detail

// Failures.
inline constexpr HRESULT VFW_E_INVALIDMEDIATYPE = dshow::detail::Vfw(0x80040200);
inline constexpr HRESULT VFW_E_INVALIDSUBTYPE = dshow::detail::Vfw(0x80040201);
inline constexpr HRESULT VFW_E_NEED_OWNER = dshow::detail::Vfw(0x80040202);
// Answered by an enumerator whose underlying list changed since it was made; the caller resets it
// and starts over, dropping what it had gathered.
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_SYNC = dshow::detail::Vfw(0x80040203);
inline constexpr HRESULT VFW_E_ALREADY_CONNECTED = dshow::detail::Vfw(0x80040204);
inline constexpr HRESULT VFW_E_FILTER_ACTIVE = dshow::detail::Vfw(0x80040205);
inline constexpr HRESULT VFW_E_NO_TYPES = dshow::detail::Vfw(0x80040206);
inline constexpr HRESULT VFW_E_NO_ACCEPTABLE_TYPES = dshow::detail::Vfw(0x80040207);
inline constexpr HRESULT VFW_E_INVALID_DIRECTION = dshow::detail::Vfw(0x80040208);
inline constexpr HRESULT VFW_E_NOT_CONNECTED = dshow::detail::Vfw(0x80040209);
inline constexpr HRESULT VFW_E_NO_ALLOCATOR = dshow::detail::Vfw(0x8004020A);
inline constexpr HRESULT VFW_E_RUNTIME_ERROR = dshow::detail::Vfw(0x8004020B);
inline constexpr HRESULT VFW_E_BUFFER_NOTSET = dshow::detail::Vfw(0x8004020C);
inline constexpr HRESULT VFW_E_BUFFER_OVERFLOW = dshow::detail::Vfw(0x8004020D);
inline constexpr HRESULT VFW_E_BADALIGN = dshow::detail::Vfw(0x8004020E);
// Buffer sizes and counts are fixed while an allocator is committed, so SetProperties has to come
// before Commit.
inline constexpr HRESULT VFW_E_ALREADY_COMMITTED = dshow::detail::Vfw(0x8004020F);
// Samples are still held by someone, and the properties cannot change under a buffer in use.
inline constexpr HRESULT VFW_E_BUFFERS_OUTSTANDING = dshow::detail::Vfw(0x80040210);
// The usual way a thread blocked in GetBuffer learns that streaming is ending: Decommit wakes it
// with this failure, so a streaming loop treats it as a stop and not as a fault.
inline constexpr HRESULT VFW_E_NOT_COMMITTED = dshow::detail::Vfw(0x80040211);
inline constexpr HRESULT VFW_E_SIZENOTSET = dshow::detail::Vfw(0x80040212);
inline constexpr HRESULT VFW_E_NO_CLOCK = dshow::detail::Vfw(0x80040213);
inline constexpr HRESULT VFW_E_NO_SINK = dshow::detail::Vfw(0x80040214);
inline constexpr HRESULT VFW_E_NO_INTERFACE = dshow::detail::Vfw(0x80040215);
inline constexpr HRESULT VFW_E_NOT_FOUND = dshow::detail::Vfw(0x80040216);
inline constexpr HRESULT VFW_E_CANNOT_CONNECT = dshow::detail::Vfw(0x80040217);
inline constexpr HRESULT VFW_E_CANNOT_RENDER = dshow::detail::Vfw(0x80040218);
inline constexpr HRESULT VFW_E_CHANGING_FORMAT = dshow::detail::Vfw(0x80040219);
// The numbers jump here from 0x219 to 0x223, with more gaps below, so a code cannot be derived by
// adding one to its neighbour.
inline constexpr HRESULT VFW_E_STATE_CHANGED = dshow::detail::Vfw(0x80040223);
inline constexpr HRESULT VFW_E_NOT_STOPPED = dshow::detail::Vfw(0x80040224);
inline constexpr HRESULT VFW_E_NOT_PAUSED = dshow::detail::Vfw(0x80040225);
inline constexpr HRESULT VFW_E_NOT_RUNNING = dshow::detail::Vfw(0x80040226);
inline constexpr HRESULT VFW_E_WRONG_STATE = dshow::detail::Vfw(0x80040227);
inline constexpr HRESULT VFW_E_START_TIME_AFTER_END = dshow::detail::Vfw(0x80040228);
inline constexpr HRESULT VFW_E_INVALID_RECT = dshow::detail::Vfw(0x80040229);
inline constexpr HRESULT VFW_E_TYPE_NOT_ACCEPTED = dshow::detail::Vfw(0x8004022A);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED = dshow::detail::Vfw(0x8004022B);
inline constexpr HRESULT VFW_E_SAMPLE_REJECTED_EOS = dshow::detail::Vfw(0x8004022C);
// Shares its low word, 0x022D, with VFW_S_DUPLICATE_NAME. The severity bit alone tells the failure
// from a success under a changed name, so compare whole values and not the low word.
inline constexpr HRESULT VFW_E_DUPLICATE_NAME = dshow::detail::Vfw(0x8004022D);
// GetBuffer also gives this under AM_GBF_NOWAIT when no buffer is free, where it means that the
// caller may try again later.
inline constexpr HRESULT VFW_E_TIMEOUT = dshow::detail::Vfw(0x8004022E);
inline constexpr HRESULT VFW_E_INVALID_FILE_FORMAT = dshow::detail::Vfw(0x8004022F);
inline constexpr HRESULT VFW_E_ENUM_OUT_OF_RANGE = dshow::detail::Vfw(0x80040230);
inline constexpr HRESULT VFW_E_CIRCULAR_GRAPH = dshow::detail::Vfw(0x80040231);
inline constexpr HRESULT VFW_E_TIME_ALREADY_PASSED = dshow::detail::Vfw(0x80040233);
inline constexpr HRESULT VFW_E_ALREADY_CANCELLED = dshow::detail::Vfw(0x80040234);
inline constexpr HRESULT VFW_E_ADVISE_ALREADY_SET = dshow::detail::Vfw(0x80040236);
inline constexpr HRESULT VFW_E_NO_ADVISE_SET = dshow::detail::Vfw(0x80040239);
inline constexpr HRESULT VFW_E_UNKNOWN_FILE_TYPE = dshow::detail::Vfw(0x80040240);
inline constexpr HRESULT VFW_E_CANNOT_LOAD_SOURCE_FILTER = dshow::detail::Vfw(0x80040241);
inline constexpr HRESULT VFW_E_INVALID_CLSID = dshow::detail::Vfw(0x80040247);
// A different code from VFW_E_INVALIDMEDIATYPE, 0x80040248 against 0x80040200; a test for one does
// not catch the other.
inline constexpr HRESULT VFW_E_INVALID_MEDIA_TYPE = dshow::detail::Vfw(0x80040248);
// A sample without time stamps is legal, so a caller that gets this from GetTime handles the data
// as untimed and not as a broken stream.
inline constexpr HRESULT VFW_E_SAMPLE_TIME_NOT_SET = dshow::detail::Vfw(0x80040249);
inline constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = dshow::detail::Vfw(0x80040251);
inline constexpr HRESULT VFW_E_NO_TIME_FORMAT_SET = dshow::detail::Vfw(0x80040252);
inline constexpr HRESULT VFW_E_NO_DECOMPRESSOR = dshow::detail::Vfw(0x80040255);
inline constexpr HRESULT VFW_E_NO_AUDIO_HARDWARE = dshow::detail::Vfw(0x80040256);
inline constexpr HRESULT VFW_E_UNSUPPORTED_AUDIO = dshow::detail::Vfw(0x8004025C);
inline constexpr HRESULT VFW_E_UNSUPPORTED_VIDEO = dshow::detail::Vfw(0x8004025D);
inline constexpr HRESULT VFW_E_NOT_IN_GRAPH = dshow::detail::Vfw(0x8004025F);
inline constexpr HRESULT VFW_E_NO_TIME_FORMAT = dshow::detail::Vfw(0x80040261);
inline constexpr HRESULT VFW_E_READ_ONLY = dshow::detail::Vfw(0x80040262);
inline constexpr HRESULT VFW_E_BUFFER_UNDERFLOW = dshow::detail::Vfw(0x80040264);
inline constexpr HRESULT VFW_E_UNSUPPORTED_STREAM = dshow::detail::Vfw(0x80040265);
inline constexpr HRESULT VFW_E_NO_CAPTURE_HARDWARE = dshow::detail::Vfw(0x80040275);
inline constexpr HRESULT VFW_E_BAD_KEY = dshow::detail::Vfw(0x800403F2);

// Successes that say something.
inline constexpr HRESULT VFW_S_NO_MORE_ITEMS = dshow::detail::Vfw(0x00040103);
inline constexpr HRESULT VFW_S_DUPLICATE_NAME = dshow::detail::Vfw(0x0004022D);
// Being a success, it passes a SUCCEEDED test while the transition is still under way; code that
// must know the state was reached compares with S_OK.
inline constexpr HRESULT VFW_S_STATE_INTERMEDIATE = dshow::detail::Vfw(0x00040237);
inline constexpr HRESULT VFW_S_PARTIAL_RENDER = dshow::detail::Vfw(0x00040242);
inline constexpr HRESULT VFW_S_SOME_DATA_IGNORED = dshow::detail::Vfw(0x00040245);
inline constexpr HRESULT VFW_S_CONNECTIONS_DEFERRED = dshow::detail::Vfw(0x00040246);
inline constexpr HRESULT VFW_S_RESOURCE_NOT_NEEDED = dshow::detail::Vfw(0x00040250);
inline constexpr HRESULT VFW_S_MEDIA_TYPE_IGNORED = dshow::detail::Vfw(0x00040254);
inline constexpr HRESULT VFW_S_VIDEO_NOT_RENDERED = dshow::detail::Vfw(0x00040257);
inline constexpr HRESULT VFW_S_AUDIO_NOT_RENDERED = dshow::detail::Vfw(0x00040258);
inline constexpr HRESULT VFW_S_ESTIMATED = dshow::detail::Vfw(0x00040260);
inline constexpr HRESULT VFW_S_STREAM_OFF = dshow::detail::Vfw(0x00040267);
// A paused live source delivers no data, so its renderers have nothing to cue with and waiting
// longer in GetState would not help.
inline constexpr HRESULT VFW_S_CANT_CUE = dshow::detail::Vfw(0x00040268);
// The start time is valid but the end is not, so no duration may be computed from the pair.
inline constexpr HRESULT VFW_S_NO_STOP_TIME = dshow::detail::Vfw(0x00040270);

// Event codes (IMediaEventSink::Notify, IMediaEvent::GetEvent).
inline constexpr LONG EC_COMPLETE = 0x01;            // (HRESULT, filter*) all data rendered
inline constexpr LONG EC_USERABORT = 0x02;           // the user ended playback
inline constexpr LONG EC_ERRORABORT = 0x03;          // (HRESULT) an operation was aborted
inline constexpr LONG EC_TIME = 0x04;
inline constexpr LONG EC_REPAINT = 0x05;
inline constexpr LONG EC_STREAM_ERROR_STOPPED = 0x06;
inline constexpr LONG EC_STREAM_ERROR_STILLPLAYING = 0x07;
inline constexpr LONG EC_ERROR_STILLPLAYING = 0x08;
inline constexpr LONG EC_PALETTE_CHANGED = 0x09;
// The new size travels packed in the first parameter, width in the low word and height in the high
// word: 320 by 240 arrives as 0x00F00140.
inline constexpr LONG EC_VIDEO_SIZE_CHANGED = 0x0A;
inline constexpr LONG EC_QUALITY_CHANGE = 0x0B;      // a filter dropped a sample for quality
inline constexpr LONG EC_SHUTTING_DOWN = 0x0C;
inline constexpr LONG EC_CLOCK_CHANGED = 0x0D;
inline constexpr LONG EC_PAUSED = 0x0E;
inline constexpr LONG EC_OPENING_FILE = 0x10;
inline constexpr LONG EC_BUFFERING_DATA = 0x11;
inline constexpr LONG EC_FULLSCREEN_LOST = 0x12;
inline constexpr LONG EC_ACTIVATE = 0x13;
inline constexpr LONG EC_NEED_RESTART = 0x14;
inline constexpr LONG EC_WINDOW_DESTROYED = 0x15;
inline constexpr LONG EC_DISPLAY_CHANGED = 0x16;
inline constexpr LONG EC_STARVATION = 0x17;
inline constexpr LONG EC_OLE_EVENT = 0x18;
inline constexpr LONG EC_NOTIFY_WINDOW = 0x19;
inline constexpr LONG EC_STREAM_CONTROL_STOPPED = 0x1A;
inline constexpr LONG EC_STREAM_CONTROL_STARTED = 0x1B;
inline constexpr LONG EC_END_OF_SEGMENT = 0x1C;
inline constexpr LONG EC_SEGMENT_STARTED = 0x1D;
inline constexpr LONG EC_LENGTH_CHANGED = 0x1E;
inline constexpr LONG EC_DEVICE_LOST = 0x1F;         // (IUnknown* device, 0 removed / 1 back)
inline constexpr LONG EC_STEP_COMPLETE = 0x24;
inline constexpr LONG EC_STATE_CHANGE = 0x32;
inline constexpr LONG EC_GRAPH_CHANGED = 0x50;
inline constexpr LONG EC_CLOCK_UNSET = 0x51;
// Private events start here. EC_USER + 1 is 0x8001, well clear of the codes above, which end at
// 0x51.
inline constexpr LONG EC_USER = 0x8000;

// The longest text AMGetErrorTextA gives, with its terminating zero.
inline constexpr DWORD MAX_ERROR_TEXT_LEN = 160;

// The message text of a result code, cut to `maxLength` - 1 characters and
// terminated: the number of characters written, 0 for a code without a
// text here or an empty buffer.
DWORD AMGetErrorTextA(HRESULT hr, LPSTR buffer, DWORD maxLength);
