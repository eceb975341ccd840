/*
 * Ties the child's standard output to a pipe and reads it byte by byte, so that the kill follows
 * the newline at once; a failed pipe or spawn comes back as text in error.
 */
#include "dshow/testing/child.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dshow::testing {

KilledChild KillAfterFirstLine(const std::string& program, const std::vector<std::string>& args)
{
    KilledChild child;
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int ready[2];
    if (pipe(ready) != 0) {
        child.error = "pipe failed";
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end still open, read would never report the end of a
    // child that exits without a newline.
    close(ready[1]);
    if (spawned != 0) {
        close(ready[0]);
        child.error = "posix_spawn of " + program + " failed: " + std::to_string(spawned);
        return child;
    }
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') child.said += c;
    close(ready[0]);
    kill(pid, SIGKILL);
    // Fills in status as well; a child that had already exited keeps its own exit status.
    waitpid(pid, &child.status, 0);
    return child;
}

}  // namespace dshow::testing
