/*
 * Names file steps and runs a fault injector whose before() is asked ahead of each file step; it
 * numbers and logs the step and, by the current plan, may exit the process, pause, fail the step
 * with an errno, or refuse growth past a byte budget. One mutex guards the count, journal, plan
 * and used bytes.
 */
#include "zel/file_system.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zel {

std::string_view file_step_name(FileStep step) {
  switch (step) {
    case FileStep::Create: return "create";
    case FileStep::Write: return "write";
    case FileStep::Reserve: return "reserve";
    case FileStep::Sync: return "sync";
    case FileStep::Rename: return "rename";
    case FileStep::Remove: return "remove";
  }
  return "step";
}

int FaultInjector::before(FileStep step, const std::filesystem::path& file, std::uint64_t bytes) {
  std::chrono::milliseconds pause{0};
  int result = 0;
  {
    const std::lock_guard guard(lock_);
    // Steps count from 1, so an exit_at or pause_at of 0 never matches.
    const std::uint64_t n = ++steps_;
    log_.push_back(std::to_string(n) + " " + std::string(file_step_name(step)) + " " + file.filename().string() + " " +
                   std::to_string(bytes));
    const std::string name = file.filename().string();
    const bool chosen = plan_.only_files.empty() || name.find(plan_.only_files) != std::string::npos;
    if (n == plan_.exit_at) ::_exit(plan_.exit_code);
    const bool paused = n == plan_.pause_at || plan_.pause_on == "*" ||
                        (!plan_.pause_on.empty() && name.find(plan_.pause_on) != std::string::npos);
    if (paused) pause = plan_.pause;
    // With fail_after, every later step fails too: fail_at 3 fails steps 3, 4, 5 and on, for
    // chosen files.
    if (chosen && plan_.fail_at != 0 && (n == plan_.fail_at || (plan_.fail_after && n > plan_.fail_at)))
      result = plan_.fail_errno;
    const bool grows = step == FileStep::Write || step == FileStep::Reserve;
    // A refused write uses no budget: with space 100 and 60 used, a 50-byte write gets ENOSPC and
    // used stays 60.
    if (result == 0 && grows && plan_.space) {
      if (used_ + bytes > *plan_.space) {
        result = ENOSPC;
      } else {
        used_ += bytes;
      }
    }
  }
  // Slept outside the lock: other databases sharing the injector go on.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return result;
}

std::uint64_t FaultInjector::steps() const {
  const std::lock_guard guard(lock_);
  return steps_;
}

std::vector<std::string> FaultInjector::journal() const {
  const std::lock_guard guard(lock_);
  return log_;
}

void FaultInjector::set_plan(Plan plan) {
  const std::lock_guard guard(lock_);
  plan_ = std::move(plan);
}

}  // namespace zel
