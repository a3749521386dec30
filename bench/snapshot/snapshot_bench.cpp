// Times build_snapshot with three logs of 1 MB against three logs of 1 GB and prints
// the ratio. The large logs are sparse files whose last megabyte holds the same lines,
// so only the cost that depends on the file's length differs. Expect a ratio near 1.
//
//   snapshot_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/snapshot/snapshot.hpp"
#include "store/storage.hpp"

namespace fs = std::filesystem;
using namespace vardel;

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;

std::string log_lines(std::uintmax_t bytes) {
  std::string text;
  for (int i = 0; text.size() + 100 < bytes; ++i) {
    text += "2026-01-01T00:00:00Z INFO relay session " + std::to_string(i) + " forwarded 4096 bytes to the broker\n";
  }
  return text;
}

// A file of `size` bytes whose end is `tail`; the part before is a hole.
void write_log(const fs::path& path, std::uintmax_t size, const std::string& tail) {
  { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
  fs::resize_file(path, size - tail.size());
  std::ofstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(size - tail.size()));
  file.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

struct Setup {
  store::StoragePaths paths;
  runtime::RuntimeLock lock;
};

void prepare(Setup& setup, const fs::path& root, std::uintmax_t log_size) {
  setup.paths = store::portable_paths(root);
  if (auto created = store::create_storage_directories(setup.paths); !created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    std::exit(1);
  }
  store::SharedProxy share{"bench", "Bench", store::ShareProtocol::socks, "127.0.0.1", 1080, "u", "p"};
  (void)store::save_shares(setup.paths, {share});
  std::string tail = log_lines(kMiB);
  for (const char* name : {"helper.log", "tunnel.log", "share-bench.log"}) {
    write_log(setup.paths.logs_dir / name, log_size, tail);
  }
}

double time_once(Setup& setup) {
  auto start = std::chrono::steady_clock::now();
  auto snapshot = runtime::build_snapshot(setup.paths, setup.lock);
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!snapshot || snapshot->helper_log_tail.empty()) {
    std::fprintf(stderr, "snapshot failed: %s\n", snapshot ? "empty tail" : snapshot.error().c_str());
    std::exit(1);
  }
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  fs::path root = fs::temp_directory_path() / ("vardel-snapshot-bench-" + std::to_string(std::random_device{}()));
  Setup small, large;
  prepare(small, root / "small", kMiB);
  prepare(large, root / "large", 1024 * kMiB);

  std::vector<double> small_times, large_times;
  time_once(small);  // warm up both
  time_once(large);
  for (int i = 0; i < rounds; ++i) {  // side by side, alternating
    small_times.push_back(time_once(small));
    large_times.push_back(time_once(large));
  }
  double a = median(small_times), b = median(large_times);
  std::printf("build_snapshot, three logs of 1 MB: median %.3f ms over %d rounds\n", a, rounds);
  std::printf("build_snapshot, three logs of 1 GB: median %.3f ms over %d rounds\n", b, rounds);
  std::printf("ratio 1 GB / 1 MB: %.2f\n", b / a);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
