#include "platform/processes.hpp"

#include "platform/windows/spawn.hpp"
#include "platform/windows/text.hpp"

namespace vardel::platform {

std::optional<ToolRun> run_tool(std::string_view program, const std::vector<std::string>& arguments,
                                ToolOutput output) {
  windows::Handle read_end;
  windows::Handle write_end;
  if (output == ToolOutput::capture) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return std::nullopt;
    read_end = windows::Handle(read_raw);
    write_end = windows::Handle(write_raw);
    SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
  }
  windows::Request request;
  request.program = std::string(program);
  request.arguments = arguments;
  request.standard_output = write_end.get();
  auto started = windows::start(request);
  write_end.reset();  // the child holds the only write end now: end of output = end of file
  if (!started) return std::nullopt;

  ToolRun run;
  if (output == ToolOutput::capture) {
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
      run.output.append(buffer, count);
    }
  }
  WaitForSingleObject(started->process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(started->process.get(), &code)) return std::nullopt;
  run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace vardel::platform
