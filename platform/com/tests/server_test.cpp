// In-process servers: registration by the regsvr tool, creation by class id
// in this and in other processes, unloading, and the failures a host can meet.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camward/command.h"
#include "com/live.h"
#include "com/objbase.h"
#include "com/oleauto.h"
#include "com/server.h"
#include "fixture/sample.h"
#include "win32/registry.h"

// POSIX leaves this declaration to the program. RunProgram copies the list so that a child
// inherits it along with any extra entries.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// An unset variable gives an empty path, which SetUp turns into a failure before a test body
// builds paths from it.
fs::path BuildDir()
{
    const char* dir = std::getenv("CAMWARD_BUILD_DIR");
    return dir ? fs::path(dir) : fs::path();
}
// Server(1) is lib/fixtures/com_fixture_server1.so under the build folder. The tests compare this
// exact string with what registration stored, so the path passed to the tool and the one expected
// must both come from here.
fs::path Server(int n) { return BuildDir() / "lib" / "fixtures" / ("com_fixture_server" + std::to_string(n) + ".so"); }
fs::path Regsvr() { return BuildDir() / "bin" / "regsvr"; }
fs::path Client() { return BuildDir() / "bin" / "com_fixture_client"; }

// An exitCode of -1 covers three cases: no pipe, no process started, or a process ended by a
// signal. A check for a particular exit code therefore fails in all of them.
struct Outcome {
    int exitCode = -1;
    std::string out;
};

