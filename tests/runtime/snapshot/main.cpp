// Test entry. With "--sleep" the binary stands in for a sidecar: it waits (at most a
// minute) until it is stopped.
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
