// Child processes for tests that need the library in a process of its own:
// started with posix_spawn (safe beside the threads of an in-process switch),
// waited for with a deadline, and stopped by their own id when it passes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace child {

// Starts `program` with `args` and the environment plus `extra_env`
// ("NAME=value"), its standard output into the file `stdout_path` when one
// is given; the child's id, or -1.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extra_env = {}, const std::string& stdout_path = "") {
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> argv, envp;
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> arg_store(args);
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!stdout_path.empty())
    ::posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct Outcome {
  bool exited = false;  // false: killed at the deadline, or not waited for
  int status = -1;      // exit status when exited
};

// Waits for all children until `deadline`; those still running then are
// killed (each by its id) and reaped.
inline std::vector<Outcome> wait_all(const std::vector<pid_t>& pids,
                                     std::chrono::steady_clock::time_point deadline) {
  std::vector<Outcome> out(pids.size());
  std::size_t left = pids.size();
  std::vector<bool> done(pids.size(), false);
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    bool any = false;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (done[i] || pids[i] <= 0) {
        if (!done[i]) {
          done[i] = true;
          --left;
        }
        continue;
      }
      int status = 0;
      if (::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        done[i] = true;
        --left;
        any = true;
        out[i].exited = WIFEXITED(status);
        out[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (done[i]) continue;
    ::kill(pids[i], SIGKILL);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
  }
  return out;
}

}  // namespace child