// Runs a program to its end, collecting its standard output.
Outcome RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output alone goes into the pipe. Standard error stays that of the test program, so
    // text written there does not appear in out.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The strings are all collected before any pointer to them is taken. Growing the vector moves
    // its strings, and pointers taken earlier would dangle.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    for (const auto& e : extraEnv) envText.push_back(e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // The program is named by its path, since posix_spawn does not search PATH. It returns the
    // error number itself and does not report through errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to close before the reading starts. While it is open the pipe
    // never reports its end, and the loop below would wait forever.
    close(pipeFds[1]);
    Outcome run;
    if (rc != 0) {
        close(pipeFds[0]);
        return run;
    }
    // The output is drained before the wait. A child that fills the pipe blocks until someone
    // reads, so waiting first could leave both processes stuck.
    char buffer[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only for a process that exited by itself, hence the test before
    // it.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Any failure to open the key counts as absent, whatever the error code.
bool KeyExists(const std::string& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The two markers tell a missing key from a key without the value, a difference the unregistration
// tests rely on. An empty valueName reads the key's default value.
std::string ReadText(const std::string& path, const char* valueName = "")
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[1024] = {};
    // One byte less than the zeroed buffer is offered, so the text ends in a null even if the
    // stored data has none.
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(data) : "<no value>";
}

// A failed ASSERT_EQ leaves this helper only; the calling test goes on with the failure recorded.
void WriteText(const std::string& path, const char* valueName, const std::string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value includes the closing null: "2097152" has 7 characters and is
    // written as 8 bytes.
    RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

// RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
// load it. The handle still counts as a reference; without dlclose the question itself would keep
// the library loaded and spoil later checks.
bool Loaded(const fs::path& library)
{
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    dlclose(handle);
    return true;
}

const std::string kClassKey1 = "CLSID\\" + win32::GuidToString(CLSID_SampleCounter1);
const std::string kLibKey1 = "TypeLib\\" + win32::GuidToString(LIBID_SampleCounter1);
const std::string kInterfaceKey = "Interface\\" + win32::GuidToString(IID_ISampleCounter);

// Each test runs between CoInitialize and CoUninitialize, and has to give back every object it
// created.
class ServerTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body.
    void SetUp() override
    {
        ASSERT_FALSE(BuildDir().empty()) << "CAMWARD_BUILD_DIR is not set";
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override
    {
        // The order matters: unused servers go first, while COM is still initialized, and the
        // objects are counted last. A reference leaked by a test then shows up with the report of
        // what is still alive.
        CoFreeUnusedLibraries();
        CoUninitialize();
        EXPECT_EQ(com::LiveObjects::Total(), 0) << com::LiveObjects::Report();
    }
    // Registration happens in the tool's process, so this process sees the result through the
    // registry store alone. All servers go into one run: Register({1, 2}, true) runs the tool with
    // -u and both paths.
    void Register(const std::vector<int>& servers, bool unregister = false)
    {
        std::vector<std::string> args = {Regsvr().string()};
        if (unregister) args.push_back("-u");
        for (int n : servers) args.push_back(Server(n).string());
        Outcome run = RunProgram(args);
        ASSERT_EQ(run.exitCode, 0) << run.out;
    }
};

// The acceptance path: the tool registers the server, another process
// creates the class by id and by program id, the tool unregisters it, and
// nothing is left: creation then fails as for a class never registered.
TEST_F(ServerTest, RegisteredByTheToolCreatedInAnotherProcessUnregisteredCleanly)
{
    // The tool is run directly instead of through Register because its printed message is checked
    // as well.
    Outcome reg = RunProgram({Regsvr().string(), Server(1).string()});
    ASSERT_EQ(reg.exitCode, 0) << reg.out;
    EXPECT_NE(reg.out.find("DllRegisterServer in " + Server(1).string() + " succeeded."), std::string::npos)
        << reg.out;

    EXPECT_EQ(ReadText(kClassKey1 + "\\InprocServer32"), Server(1).string());
    EXPECT_EQ(ReadText(kClassKey1 + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(ReadText(kClassKey1 + "\\ProgID"), "CamWardTest.Counter1.1");
    EXPECT_EQ(ReadText(kClassKey1 + "\\MiscStatus\\1"), "131473");
    EXPECT_EQ(ReadText("CamWardTest.Counter1\\CurVer"), "CamWardTest.Counter1.1");
    EXPECT_EQ(ReadText(kLibKey1 + "\\1.0\\0\\win32"), Server(1).string());
    EXPECT_EQ(ReadText(kInterfaceKey + "\\TypeLib"), win32::GuidToString(LIBID_SampleCounter1));

    // The client adds up the numbers that follow the class, so 2 and 40 print "total 42".
    // Comparing the whole output also catches anything extra it might print.
    Outcome byId = RunProgram({Client().string(), win32::GuidToString(CLSID_SampleCounter1), "2", "40"});
    EXPECT_EQ(byId.exitCode, 0) << byId.out;
    EXPECT_EQ(byId.out, "total 42\n");
    // This name carries no version; it leads to the class through the CurVer entry checked above.
    Outcome byName = RunProgram({Client().string(), "CamWardTest.Counter1", "5"});
    EXPECT_EQ(byName.out, "total 5\n");

    Outcome unreg = RunProgram({Regsvr().string(), "-u", "-s", Server(1).string()});
    ASSERT_EQ(unreg.exitCode, 0) << unreg.out;
    EXPECT_EQ(unreg.out, "") << "-s reports failures only";
    // These are the topmost keys of the registration. A subkey left anywhere below one of them
    // would keep it in existence and fail the check.
    for (const std::string& key : {kClassKey1, kLibKey1, kInterfaceKey, std::string("CamWardTest.Counter1"),
                                   std::string("CamWardTest.Counter1.1")})
        EXPECT_FALSE(KeyExists(key)) << key;

    // A fresh process starts with no server loaded, so it has to rely on the registry. The code it
    // prints, 0x80040154, is REGDB_E_CLASSNOTREG, the result this process gets just below.
    Outcome after = RunProgram({Client().string(), win32::GuidToString(CLSID_SampleCounter1)});
    EXPECT_EQ(after.exitCode, 1);
    EXPECT_EQ(after.out, "failed 0x80040154\n");
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SampleCounter1, nullptr, CLSCTX_INPROC_SERVER, IID_ISampleCounter, &p),
              REGDB_E_CLASSNOTREG);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"CamWardTest.Counter1", &clsid), CO_E_CLASSSTRING);
}

// Guards unregistering more than was registered: values and keys others
// wrote under the same class, and a program id now owned by another class.
TEST_F(ServerTest, UnregisteringLeavesWhatOthersWrote)
{
    Register({1, 2});
    WriteText(kClassKey1, "Merit", "2097152");
    // The unversioned program id now points at class 2, while CamWardTest.Counter1.1 still belongs
    // to class 1. The checks below expect the first to stay and the second to go.
    WriteText("CamWardTest.Counter1\\CLSID", "", win32::GuidToString(CLSID_SampleCounter2));
    Register({1}, true);
    EXPECT_EQ(ReadText(kClassKey1, "Merit"), "2097152");
    // The marker is "<no value>" and not "<no key>": the class key survives because it holds
    // Merit, but its default text, written by the server, is gone.
    EXPECT_EQ(ReadText(kClassKey1), "<no value>");
    EXPECT_FALSE(KeyExists(kClassKey1 + "\\InprocServer32"));
    EXPECT_EQ(ReadText("CamWardTest.Counter1\\CLSID"), win32::GuidToString(CLSID_SampleCounter2));
    EXPECT_FALSE(KeyExists("CamWardTest.Counter1.1"));
    // The second server's registration is untouched.
    EXPECT_EQ(ReadText("CLSID\\" + win32::GuidToString(CLSID_SampleCounter2) + "\\InprocServer32"),
              Server(2).string());
    // A second unregistration finds nothing of its own and still succeeds.
    Register({1}, true);
}

