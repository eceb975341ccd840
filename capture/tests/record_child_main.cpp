// Previews and records from the simulated devices through MediaPilot
// (MPEG-4 and MP3), says "ready" once the recording has run for the time it
// was told, and keeps recording open until it is killed.
//   mediapilot_record_child <file> <milliseconds>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "MediaPilotCtl.h"
#include "com/oleauto.h"
#include "dshow/codecs.h"
#include "record_session.h"

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::string file = argv[1];
    const long ms = std::strtol(argv[2], nullptr, 10);
    recordtest::Session session;
    if (session.StartPreview() != 1) return 3;
    BSTR video = SysAllocString(kQuentarMpeg4VideoEncoderName);
    BSTR audio = SysAllocString(kMpegLayer3Name);
    session.Control()->setVideoEncoder(video);
    session.Control()->setAudioEncoder(audio);
    SysFreeString(video);
    SysFreeString(audio);
    LONG rc = 0;
    session.Control()->setCompressionFormat(3, &rc);
    session.Control()->putRecShowSize(352, 288, &rc);
    if (session.StartRecording(file) != 1) return 4;
    if (!session.Run(ms)) return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
