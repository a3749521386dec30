#pragma once

namespace vardel::platform {

// Raises the soft limit on open descriptors to the hard limit, so that a program that
// serves connections is not held to the common default of 1024. Nothing happens where
// there is no such limit (Windows) or when it cannot be changed.
void raise_descriptor_limit();

}  // namespace vardel::platform