TEST_F(ServerTest, ProgramIdsAndClassIds)
{
    Register({1});
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"CamWardTest.Counter1", &clsid), S_OK);  // through CurVer
    EXPECT_EQ(clsid, CLSID_SampleCounter1);
    // CLSIDFromString takes a program id here as well as the text form of a class id.
    ASSERT_EQ(CLSIDFromString(u"CamWardTest.Counter1.1", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_SampleCounter1);
    // The returned string belongs to the caller and is released with CoTaskMemFree. It is the
    // versioned id, as stored under the class's ProgID key.
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_SampleCounter1, &progId), S_OK);
    EXPECT_EQ(std::u16string_view(progId), u"CamWardTest.Counter1.1");
    CoTaskMemFree(progId);
    // This test registered server 1 alone, so class 2 has no entry to read a program id from.
    EXPECT_EQ(ProgIDFromCLSID(CLSID_SampleCounter2, &progId), REGDB_E_CLASSNOTREG);
    Register({1}, true);
}

// Guards unloading a server that still has objects or locks (a crash on
// the next call), and keeping one that has none.
TEST_F(ServerTest, UnusedServersAreUnloadedAndOnlyThose)
{
    Register({1, 2});
    ISampleCounter* one = nullptr;
    ISampleCounter* two = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SampleCounter1, nullptr, CLSCTX_INPROC_SERVER, IID_ISampleCounter,
                               reinterpret_cast<void**>(&one)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_SampleCounter2, nullptr, CLSCTX_INPROC_SERVER, IID_ISampleCounter,
                               reinterpret_cast<void**>(&two)),
              S_OK);
    // Loaded asks the dynamic linker, IsServerLoaded asks the COM layer's own records. After the
    // unloading below, both must agree that server 2 is gone.
    EXPECT_TRUE(Loaded(Server(1)));
    EXPECT_TRUE(com::IsServerLoaded(Server(2).string()));
    // Each server contributes one object, so the live count spans modules.
    EXPECT_EQ(com::LiveObjects::Count("SampleCounter"), 2);

    two->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded(Server(2)));
    EXPECT_FALSE(com::IsServerLoaded(Server(2).string()));
    EXPECT_TRUE(Loaded(Server(1))) << "an object of server 1 is alive";
    // This call runs code inside server 1 and would crash if the cleanup had unmapped it.
    one->Add(3);
    LONG total = 0;
    one->Total(&total);
    EXPECT_EQ(total, 3);
    one->Release();

    // A lock keeps the server after its factory is gone, until unlocked.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_SampleCounter1, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // The lock counts for the server and not for this factory object, which is why another factory
    // can undo it further down.
    factory->LockServer(TRUE);
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded(Server(1)));
    ASSERT_EQ(CoGetClassObject(CLSID_SampleCounter1, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    // With the lock gone, the reference to the factory is all that holds the server. The cleanup
    // must respect it until the Release below.
    factory->LockServer(FALSE);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded(Server(1))) << "a factory someone holds is still in use";
    factory->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(Loaded(Server(1)));

    // Loaded again on demand.
    ASSERT_EQ(CoCreateInstance(CLSID_SampleCounter1, nullptr, CLSCTX_INPROC_SERVER, IID_ISampleCounter,
                               reinterpret_cast<void**>(&one)),
              S_OK);
    // Nothing unloads server 1 at this point; the cleanup in TearDown does.
    one->Release();
    Register({1, 2}, true);
}

