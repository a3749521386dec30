// Test entry. Besides the tests, the binary has two child modes used by the tests:
//   --print-storage-paths        resolve the storage paths as the program does and print
//                                them (or "error: TEXT") one per line
//   --save-forever DATA_ROOT     save growing profile lists until killed
//   --sleep SECONDS              do nothing that long (a process that runs, or has run)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/storage.hpp"
#include "tests/support/records.hpp"

namespace {

int print_storage_paths() {
  auto paths = vardel::store::resolve_storage_paths();
  if (!paths) {
    std::printf("error: %s\n", paths.error().c_str());
    return 0;
  }
  for (const auto* dir : {&paths->config_dir, &paths->runtime_dir, &paths->logs_dir}) {
    std::printf("%s\n", dir->string().c_str());
  }
  return 0;
}

int save_forever(const char* data_root) {
  auto paths = vardel::store::portable_paths(data_root);
  std::vector<vardel::store::ClientProfile> profiles;
  for (int i = 0; i < 1000000; ++i) {
    profiles.push_back(vardel::test_support::sample_profile("id-" + std::to_string(i), std::string(500, 'n')));
    if (profiles.size() > 200) profiles.erase(profiles.begin());
    if (!vardel::store::save_profiles(paths, profiles)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--print-storage-paths") == 0) return print_storage_paths();
  if (argc >= 3 && std::strcmp(argv[1], "--save-forever") == 0) return save_forever(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
