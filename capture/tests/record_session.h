// A host's session with MediaPilot for recording tests: one control on the
// simulated camera and microphone, a running preview, recordings
// into files, all on a ManualClock that the session moves forward one
// frame at a time, each time until both capture sources have handed on
// what was due. Used by the record tests and by the child they kill.
#pragma once

#include <memory>
#include <string>

#include "com/objbase.h"
#include "win32/clock.h"
#include "win32/types.h"

class CMediaPilotCtrl;

namespace recordtest {

// The servers a preview and a recording need.
bool RegisterRecordServers();

// The texts of the ffdshow codecs as ffprobe names them, by format id.
inline constexpr const char* kCodecNames[4] = {"mjpeg", "mpeg1video", "mpeg2video", "mpeg4"};

class Session {
public:
    // A control after initDShow, with the simulated devices chosen and a
    // 352 x 288 YUY2 capture format; audio only when `video` is false.
    explicit Session(bool video = true, bool audio = true);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CMediaPilotCtrl* Control() { return control_; }
    win32::ManualClock& Clock() { return clock_; }

    // A running preview: the engine's graphs released as initPrvFilter
    // releases them, a preview graph of the system filters built into the
    // engine's state and run; 1, or -1 when that failed.
    LONG StartPreview();
    LONG StartRecording(const std::string& file);
    // Moves the clock on by `ms` in frame steps, each step until both
    // sources have delivered what was due; false when they did not within
    // a generous real-time bound (a stuck graph).
    bool Run(std::int64_t ms);

private:
    bool Settled();

    com::ComScope com_;
    win32::ManualClock clock_;
    std::unique_ptr<win32::ScopedClock> use_;
    CMediaPilotCtrl* control_ = nullptr;
    bool video_;
    bool audio_;
};

}  // namespace recordtest