// Aggregation through CoCreateInstance: the outer object gets the inner
// object's own IUnknown; asking for anything else with an outer is refused.
TEST_F(ServerTest, CreatesAggregatedObjects)
{
    Register({1});
    auto* owner = new CUnknown("Owner", nullptr);
    // This reference is the test's own hold on the owner, given back by NonDelegatingRelease at
    // the end.
    owner->NonDelegatingAddRef();
    IUnknown* ownerIdentity = nullptr;
    owner->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ownerIdentity));

    void* p = nullptr;
    // With an outer object the caller must ask for IUnknown, the one interface that controls the
    // inner object's own lifetime. Any other interface passes its reference counting on to the
    // owner, and nobody could then release the inner object.
    EXPECT_EQ(CoCreateInstance(CLSID_SampleCounter1, ownerIdentity, CLSCTX_INPROC_SERVER, IID_ISampleCounter, &p),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(com::LiveObjects::Count("SampleCounter"), 0);

    IUnknown* inner = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SampleCounter1, ownerIdentity, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              S_OK);
    ISampleCounter* counter = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ISampleCounter, reinterpret_cast<void**>(&counter)), S_OK);
    IUnknown* identity = nullptr;
    counter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    EXPECT_EQ(identity, ownerIdentity) << "the inner interface answers for its owner";
    // The references behind identity and counter are counted by the owner. The inner object goes
    // away with inner, its one direct reference, which the live count then confirms while the
    // owner still exists.
    identity->Release();
    counter->Release();
    inner->Release();
    EXPECT_EQ(com::LiveObjects::Count("SampleCounter"), 0);
    ownerIdentity->Release();
    owner->NonDelegatingRelease();
    Register({1}, true);
}

// Guards clear results for a broken installation, each with a message that
// names the cause.
DEFINE_GUID(kBroken, 0x0BAD0BAD, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01);

