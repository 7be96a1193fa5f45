#include "scenario/sweep.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "scenario/junit.hpp"
#include "scenario/runner.hpp"

namespace vboard::scenario {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Job {
  std::string scenario;  // empty: the command line's checks
  unsigned seed = 0;
  std::vector<std::string> args;  // without the program
  fs::path output;                // its stdout and stderr
  Clock::time_point start;
  double wall = 0;
  int status = -1;
  std::string text;  // what it printed
};

std::string shell_quoted(const std::string& arg) {
  if (!arg.empty() &&
      arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:=,+@%") ==
          std::string::npos)
    return arg;
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string s = shell_quoted(program);
  for (const std::string& a : args) s += " " + shell_quoted(a);
  return s;
}

// A scratch folder for the runs' output, removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vboard-sweep-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the sweep's runs");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

pid_t start(Job& job, const std::string& self) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start a run of the sweep (fork failed)");
  if (pid == 0) {
    const int fd = open(job.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(2);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (std::string& a : job.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  job.start = Clock::now();
  return pid;
}

void collect(Job& job, int wait_status) {
  job.wall = std::chrono::duration<double>(Clock::now() - job.start).count();
  job.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  std::ifstream in(job.output, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  job.text = text.str();
}

// The first line of a run's report: where and why it failed.
std::string headline(const Job& job) {
  std::istringstream in(job.text);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find("step failed at") != std::string::npos || line.find("the firmware failed at") != std::string::npos ||
        line.find("vboard: error") != std::string::npos)
      return line;
    if (!line.empty() && line[0] != ' ') last = line;
  }
  return last.empty() ? "exit status " + std::to_string(job.status) : last;
}

std::vector<Job> plan(const Command& command, const fs::path& scratch) {
  std::vector<std::string> base(command.rest.begin() + 1, command.rest.end());
  base.insert(base.end(), command.check_args.begin(), command.check_args.end());
  std::vector<std::string> scenarios = command.scenarios;
  if (scenarios.empty()) scenarios.emplace_back();
  std::vector<Job> jobs;
  for (const std::string& scenario : scenarios)
    for (unsigned seed = command.shard_index; seed <= *command.sweep; seed += command.shard_count) {
      Job job{scenario, seed, base, scratch / ("run-" + std::to_string(jobs.size()) + ".txt"), {}, 0, -1, {}};
      if (!scenario.empty()) job.args.insert(job.args.end(), {"--scenario", scenario});
      job.args.insert(job.args.end(), {"--timing", "random:" + std::to_string(seed)});
      jobs.push_back(std::move(job));
    }
  return jobs;
}

void run_all(std::vector<Job>& jobs, unsigned at_once, const std::string& program) {
  // this very program, even when its file was replaced (rebuilt) since it started
  const std::string self = "/proc/self/exe";
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0;
  while (next < jobs.size() || !running.empty()) {
    while (next < jobs.size() && running.size() < at_once) {
      running[start(jobs[next], self)] = next;
      ++next;
    }
    int wait_status = 0;
    const pid_t pid = waitpid(-1, &wait_status, 0);
    if (pid < 0) throw std::runtime_error("lost the runs of the sweep (waitpid failed)");
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    Job& job = jobs[it->second];
    running.erase(it);
    collect(job, wait_status);
    if (job.status != kPassed) {
      std::printf("vboard: %s at random:%u failed (status %d): %s\n  repeat it with: %s\n",
                  job.scenario.empty() ? "the checks" : job.scenario.c_str(), job.seed, job.status,
                  headline(job).c_str(), command_line(program, job.args).c_str());
      std::fflush(stdout);
    }
  }
}

int worst(const std::vector<Job>& jobs) {
  int status = kPassed;
  for (const Job& j : jobs) {
    if (j.status == kPassed) continue;
    if (j.status == kBadScenario || (j.status != kStepFailed && j.status != kFirmwareFailed)) return j.status;
    if (status != kFirmwareFailed) status = j.status;
  }
  return status;
}

void write_report(const Command& command, const std::vector<Job>& jobs, const std::string& program) {
  std::vector<JunitSuite> suites;
  std::map<std::string, std::size_t> index;
  for (const Job& j : jobs) {
    const std::string name = j.scenario.empty() ? "checks" : j.scenario;
    if (!index.count(name)) {
      index[name] = suites.size();
      suites.push_back({name,
                        0,
                        {{"sweep", std::to_string(*command.sweep)},
                         {"shard", std::to_string(command.shard_index) + "/" + std::to_string(command.shard_count)}},
                        {}});
    }
    JunitSuite& suite = suites[index[name]];
    suite.time += j.wall;
    JunitCase c{
        "random:" + std::to_string(j.seed), fs::path(name).stem().string(), j.wall, JunitCase::Result::Passed, {}, {}};
    if (j.status != kPassed) {
      c.result = j.status == kStepFailed ? JunitCase::Result::Failed : JunitCase::Result::Error;
      c.message = headline(j);
      c.text = "repeat it with: " + command_line(program, j.args) + "\n" + j.text;
    }
    suite.cases.push_back(std::move(c));
  }
  write_junit(*command.junit, suites);
}

}  // namespace

int run_sweep(const Command& command) {
  for (const std::string& s : command.scenarios) load_scenario(s);  // a bad one stops the sweep before it starts
  const Scratch scratch;
  std::vector<Job> jobs = plan(command, scratch.path());
  const std::string& program = command.rest[0];
  const auto start = Clock::now();
  std::printf("vboard: sweep of %zu runs: %zu scenario(s) at random:%u..random:%u", jobs.size(),
              std::max<std::size_t>(command.scenarios.size(), 1), command.shard_index, *command.sweep);
  if (command.shard_count > 1)
    std::printf(" every %u-th seed (shard %u/%u)", command.shard_count, command.shard_index, command.shard_count);
  std::printf(", %u at once\n", command.jobs);
  std::fflush(stdout);
  run_all(jobs, command.jobs, program);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t failed = 0;
  double run_walls = 0;
  for (const Job& j : jobs) {
    failed += j.status != kPassed;
    run_walls += j.wall;
  }
  std::printf("vboard: sweep: %zu passed, %zu failed of %zu runs in %.1f s wall (%.2f s a run)\n", jobs.size() - failed,
              failed, jobs.size(), wall, jobs.empty() ? 0.0 : run_walls / static_cast<double>(jobs.size()));
  if (command.junit) write_report(command, jobs, program);
  return worst(jobs);
}

}  // namespace vboard::scenario
