#pragma once

namespace vardel::gateway {

// Raises the soft limit on open descriptors to the hard limit, so that the
// gateway is not held to the common default of 1024 connections. Nothing happens
// where there is no such limit (Windows) or when it cannot be changed.
void raise_descriptor_limit();

}  // namespace vardel::gateway