TEST_F(ServerTest, BrokenRegistrationsGiveClearResults)
{
    const std::string key = "CLSID\\" + win32::GuidToString(kBroken) + "\\InprocServer32";
    const fs::path notElf = fs::path(std::getenv("CAMWARD_ROOT")) / "not-a-library.so";
    std::ofstream(notElf) << "plain text";
    // This one is a real library that loads, but it has no class entry point.
    const fs::path withoutEntry = BuildDir() / "lib" / "libcw_win32.so";

    struct Case {
        std::string path;  // "" = not registered at all
        HRESULT expected;
        std::string message;
    };
    // The unregistered case has to come first, because each later row writes the key and leaves it
    // there for the next to overwrite. The last row names a working server that does not know this
    // class id, so the refusal comes from the server itself.
    const Case cases[] = {
        {"", REGDB_E_CLASSNOTREG, "is not registered"},
        {(fs::path(std::getenv("CAMWARD_ROOT")) / "gone.so").string(), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
         "does not exist"},
        {notElf.string(), CO_E_ERRORINDLL, "cannot load"},
        {withoutEntry.string(), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "does not export DllGetClassObject"},
        {Server(1).string(), CLASS_E_CLASSNOTAVAILABLE, "DllGetClassObject"},
    };
    for (const Case& c : cases) {
        if (!c.path.empty()) WriteText(key, "", c.path);
        // A non-null start value shows that a failing call clears the pointer.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(kBroken, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), c.expected) << c.path;
        EXPECT_EQ(p, nullptr);
        EXPECT_NE(com::LastErrorText().find(c.message), std::string::npos) << com::LastErrorText();
    }
    void* p = nullptr;
    // The key still names server 1 as an in-process server. Asking for a local server must not
    // fall back to it.
    EXPECT_EQ(CoCreateInstance(kBroken, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

// A registry store that cannot be read is no "class not registered": the
// failure says which file is damaged and how to repair it, so the user of a
// program that creates a control sees both.
TEST_F(ServerTest, DamagedRegistryIsNamedWithItsRepair)
{
    Register({1});
    // This process has to let go of the store before its files are copied and replaced underneath
    // it.
    win32::CloseRegistryStore();
    const fs::path store = win32::RegistryStorePath();
    const std::string saved = store.string() + ".saved";
    for (const char* suffix : {"", "-wal"})
        if (fs::exists(store.string() + suffix))
            fs::copy_file(store.string() + suffix, saved + suffix, fs::copy_options::overwrite_existing);
    std::string garbage(5000, '\0');
    // The pattern is fixed, so every run damages the store alike: the bytes begin 0, 138, 25 and
    // repeat after 251.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
    // Without its companion files, nothing but the garbage is left to read.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(store.string() + suffix);
    std::ofstream(store, std::ios::binary | std::ios::trunc) << garbage;

    void* p = reinterpret_cast<void*>(0x1);
    // The capture keeps the expected complaint out of the test output. Its text is dropped, since
    // the checks use LastErrorText.
    testing::internal::CaptureStderr();
    const HRESULT hr = CoCreateInstance(CLSID_SampleCounter1, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    testing::internal::GetCapturedStderr();
    const std::string text = com::LastErrorText();
    EXPECT_EQ(hr, REGDB_E_READREGDB);
    EXPECT_EQ(p, nullptr);
    for (const std::string& part : {store.string(), std::string("damaged"), std::string("--repair-registry")})
        EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;

    // Close again before the good files return, so that nothing opened on the damaged store lives
    // on. A -shm file left by the failed attempt belongs to the garbage and goes too; remove
    // accepts that there may be none.
    win32::CloseRegistryStore();
    fs::remove(store.string() + "-shm");
    for (const char* suffix : {"", "-wal"})
        if (fs::exists(saved + suffix)) fs::rename(saved + suffix, store.string() + suffix);
    // The same call now succeeds, which shows that the store alone caused the failure and that the
    // registration survived.
    ASSERT_EQ(CoCreateInstance(CLSID_SampleCounter1, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    Register({1}, true);
}

// The tool's failure on a read-only registry store names the store and
// what is wrong, not only the error code of the server's entry point.
TEST_F(ServerTest, ToolNamesAReadOnlyStore)
{
    win32::CloseRegistryStore();
    const fs::path store = win32::RegistryStorePath();
    // A store must exist before it can be made read-only. Server 2 is registered for that, so that
    // the last check can still expect no key for class 1.
    if (!fs::exists(store)) {
        ASSERT_EQ(RunProgram({Regsvr().string(), Server(2).string()}).exitCode, 0);
    }
    fs::permissions(store, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    std::string out;
    // RunProgram collects standard output alone; the shell's 2>&1 brings in the error text too.
    // The quotes keep paths with spaces in one piece.
    const int status = camward_testing::RunCommand("'" + Regsvr().string() + "' '" + Server(1).string() + "' 2>&1", &out);
    // Write access returns before the checks, so the store is usable again whatever they find.
    fs::permissions(store, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find(store.string()), std::string::npos) << out;
    EXPECT_NE(out.find("read-only"), std::string::npos) << out;
    EXPECT_FALSE(KeyExists(kClassKey1));
}

// Guards the tool's report of failures: exit codes and messages.
TEST_F(ServerTest, ToolReportsFailures)
{
    // Each kind of failure has its own exit code: 3 for a library that is not there, 4 for one
    // without the entry point, 5 for a server that refuses, and 1 for a call without arguments.
    Outcome missing = RunProgram({Regsvr().string(), "/no/such/server.so"});
    EXPECT_EQ(missing.exitCode, 3);
    Outcome noEntry = RunProgram({Regsvr().string(), (BuildDir() / "lib" / "libcw_win32.so").string()});
    EXPECT_EQ(noEntry.exitCode, 4);
    // The variable is set for this child alone, so later runs of the tool register normally.
    Outcome refused = RunProgram({Regsvr().string(), Server(1).string()}, {"SAMPLE_REFUSE_REGISTRATION=1"});
    EXPECT_EQ(refused.exitCode, 5);
    EXPECT_FALSE(KeyExists(kClassKey1));
    Outcome usage = RunProgram({Regsvr().string()});
    EXPECT_EQ(usage.exitCode, 1);
}

// The folder mode registers every server in a folder and passes over
// libraries that are not servers.
TEST_F(ServerTest, ToolRegistersAFolder)
{
    const fs::path folder = fs::path(std::getenv("CAMWARD_ROOT")) / "servers";
    fs::create_directories(folder);
    // Copying without options fails if the target exists, so the folder must not hold these files
    // from an earlier run. Because a copy is registered, the path expected below is the one in
    // this folder and not the one in the build folder.
    fs::copy_file(Server(2), folder / "server2.so");
    // Named directly, this library makes the tool exit with 4; found in a folder, it must not
    // spoil the result.
    fs::copy_file(BuildDir() / "lib" / "libcw_win32.so", folder / "libcw_win32.so");
    Outcome run = RunProgram({Regsvr().string(), "--dir", folder.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ReadText("CLSID\\" + win32::GuidToString(CLSID_SampleCounter2) + "\\InprocServer32"),
              (folder / "server2.so").string());
    Outcome undo = RunProgram({Regsvr().string(), "-u", "--dir", folder.string()});
    ASSERT_EQ(undo.exitCode, 0) << undo.out;
    EXPECT_FALSE(KeyExists("CLSID\\" + win32::GuidToString(CLSID_SampleCounter2)));
}

}  // namespace
