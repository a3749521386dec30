/*
 * Applies the Linux rule, which knows a sidecar by its command line alone, so an image name never
 * rules a process out.
 */
#include "runtime/process/process_identity.hpp"

namespace vardel::runtime {

RecordedProcess judge_sidecar_process(const std::optional<platform::ProcessFacts>& facts,
                                      const SidecarIdentity& identity) {
  return judge_linux_process(facts, identity);
}

bool image_may_be_sidecar(std::string_view image_name, const SidecarIdentity& identity) {
  (void)image_name;
  (void)identity;
  return true;
}

}  // namespace vardel::runtime
