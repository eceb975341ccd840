// Posted messages between real processes on one machine root: both ways,
// broadcasts reaching every process including the sender's own windows,
// dead and stalled receivers, peers of another user, IsWindow across
// processes, and records that are not ours.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "transport_child.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/paths.h"
#include "win32/transport.h"
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;
using transport_test::Helper;
using win32_test::MakeWindow;
using win32_test::Recorder;

constexpr UINT kMateHandle = 0x9503;
constexpr UINT kEcho = 0x8001;
constexpr UINT kEchoReply = 0x8002;

std::string Id(HWND window) { return std::to_string(HandleToId(window)); }

// Dispatches this thread's messages until `done` holds (at most 20 s of
// real time: the other process answers as soon as it runs).
template <typename Done>
bool PumpUntil(Done done)
{
    for (int i = 0; i < 200 && !done(); ++i) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        win32::DispatchPendingMessages();
    }
    return done();
}

fs::path SocketOf(unsigned slot) { return win32::MachineRoot() / "objects" / "windows" / ("slot-" + std::to_string(slot) + ".sock"); }

class Transport : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(win32::StartMessageTransport()); }
    void TearDown() override
    {
        win32::StopMessageTransport();
        win32::SetMessagePeerUser(geteuid());
    }
};

// A post reaches the other process's window on that process's UI thread,
// and the answer it posts from there comes back to this process's window,
// through its queue, on this thread.
TEST_F(Transport, MessagesTravelBothWaysOntoTheUiThreads)
{
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    Helper other;
    ASSERT_TRUE(other.Ready());
    ASSERT_NE(other.Slot(), win32::ProcessSlot());

    ASSERT_TRUE(PostMessageA(other.Window(), kMateHandle, HandleToId(mine), 0));
    EXPECT_EQ(other.Line(), "got " + std::to_string(kMateHandle) + " " + Id(mine) + " 0 1");

    ASSERT_TRUE(PostMessageA(other.Window(), kEcho, HandleToId(mine), -77));
    EXPECT_EQ(other.Line(), "got " + std::to_string(kEcho) + " " + Id(mine) + " -77 1");
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Only({kEchoReply}).empty(); }));
    std::vector<win32_test::Received> replies = recorder.Only({kEchoReply});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].hwnd, mine);
    EXPECT_EQ(replies[0].lParam, -77);
    EXPECT_EQ(replies[0].thread, win32_test::ThreadId());

    // The other process posts on its own, in order, and the 64-bit
    // parameters arrive whole.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(other.Ask("post " + Id(mine) + " " + std::to_string(WM_USER + i) + " 4294967301 -5"), "posted 1 0");
    ASSERT_TRUE(PumpUntil([&] { return recorder.Only({WM_USER, WM_USER + 1, WM_USER + 2}).size() == 3; }));
    std::vector<win32_test::Received> got = recorder.Only({WM_USER, WM_USER + 1, WM_USER + 2});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[static_cast<size_t>(i)].message, static_cast<UINT>(WM_USER + i));
        EXPECT_EQ(got[static_cast<size_t>(i)].wParam, 4294967301ull);
        EXPECT_EQ(got[static_cast<size_t>(i)].lParam, -5);
    }
    DestroyWindow(mine);
}

// HWND_BROADCAST reaches every top-level window of every process on the
// root, the sender's own included, whoever broadcasts.
TEST_F(Transport, BroadcastReachesEveryProcessAndTheSendersOwnWindows)
{
    const UINT launched = RegisterWindowMessageA("CamWard has been launched!");
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    Helper first;
    Helper second;
    ASSERT_TRUE(first.Ready());
    ASSERT_TRUE(second.Ready());

    ASSERT_TRUE(PostMessageA(HWND_BROADCAST, launched, HandleToId(mine), 0));
    const std::string expected = "got " + std::to_string(launched) + " " + Id(mine) + " 0 1";
    EXPECT_EQ(first.Line(), expected);
    EXPECT_EQ(second.Line(), expected);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Only({launched}).empty(); }));

    // From another process: this one, the third, and the sender itself.
    first.Send("broadcast " + std::to_string(launched) + " " + std::to_string(first.WindowId()) + " 9");
    const std::string fromFirst = "got " + std::to_string(launched) + " " + std::to_string(first.WindowId()) + " 9 1";
    // Its own window's line and the command's answer come from two threads.
    std::set<std::string> firstLines{first.Line(), first.Line()};
    EXPECT_EQ(firstLines, (std::set<std::string>{"broadcast 1", fromFirst}));
    EXPECT_EQ(second.Line(), fromFirst);
    ASSERT_TRUE(PumpUntil([&] { return recorder.Only({launched}).size() == 2; }));
    EXPECT_EQ(recorder.Only({launched})[1].lParam, 9);
    DestroyWindow(mine);
}

