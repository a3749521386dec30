#pragma once
// The values alone that tell the systems apart (runtime/linux/ and runtime/windows/
// define them).

namespace vardel::runtime {

// "linux" or "windows": the system the page is told of, and the folder its sidecars
// are kept in.
extern const char* const kSystemName;

// What a program's file name ends with: "" or ".exe".
extern const char* const kProgramSuffix;

// Linux knows an earlier run's gateway by its command line too; on Windows its pid
// file, which the gateway writes itself, is the record.
extern const bool kGatewaysKnownByCommandLine;

}  // namespace vardel::runtime
