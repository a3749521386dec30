#pragma once
// The shared test support as the dev-helper tests use it.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vardel::dev_helper::testing_support {

using vardel::test_support::free_port;
using vardel::test_support::Process;
using vardel::test_support::read_file;
using vardel::test_support::TempDir;
using vardel::test_support::write_file;
using RunResult = vardel::test_support::Finished;

// Starts a program with standard input on the null device and its output in two files.
inline Process start_process(const std::vector<std::string>& argv, const std::filesystem::path& stdout_file,
                             const std::filesystem::path& stderr_file) {
  return Process(Process::Options{.argv = argv, .stdout_path = stdout_file, .stderr_path = stderr_file});
}

// Runs a program to its end (at most 30 s, then it is killed).
inline RunResult run_program(const std::vector<std::string>& argv) {
  return vardel::test_support::run_to_end(argv, std::nullopt, {}, std::chrono::seconds(30));
}

}  // namespace vardel::dev_helper::testing_support