// A killed receiver: posts to it fail at once with a bad handle, its stale
// socket is removed, IsWindow says no, and broadcasts still reach the
// living; this process goes on.
TEST_F(Transport, KilledReceiverLeavesTheSenderRunning)
{
    Helper doomed;
    Helper living;
    ASSERT_TRUE(doomed.Ready());
    ASSERT_TRUE(living.Ready());
    EXPECT_TRUE(IsWindow(doomed.Window()));
    ASSERT_TRUE(fs::exists(SocketOf(doomed.Slot())));
    doomed.Kill();
    EXPECT_TRUE(fs::exists(SocketOf(doomed.Slot()))) << "a killed process cannot remove its socket";

    SetLastError(0);
    EXPECT_FALSE(PostMessageA(doomed.Window(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(fs::exists(SocketOf(doomed.Slot())));
    EXPECT_FALSE(IsWindow(doomed.Window()));
    EXPECT_FALSE(PostMessageA(doomed.Window(), WM_USER, 0, 0));

    EXPECT_TRUE(PostMessageA(HWND_BROADCAST, WM_USER + 5, 1, 2));
    EXPECT_EQ(living.Line(), "got " + std::to_string(WM_USER + 5) + " 1 2 1");
    EXPECT_TRUE(PostMessageA(living.Window(), WM_USER + 6, 0, 0));
    EXPECT_EQ(living.Line(), "got " + std::to_string(WM_USER + 6) + " 0 0 1");
}

// A receiver that has stopped running never makes a post wait: posts go on
// being taken until its backlog is full, then fail with a quota error;
// once it runs again it takes what was handed over.
TEST_F(Transport, StalledReceiverNeverBlocksTheSender)
{
    Helper stalled;
    ASSERT_TRUE(stalled.Ready());
    stalled.Signal(SIGSTOP);
    int accepted = 0;
    DWORD error = 0;
    for (int i = 0; i < 20000; ++i) {
        if (!PostMessageA(stalled.Window(), WM_USER, static_cast<WPARAM>(i), 0)) {
            error = GetLastError();
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    EXPECT_GT(accepted, 0);
    // IsWindow does not hang on it either: it cannot tell, so it says yes.
    EXPECT_TRUE(IsWindow(stalled.Window()));
    stalled.Signal(SIGCONT);
    EXPECT_EQ(stalled.Line(), "got " + std::to_string(WM_USER) + " 0 0 1");
}

// A receiver refuses every connection from a process of another user:
// nothing reaches its window, and its own user's posts still do. Here the
// receiver plays a process of another user (the peer-user setting), so the
// test runs without a second account.
TEST_F(Transport, PeerOfAnotherUserIsRefused)
{
    Helper receiver;
    ASSERT_TRUE(receiver.Ready());
    EXPECT_EQ(receiver.Ask("peer-user " + std::to_string(geteuid() + 1)), "peer-user");
    // The post itself may or may not see the door shut (the receiver may
    // close the connection before the record is written); nothing gets in.
    PostMessageA(receiver.Window(), 0x9500, 0, 0);  // WM_CAMWARD_CLOSE
    EXPECT_EQ(receiver.Ask("wait-refused 1"), "refused 1");
    EXPECT_EQ(receiver.Ask("counters 0 0 1 0"), "counters 0 0 1 0");
    // Asking about its windows is refused too.
    EXPECT_FALSE(IsWindow(receiver.Window()));

    EXPECT_EQ(receiver.Ask("peer-user " + std::to_string(geteuid())), "peer-user");
    EXPECT_TRUE(PostMessageA(receiver.Window(), WM_USER + 1, 0, 0));
    EXPECT_EQ(receiver.Line(), "got " + std::to_string(WM_USER + 1) + " 0 0 1");
}

// With root rights the foreign peer is real: a process that has become
// another user connects to this process's socket (opened to everyone for
// the test) and is refused by its credentials.
TEST_F(Transport, ProcessOfAnotherRealUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    const fs::path socketPath = SocketOf(win32::ProcessSlot());
    for (fs::path p = socketPath.parent_path(); p != win32::MachineRoot().parent_path(); p = p.parent_path())
        chmod(p.c_str(), 0755);
    chmod(socketPath.c_str(), 0666);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    struct {
        std::uint32_t magic, kind, window, message;
        std::uint64_t wParam, lParam;
    } record{0x314D5743, 1, HandleToId(mine), 0x9500, 0, 0};
    const win32::TransportCounters before = win32::MessageTransportCounters();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
        // The send may find the connection already shut: that is the refusal.
        send(fd, &record, sizeof record, MSG_NOSIGNAL);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect: the file's mode refused it";
    ASSERT_TRUE(win32::WaitForMessageTransport(
        [&](const win32::TransportCounters& c) { return c.refused > before.refused; }, 20000));
    win32::DispatchPendingMessages();
    EXPECT_TRUE(recorder.Only({0x9500}).empty());
    EXPECT_EQ(win32::MessageTransportCounters().delivered, before.delivered);
    DestroyWindow(mine);
}

// The socket is the owner's only: the file's mode shuts other users out
// before any credentials are read.
TEST_F(Transport, SocketIsForItsOwnerOnly)
{
    struct stat st {};
    ASSERT_EQ(stat(SocketOf(win32::ProcessSlot()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// IsWindow answers for another process's windows: there, destroyed, gone.
TEST_F(Transport, IsWindowAsksTheOwningProcess)
{
    Helper other;
    ASSERT_TRUE(other.Ready());
    EXPECT_TRUE(IsWindow(other.Window()));
    // A handle of its slot that it never gave out.
    EXPECT_FALSE(IsWindow(HandleFromId<HWND>((other.Slot() << 23) | 0x7FF0)));
    // The other process asks about this one's windows the same way.
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    EXPECT_EQ(other.Ask("iswindow " + Id(mine)), "iswindow 1");
    DestroyWindow(mine);
    EXPECT_EQ(other.Ask("iswindow " + Id(mine)), "iswindow 0");

    EXPECT_EQ(other.Ask("destroy"), "destroyed");
    EXPECT_FALSE(IsWindow(other.Window()));
    // A post to the destroyed window is taken by the live process and dropped there.
    EXPECT_TRUE(PostMessageA(other.Window(), WM_USER, 0, 0));
    EXPECT_EQ(other.Ask("counters 0 1 0 0"), "counters 0 1 0 0");
}

// Pointers mean nothing in another process: such messages do not cross
// (Windows refuses them too), while this process's own windows still get
// them.
TEST_F(Transport, MessagesCarryingPointersStayHome)
{
    Helper other;
    ASSERT_TRUE(other.Ready());
    char text[] = "title";
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(other.Window(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
    EXPECT_FALSE(PostMessageA(other.Window(), WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(text)));
    // Without its pointer the setting change may go.
    EXPECT_TRUE(PostMessageA(other.Window(), WM_SETTINGCHANGE, 0, 0));
    EXPECT_TRUE(PostMessageA(other.Window(), WM_USER, 0, 0));
    EXPECT_EQ(other.Line(), "got " + std::to_string(WM_USER) + " 0 0 1") << "the setting change is below WM_USER";
    EXPECT_EQ(other.Ask("counters 2 0 0 0"), "counters 2 0 0 0");
}

// Records that are not the transport's (a short write, a wrong mark, a
// post aimed at another slot) are counted and dropped; the receiver goes on.
TEST_F(Transport, MalformedRecordsAreDropped)
{
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    auto sendRaw = [](const void* data, size_t size) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, SocketOf(win32::ProcessSlot()).c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(send(fd, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
        close(fd);
    };
    struct {
        std::uint32_t magic, kind, window, message;
        std::uint64_t wParam, lParam;
    } record{0x314D5743, 1, HandleToId(mine), WM_USER, 0, 0};
    sendRaw(&record, 10);
    auto wrongMark = record;
    wrongMark.magic = 0x12345678;
    sendRaw(&wrongMark, sizeof wrongMark);
    auto elsewhere = record;
    elsewhere.window = ((win32::ProcessSlot() + 1) << 23) | 1;
    sendRaw(&elsewhere, sizeof elsewhere);
    ASSERT_TRUE(win32::WaitForMessageTransport([](const win32::TransportCounters& c) { return c.malformed == 3; },
                                               20000));
    sendRaw(&record, sizeof record);
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Only({WM_USER}).empty(); }));
    EXPECT_EQ(recorder.Only({WM_USER}).size(), 1u);
    DestroyWindow(mine);
}

// A process that takes the slot of a killed one starts although the dead
// one's socket is still there, and is reachable at once.
TEST_F(Transport, StaleSocketOfTheSlotDoesNotStopAStart)
{
    win32::StopMessageTransport();
    const fs::path socketPath = SocketOf(win32::ProcessSlot());
    {
        // What a killed process leaves: a bound socket file nobody listens on.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    ASSERT_TRUE(win32::StartMessageTransport());
    Recorder recorder;
    HWND mine = MakeWindow(recorder);
    Helper other;
    ASSERT_TRUE(other.Ready());
    EXPECT_EQ(other.Ask("post " + Id(mine) + " " + std::to_string(WM_USER) + " 0 0"), "posted 1 0");
    ASSERT_TRUE(PumpUntil([&] { return !recorder.Only({WM_USER}).empty(); }));
    DestroyWindow(mine);
    // A stopped transport removes its socket; posts to this process then fail.
    win32::StopMessageTransport();
    EXPECT_FALSE(fs::exists(socketPath));
    EXPECT_EQ(other.Ask("post " + Id(mine) + " " + std::to_string(WM_USER) + " 0 0"),
              "posted 0 " + std::to_string(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace
