/*
 * Turns files and directory listings under /proc into numbers for one process, and sums them over
 * lists of pids. process_times parses the stat file and serves two ends: the CPU totals, and the
 * parent links from which descendants_of walks a tree that supervising_processes then filters by
 * executable. Finer run times come from the threads' schedstat files, taken either as one reading
 * or as differences between repeated readings. Nothing is kept between calls, so each answer is a
 * fresh look at processes that may change while it is taken.
 */
#include "support/proc_usage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "support/proc_file.h"

namespace zorvane::testing {

bool process_times(pid_t pid, double& cpu_seconds, pid_t& parent) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The name sits in parentheses and may itself hold spaces or ')': in "42 (a) b) S 1 ..." only
  // the last ')' marks where the fixed fields begin.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
  char state = 0;
  long ppid = 0;
  unsigned long skip = 0, utime = 0, stime = 0;
  // 13 conversions: state, ppid, nine skipped fields, utime and stime. A tpgid of -1 still counts,
  // since %lu accepts a sign. The outputs are written only after a full match, so a failed call
  // leaves them untouched.
  if (std::sscanf(text.c_str() + close + 1, " %c %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &state, &ppid,
                  &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &utime, &stime) != 13) {
    return false;
  }
  // Ticks to seconds: at 100 ticks a second, utime 200 and stime 50 give 2.5.
  cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  parent = static_cast<pid_t>(ppid);
  return true;
}

double cpu_seconds_of(pid_t pid) {
  double cpu = 0;
  pid_t parent = 0;
  return process_times(pid, cpu, parent) ? cpu : 0;
}

double cpu_seconds_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += cpu_seconds_of(p);
  return total;
}

double run_seconds_of(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* tasks = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string text = read_proc_file(dir + "/" + e->d_name + "/schedstat");
      // The first schedstat field is nanoseconds on the CPU; strtoull stops at the space after it,
      // and empty text adds 0.
      total += static_cast<double>(std::strtoull(text.c_str(), nullptr, 10)) / 1e9;
    }
    ::closedir(tasks);
  }
  return total;
}

namespace {

// The run time of each live thread of `pids`, by process and thread id.
std::map<std::pair<pid_t, long>, double> thread_run_times(const std::vector<pid_t>& pids) {
  std::map<std::pair<pid_t, long>, double> times;
  for (pid_t pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) continue;
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string text = read_proc_file(dir + "/" + e->d_name + "/schedstat");
      // Storing 0 here would become the thread's baseline in run_seconds_over, and its next good
      // reading would count its whole life again.
      if (text.empty()) continue;
      times[{pid, std::atol(e->d_name)}] = static_cast<double>(std::strtoull(text.c_str(), nullptr, 10)) / 1e9;
    }
    ::closedir(tasks);
  }
  return times;
}

}  // namespace

double run_seconds_over(const std::function<std::vector<pid_t>()>& pids, std::chrono::milliseconds window,
                        std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + window;
  // The baseline: what these threads ran before the window is subtracted, not counted.
  std::map<std::pair<pid_t, long>, double> last = thread_run_times(pids());
  double total = 0;
  for (bool more = true; more;) {
    // The last step is cut to fit: a 600 ms window with 250 ms steps reads at about 250, 500 and
    // 600 ms. Even a window of zero gets one reading after the baseline.
    const auto next = std::min(end, std::chrono::steady_clock::now() + step);
    std::this_thread::sleep_until(next);
    more = next < end;
    for (auto& [thread, ran] : thread_run_times(pids())) {
      // Readings of 2.0, 2.3 and 2.4 s add 0.3 and 0.1. A lower reading, as when a thread id is
      // reused, adds 0 rather than a negative time.
      auto it = last.find(thread);
      // A thread first seen now began within the window.
      total += it == last.end() ? ran : std::max(0.0, ran - it->second);
      last[thread] = ran;
    }
  }
  return total;
}

double run_seconds_of(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t p : pids) total += run_seconds_of(p);
  return total;
}

std::vector<pid_t> descendants_of(pid_t root) {
  // One scan of /proc gives parent to children, so the walk below reads no more files.
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      double cpu = 0;
      pid_t parent = 0;
      if (process_times(pid, cpu, parent)) children.emplace(parent, pid);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  // Each process found is both reported and queued for its own children: with 11 and 12 under 10,
  // and 13 under 11, root 10 yields 11, 12 and 13.
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::vector<pid_t> supervising_processes(pid_t root, const std::filesystem::path& exclude) {
  std::vector<pid_t> out = {root};
  for (pid_t p : descendants_of(root)) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec);
    // equivalent compares the files themselves, not the spelling of their paths. A process whose
    // link cannot be read or compared stays in the list.
    if (!ec && std::filesystem::equivalent(exe, exclude, ec)) continue;
    out.push_back(p);
  }
  return out;
}

MemoryUse& MemoryUse::operator+=(const MemoryUse& other) {
  rss_mib += other.rss_mib;
  pss_mib += other.pss_mib;
  threads += other.threads;
  return *this;
}

MemoryUse memory_of(pid_t pid) {
  MemoryUse use;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::istringstream rollup(read_proc_file(dir + "/smaps_rollup"));
  std::string key;
  double kib = 0;
  std::string unit;
  // Reads word by word; the exact match passes over longer keys such as "Pss_Anon:". Without
  // either key the sizes stay 0.
  while (rollup >> key) {
    if (key == "Rss:" || key == "Pss:") {
      rollup >> kib >> unit;
      (key == "Rss:" ? use.rss_mib : use.pss_mib) = kib / 1024;
    }
  }
  if (DIR* tasks = ::opendir((dir + "/task").c_str())) {
    while (const dirent* e = ::readdir(tasks)) use.threads += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
  }
  return use;
}

std::string resident_by_mapping(pid_t pid) {
  std::istringstream smaps(read_proc_file("/proc/" + std::to_string(pid) + "/smaps"));
  std::map<std::string, long> kib_by_name;
  std::string line, name;
  while (std::getline(smaps, line)) {
    // A mapping's header: "start-end perms offset dev inode [path]".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // The hyphen before the first space matters: "Anonymous:" also starts with a hex digit but
      // is no header.
      std::istringstream header(line);
      std::string range, perms, offset, dev, inode, path;
      header >> range >> perms >> offset >> dev >> inode;
      std::getline(header >> std::ws, path);
      // "/usr/lib/libc.so.6" becomes "libc.so.6". In "[heap]" rfind finds no slash, and npos + 1
      // wraps to 0, which keeps the whole name.
      name = path.empty() ? "[anon]" : path.substr(path.rfind('/') + 1);
    } else if (line.rfind("Rss:", 0) == 0) {
      // Adds to the mapping whose header came last, so a file's several mappings share one sum.
      kib_by_name[name] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [n, kib] : kib_by_name) {
    if (kib > 0) sorted.emplace_back(kib, n);
  }
  // Sorting through reverse iterators leaves the largest first.
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (const auto& [kib, n] : sorted) out += (out.empty() ? "" : ", ") + n + " " + std::to_string(kib);
  return out;
}

std::string thread_names(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::map<std::string, int> count;
  if (DIR* tasks = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      std::string name = read_proc_file(dir + "/" + e->d_name + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      // Threads named b, a and a come out as "a 2, b 1", in name order.
      ++count[name];
    }
    ::closedir(tasks);
  }
  std::string out;
  for (const auto& [name, n] : count) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(n);
  return out;
}

// Summed Rss counts a shared page once for each process that maps it; summed Pss does not.
MemoryUse memory_of(const std::vector<pid_t>& pids) {
  MemoryUse total;
  for (pid_t p : pids) total += memory_of(p);
  return total;
}

}  // namespace zorvane::testing
