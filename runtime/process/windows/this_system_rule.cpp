/*
 * Applies the Windows rule, where image and arguments must both match. Absent facts become an
 * empty WindowsProcessFacts, whose missing image name is judged gone. Scans filter by image alone
 * before arguments are compared.
 */
#include "runtime/process/process_identity.hpp"

namespace vardel::runtime {

RecordedProcess judge_sidecar_process(const std::optional<platform::ProcessFacts>& facts,
                                      const SidecarIdentity& identity) {
  if (!facts) return judge_windows_process(WindowsProcessFacts{}, identity);
  return judge_windows_process(WindowsProcessFacts{facts->image_name, facts->arguments}, identity);
}

bool image_may_be_sidecar(std::string_view image_name, const SidecarIdentity& identity) {
  return judge_windows_image(std::string(image_name), identity) == RecordedProcess::ours;
}

}  // namespace vardel::runtime
