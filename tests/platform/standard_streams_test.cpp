// The standard handles as binary streams: what is written arrives byte for byte (no
// CR before LF), what is read comes back as sent, and a closed pipe ends the input.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/spawn.hpp"
#include "platform/windows/standard_streams.hpp"
#include "tests/support/files.hpp"

namespace vardel::platform::windows {
namespace {

using vardel::test_support::read_to_end;

// Runs the handle-based input and output streams over anonymous pipes, one end wrapped in a stream
// and the other used directly. Each test works on a single thread: it writes everything, closes
// the write end and only then reads to the end. The last test swaps the process's standard handles
// and puts them back.
struct Pipe {
  Handle read;
  Handle write;
};

Pipe make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Asks for a 1 MiB buffer so that a whole text fits before anyone reads. The largest here is 10
  // + 10,001 bytes, and with a full pipe the write would block forever.
  EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 1 << 20));
  return {Handle(read), Handle(write)};
}

TEST(HandleStreams, LinesWrittenEndInLineFeedAloneAndLongOnesArriveWhole) {
  Pipe pipe = make_pipe();
  const std::string long_line(10000, 'x');
  {
    HandleOutputStream out(pipe.write.get());
    out << "{\"id\": 1}" << '\n' << std::flush;
    out << long_line << '\n';
  }  // the rest is written when the stream goes
  // The reader sees the end only once the last write handle is closed. The stream has to be gone
  // first, because its destructor still writes through this handle.
  pipe.write.reset();
  EXPECT_EQ(read_to_end(pipe.read.get()), "{\"id\": 1}\n" + long_line + "\n");
}

TEST(HandleStreams, LinesReadComeBackAsSentUntilThePipeCloses) {
  Pipe pipe = make_pipe();
  const std::string sent = "one\r\ntwo\n" + std::string(5000, 'y') + "\nlast";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(pipe.write.get(), sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
  pipe.write.reset();

  HandleInputStream in(pipe.read.get());
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // getline removes only the LF, so a surviving CR proves that the stream translates nothing.
  EXPECT_EQ(line, "one\r");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "two");
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, std::string(5000, 'y'));
  ASSERT_TRUE(std::getline(in, line));
  // The final piece has no line feed but still counts as a line. Only the following read fails.
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(std::getline(in, line));
}

TEST(HandleStreams, AMissingStandardHandleIsNothing) {
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, nullptr));
  EXPECT_FALSE(standard_handle(STD_INPUT_HANDLE).has_value());
  // Windows can report a missing standard handle as null or as INVALID_HANDLE_VALUE, and both must
  // give nothing.
  ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE));
  EXPECT_FALSE(standard_handle(STD_INPUT_HANDLE).has_value());
  SetStdHandle(STD_INPUT_HANDLE, saved);

  Pipe pipe = make_pipe();
  HANDLE saved_output = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_OUTPUT_HANDLE, pipe.write.get()));
  EXPECT_EQ(standard_handle(STD_OUTPUT_HANDLE), pipe.write.get());
  // Restored before the pipe is closed at the end of the test, so standard output never refers to
  // a closed handle.
  SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
}

}  // namespace
}  // namespace vardel::platform::windows
